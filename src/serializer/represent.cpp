// The representation loops.
#include "serializer/represent.hpp"

namespace serializer {

Ref repr_one(const CompiledSerializer&, const ReadContext&, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "brisal_core: the native representation loop is not built yet");
  return Ref();
}

Ref repr_many(const CompiledSerializer&, const ReadContext&, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "brisal_core: the native representation loop is not built yet");
  return Ref();
}

}  // namespace serializer
