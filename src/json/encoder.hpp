// The JSON encoder: a tree of Python objects to the bytes of json.dumps() as DRF renders them.
#pragma once

#include <Python.h>

#include "tools/ref.hpp"

namespace json {

struct EncodeOptions {
  bool ensure_ascii = true;
  bool compact = true;
  bool allow_nan = false;
  PyObject* default_fn = nullptr;  // borrowed; nullptr when there is none
};

// Values nested deeper than this are refused with JsonFallback "nesting too deep".
constexpr int kMaxEncodeDepth = 512;

// The UTF-8 JSON text of `obj` as a new bytes object, or an empty Ref with the exception set
// (JsonFallback when the text of json.dumps() cannot be reproduced).
tools::Ref encode(PyObject* obj, const EncodeOptions& options);

}  // namespace json
