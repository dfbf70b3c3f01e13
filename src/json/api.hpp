// The JSON subsystem's module functions and its exception type.
#pragma once

#include <Python.h>

#include "tools/once.hpp"

namespace json {

// to_json(obj, *, ensure_ascii=True, compact=True, allow_nan=False, default=None) -> bytes
PyObject* to_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// from_json(data, *, allow_nan=False)
PyObject* from_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The JsonFallback exception class, created once per process (borrowed; nullptr with an exception set).
PyObject* json_fallback_type();

}  // namespace json
