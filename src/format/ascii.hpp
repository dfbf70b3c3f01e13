// New str objects from ASCII text.
#pragma once

#include <Python.h>

#include <cstring>

#include "tools/ref.hpp"

namespace format {

// A new str holding the `size` ASCII bytes at `text`, copied straight into its storage; empty Ref with
// the exception set on failure. Every byte must be below 0x80.
inline tools::Ref ascii_str(const char* text, size_t size) {
  tools::Ref out = tools::Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(size), 127));
  if (out) std::memcpy(PyUnicode_1BYTE_DATA(out.get()), text, size);
  return out;
}

}  // namespace format
