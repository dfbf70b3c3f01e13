// The validation loop.
#include "serializer/validation.hpp"

#include "config/config.hpp"

namespace serializer {

bool validate_dict(const CompiledSerializer&, PyObject*, PyObject*, Ref&, Ref&) {
  if (!config::get()) return false;
  PyErr_SetString(PyExc_NotImplementedError, "brisal_core: the native validation loop is not built yet");
  return false;
}

}  // namespace serializer
