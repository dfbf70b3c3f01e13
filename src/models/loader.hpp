// ModelLoader: Model.from_db for the host's model loading. See models/loader.cpp.
#pragma once

#include <Python.h>

namespace models {

PyTypeObject* model_loader_type();

}  // namespace models
