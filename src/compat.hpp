// The interpreter calls whose availability depends on the CPython version, behind one name each.
// Everything else in the extension uses only the stable spellings below.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x030D0000
#error "brisal_core needs CPython 3.13 or later"
#endif

namespace compat {

// Dictionary lookup that tells a missing key from an error: 1 found (*out owned), 0 missing, -1 error.
inline int dict_get_item_ref(PyObject* dict, PyObject* key, PyObject** out) {
  return PyDict_GetItemRef(dict, key, out);
}

inline int str_equal_utf8(PyObject* str, const char* text, Py_ssize_t size) {
  return PyUnicode_EqualToUTF8AndSize(str, text, size);
}

// Qualified name of a type as a new str, or nullptr with an exception set.
inline PyObject* type_qualname(PyTypeObject* type) { return PyType_GetQualName(type); }

inline Py_ssize_t long_as_native_bytes(PyObject* v, void* buffer, Py_ssize_t n, int flags) {
  return PyLong_AsNativeBytes(v, buffer, n, flags);
}

inline PyObject* long_from_native_bytes(const void* buffer, size_t n, int flags) {
  return PyLong_FromNativeBytes(buffer, n, flags);
}

// An empty dict with room for `size` items without resizing; a plain new dict where the interpreter
// offers no such call.
inline PyObject* dict_new_presized(Py_ssize_t size) {
#if PY_VERSION_HEX < 0x030E0000
  return _PyDict_NewPresized(size);
#else
  (void)size;
  return PyDict_New();
#endif
}

// Resizes a bytes object that nothing else refers to yet (a realloc, so its text is kept); on failure
// the object is released, *bytes is null and MemoryError is set.
inline int bytes_resize(PyObject** bytes, Py_ssize_t size) { return _PyBytes_Resize(bytes, size); }

}  // namespace compat
