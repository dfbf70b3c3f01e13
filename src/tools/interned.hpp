// A process-wide interned attribute name, made on first use in a once-only cell and never released.
#pragma once

#include <Python.h>

#include "tools/once.hpp"

namespace tools {

class InternedName {
 public:
  explicit InternedName(const char* text) noexcept : text_(text) {}
  InternedName(const InternedName&) = delete;
  InternedName& operator=(const InternedName&) = delete;

  // The interned str (borrowed), or nullptr with the exception of its creation set.
  PyObject* get() noexcept {
    return cell_.get([this] { return PyUnicode_InternFromString(text_); });
  }

 private:
  const char* text_;
  OnceObject cell_;
};

}  // namespace tools
