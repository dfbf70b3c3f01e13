// The JSON decoder: bytes, a bytearray or a str to the objects json.loads() returns.
#pragma once

#include <Python.h>

#include <cstddef>

#include "tools/ref.hpp"

namespace json {

// Nesting allowed below the top-level value: a value at depth 200 parses, one at 201 fails.
constexpr int kDecodeRecursionBudget = 200;

// Integers of more digits than this are made by the interpreter's own conversion, which applies its
// current limit on integer digits (sys.set_int_max_str_digits; no limit may be set below this number).
constexpr size_t kIntCheckedDigits = 640;

// Parses one document (`data` is bytes, bytearray or str, or a subclass; the caller checked). Returns
// the new object, or an empty Ref with the exception set:
// - json.JSONDecodeError (msg, doc, pos, lineno, colno) exactly as json.loads raises it for the text
//   (the UTF-8 text of bytes), for malformed input whose first error json reports in the same way;
// - the interpreter's ValueError for an integer beyond its limit on digits, as json.loads raises it;
// - ValueError "<kind> at line L column C" for other malformed input (what json would accept but this
//   decoder refuses, bytes that are not UTF-8 text);
// - the encoding error of a str that is not valid Unicode, MemoryError.
// Where the interpreter has a GIL, the cycle collector is paused for the duration and then set back.
tools::Ref decode(PyObject* data, bool allow_nan);

}  // namespace json
