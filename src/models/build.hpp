// build_instance: a model instance with exactly the state Django's Model.from_db gives it, for the host's
// model loading. See models/build.cpp.
#pragma once

#include <Python.h>

namespace models {

// build_instance(cls, state_class, fields, values, db, fetch_mode, deferred): see build.cpp.
PyObject* build_instance(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

}  // namespace models
