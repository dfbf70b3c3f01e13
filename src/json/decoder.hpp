// The JSON decoder: bytes, a bytearray or a str to the objects json.loads() returns.
#pragma once

#include <Python.h>

#include <cstddef>

#include "tools/ref.hpp"

namespace json {

// Nesting allowed below the top-level value: a value at depth 200 parses, one at 201 fails.
constexpr int kDecodeRecursionBudget = 200;

// Numbers whose text is longer than this fail with "number out of range" (the interpreter's default
// limit on the digits of an int).
constexpr size_t kMaxNumberText = 4300;

// Parses one document (`data` is bytes, bytearray or str, or a subclass; the caller checked). Returns
// the new object, or an empty Ref with the exception set: ValueError "<kind> at line L column C" for
// malformed input, the encoding error of a str that is not valid Unicode, MemoryError. Where the
// interpreter has a GIL, the cycle collector is paused for the duration and then set back as it was.
tools::Ref decode(PyObject* data, bool allow_nan);

}  // namespace json
