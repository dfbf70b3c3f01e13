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
  // Exact datetime, date, Decimal and UUID values are written as DRF's encoder writes them, without
  // calling `default`; when false they go to `default` like any other type json does not know.
  bool drf_types = true;
};

// Values nested deeper than this are refused with JsonFallback "nesting too deep".
constexpr int kMaxEncodeDepth = 512;

// The UTF-8 JSON text of `obj` as a new bytes object, or an empty Ref with the exception set
// (JsonFallback when the text of json.dumps() cannot be reproduced).
tools::Ref encode(PyObject* obj, const EncodeOptions& options);

}  // namespace json
