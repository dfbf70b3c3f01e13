// column_rows: the objects the column path reads in place of model instances. See models/columns.cpp.
#pragma once

#include <Python.h>

namespace models {

// column_rows(rows, plan, row_class): see columns.cpp.
PyObject* column_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

}  // namespace models
