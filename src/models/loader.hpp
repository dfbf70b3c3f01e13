// ModelLoader: Model.from_db for the host's model loading. See models/loader.cpp.
#pragma once

#include <Python.h>

namespace models {

PyTypeObject* model_loader_type();

// 1 when the setting of `loader` (a ModelLoader) covers a load made now, 0 when not, -1 with an exception set.
int loader_covers(PyObject* loader);

}  // namespace models
