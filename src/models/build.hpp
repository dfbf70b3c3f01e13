// build_instance: a model instance with exactly the state Django's Model.from_db gives it, for the host's
// model loading. See models/build.cpp.
#pragma once

#include <Python.h>

namespace models {

// build_instance(cls, state_class, fields, values, db, fetch_mode, deferred): see build.cpp.
PyObject* build_instance(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

// The same for callers that have checked `cls` is a type and `fields` a tuple; fetch_mode None for none.
PyObject* build(PyObject* cls, PyObject* state_class, PyObject* fields, PyObject* values, PyObject* db,
                PyObject* fetch_mode, PyObject* deferred);

}  // namespace models
