// fill_prefetched: the many-related prefetch's per-instance loop from the host's checked template. See
// models/prefetch.cpp.
#pragma once

#include <Python.h>

namespace models {

// fill_prefetched(instances, lists, start, plan, fallback): see prefetch.cpp.
PyObject* fill_prefetched(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

}  // namespace models
