// Every interpreter call whose spelling depends on the CPython version, or that reaches into the
// interpreter's own structures, behind one name each. This is the only file that names a version: a new
// CPython costs this file (and the CI matrix) only. The newest spelling is the fast path; older
// interpreters get the nearest equivalent that their headers and documentation offer.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <mutex>

#include "tools/ref.hpp"

#if PY_VERSION_HEX < 0x030A0000
#error "brisal_core needs CPython 3.10 or later"
#endif

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>  // T_OBJECT_EX, READONLY and PyMember_SetOne before they moved into Python.h
#endif

namespace compat {

// ---------------------------------------------------------------------------------------------------
// Dictionaries

// Dictionary lookup that tells a missing key from an error: 1 found (*out owned), 0 missing (*out null),
// -1 error (*out null).
inline int dict_get_item_ref(PyObject* dict, PyObject* key, PyObject** out) {
#if PY_VERSION_HEX >= 0x030D0000
  return PyDict_GetItemRef(dict, key, out);
#else
  PyObject* found = PyDict_GetItemWithError(dict, key);
  Py_XINCREF(found);
  *out = found;
  if (found) return 1;
  return PyErr_Occurred() ? -1 : 0;
#endif
}

// The referent of a weak reference: 1 alive (*out owned), 0 dead (*out null), -1 error (*out null).
inline int weakref_get_ref(PyObject* ref, PyObject** out) {
#if PY_VERSION_HEX >= 0x030D0000
  return PyWeakref_GetRef(ref, out);
#else
  *out = nullptr;
  PyObject* found = PyWeakref_GetObject(ref);  // borrowed
  if (!found) return -1;
  if (found == Py_None) return 0;
  Py_INCREF(found);
  *out = found;
  return 1;
#endif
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

}  // namespace compat

#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
#define COMPAT_HAS_DICT_FROM_ITEMS 1
// The interpreter's own maker of a dict from keys and values (behind dict displays and keyword
// arguments), which sizes the table once. Exported by 3.13 with this signature (internal/pycore_dict.h)
// but not in the public headers, so it is looked up weakly and stays null where it is not exported.
// It is private: a later version is added here only once its header shows the same signature.
extern "C" [[gnu::weak]] PyObject* _PyDict_FromItems(PyObject* const* keys, Py_ssize_t keys_offset,
                                                     PyObject* const* values, Py_ssize_t values_offset,
                                                     Py_ssize_t length);
#endif

namespace compat {

// A new dict of `length` keys and values (borrowed), read at keys[i * keys_offset] and
// values[i * values_offset], in their order; the last value of a repeated key wins at the place of its
// first. nullptr with an exception set on failure.
inline PyObject* dict_from_items(PyObject* const* keys, Py_ssize_t keys_offset, PyObject* const* values,
                                 Py_ssize_t values_offset, Py_ssize_t length) {
#ifdef COMPAT_HAS_DICT_FROM_ITEMS
  if (_PyDict_FromItems) return _PyDict_FromItems(keys, keys_offset, values, values_offset, length);
#endif
  tools::Ref dict = tools::Ref::steal(dict_new_presized(length));
  if (!dict) return nullptr;
  for (Py_ssize_t i = 0; i < length; ++i) {
    if (PyDict_SetItem(dict.get(), keys[i * keys_offset], values[i * values_offset]) < 0) return nullptr;
  }
  return dict.release();
}

// ---------------------------------------------------------------------------------------------------
// Lists and bytes

// The item array of an exact list: a new list's slots may be filled here directly (each slot steals a
// reference), before the list is seen by anything else.
inline PyObject** list_items(PyObject* list) { return reinterpret_cast<PyListObject*>(list)->ob_item; }

// Resizes a bytes object that nothing else refers to yet (a realloc, so its text is kept); on failure
// the object is released, *bytes is null and MemoryError is set.
inline int bytes_resize(PyObject** bytes, Py_ssize_t size) { return _PyBytes_Resize(bytes, size); }

// ---------------------------------------------------------------------------------------------------
// Integers

// Whether an exact int fits in one internal digit, so that long_compact_value reads it without a call.
inline bool long_is_compact(PyLongObject* v) {
#if PY_VERSION_HEX >= 0x030C0000
  return PyUnstable_Long_IsCompact(v);
#else
  const Py_ssize_t size = Py_SIZE(v);
  return size >= -1 && size <= 1;
#endif
}

// The value of an int for which long_is_compact is true.
inline Py_ssize_t long_compact_value(PyLongObject* v) {
#if PY_VERSION_HEX >= 0x030C0000
  return PyUnstable_Long_CompactValue(v);
#else
  return Py_SIZE(v) * static_cast<Py_ssize_t>(v->ob_digit[0]);
#endif
}

// The int whose magnitude is the `n` little-endian bytes at `bytes` (an unsigned value), or nullptr with
// an exception set.
inline PyObject* long_from_unsigned_le(const unsigned char* bytes, size_t n) {
#if PY_VERSION_HEX >= 0x030D0000
  return PyLong_FromNativeBytes(bytes, n, Py_ASNATIVEBYTES_LITTLE_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER);
#else
  return _PyLong_FromByteArray(bytes, n, /*little_endian=*/1, /*is_signed=*/0);
#endif
}

// Writes the int `v` (an exact or derived int) into the `n` bytes at `out`, little-endian, unsigned.
// Returns the number of bytes the value needs (more than `n` means it did not fit, and `out` holds
// nothing useful), or -1 with an exception set: ValueError for a negative value.
inline Py_ssize_t long_as_unsigned_le(PyObject* v, unsigned char* out, size_t n) {
#if PY_VERSION_HEX >= 0x030D0000
  return PyLong_AsNativeBytes(
      v, out, static_cast<Py_ssize_t>(n),
      Py_ASNATIVEBYTES_LITTLE_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER | Py_ASNATIVEBYTES_REJECT_NEGATIVE);
#else
  if (_PyLong_Sign(v) < 0) {
    PyErr_SetString(PyExc_ValueError, "Cannot convert negative int");
    return -1;
  }
  const size_t bits = _PyLong_NumBits(v);
  if (bits == static_cast<size_t>(-1) && PyErr_Occurred()) return -1;
  const size_t needed = bits == 0 ? 1 : (bits + 7) / 8;
  if (needed > n) return static_cast<Py_ssize_t>(needed);
  if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(v), out, n, /*little_endian=*/1, /*is_signed=*/0) < 0) {
    return -1;
  }
  return static_cast<Py_ssize_t>(needed);
#endif
}

// ---------------------------------------------------------------------------------------------------
// Types

// Name (tp_name after its last dot) and qualified name of a type as new str objects, or nullptr with
// an exception set.
#if PY_VERSION_HEX < 0x030B0000
namespace detail {
inline const char* short_type_name(PyTypeObject* type) {
  const char* dot = std::strrchr(type->tp_name, '.');
  return dot ? dot + 1 : type->tp_name;
}
}  // namespace detail
#endif

inline PyObject* type_name(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030B0000
  return PyType_GetName(type);
#else
  if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) {
    return Py_NewRef(reinterpret_cast<PyHeapTypeObject*>(type)->ht_name);
  }
  return PyUnicode_FromString(detail::short_type_name(type));
#endif
}

inline PyObject* type_qualname(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030B0000
  return PyType_GetQualName(type);
#else
  if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) {
    return Py_NewRef(reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname);
  }
  return PyUnicode_FromString(detail::short_type_name(type));
#endif
}

// The type's __module__ as a new reference, or nullptr with an exception set.
inline PyObject* type_module_name(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030D0000
  return PyType_GetModuleName(type);
#else
  return PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__");
#endif
}

// Gives the type a valid version tag if it has none. True when it has one afterwards. The tag is
// invalidated whenever the type or one of its bases is modified, and a new one is a new number.
inline bool type_assign_version_tag(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
  return PyUnstable_Type_AssignVersionTag(type) != 0;
#else
  // Before 3.12 a tag is assigned as a side effect of a method-cache lookup of a short exact str name.
  tools::Ref name = tools::Ref::steal(PyUnicode_InternFromString("__init__"));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  (void)_PyType_Lookup(type, name.get());  // borrowed result, not needed
  return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0;
#endif
}

// getattr(obj, name) where a missing attribute is not an error: 1 with *out set (a new reference), 0 with
// *out nullptr when the look-up raised AttributeError (cleared), -1 with another exception set.
inline int get_optional_attr(PyObject* obj, PyObject* name, PyObject** out) {
#if PY_VERSION_HEX >= 0x030D0000
  return PyObject_GetOptionalAttr(obj, name, out);
#else
  *out = PyObject_GetAttr(obj, name);
  if (*out) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
#endif
}

// What an attribute look-up on the class finds for `name` (an exact str) along its MRO, without running
// a descriptor: borrowed, nullptr when no class of the MRO has it. Sets no exception.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) { return _PyType_Lookup(type, name); }

// The dict's version: a new number after each change of the dict (3.10 to 3.13), 0 where CPython keeps
// none that an extension may read.
inline uint64_t dict_version(PyObject* dict) {
#if PY_VERSION_HEX < 0x030E0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
#else
  (void)dict;
  return 0;
#endif
}

// The type's current version tag, 0 when it has no valid one.
inline unsigned int type_version_tag(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
  return __atomic_load_n(&type->tp_version_tag, __ATOMIC_RELAXED);
#else
  // Modifying a type clears the flag; before 3.11 the tag field itself kept its old value.
  return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#endif
}

// Member-definition flags: a writable object slot is of type member_object_ex without member_readonly.
#if PY_VERSION_HEX >= 0x030C0000
inline constexpr int member_object_ex = Py_T_OBJECT_EX;
inline constexpr int member_py_ssize_t = Py_T_PYSSIZET;
inline constexpr int member_readonly = Py_READONLY;
#else
inline constexpr int member_object_ex = T_OBJECT_EX;
inline constexpr int member_py_ssize_t = T_PYSSIZET;
inline constexpr int member_readonly = READONLY;
#endif

// ---------------------------------------------------------------------------------------------------
// Exceptions

// Takes the pending exception (normalised, its traceback attached) as a new reference, leaving none
// set; nullptr when none is pending.
inline PyObject* err_get_raised() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) return nullptr;
  PyErr_NormalizeException(&type, &value, &traceback);
  const tools::Ref owned_type = tools::Ref::steal(type);
  const tools::Ref owned_traceback = tools::Ref::steal(traceback);
  if (traceback && value) PyException_SetTraceback(value, traceback);
  return value;
#endif
}

// Makes `exc` (stolen; nullptr clears) the pending exception.
inline void err_set_raised(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  if (!exc) {
    PyErr_Clear();
    return;
  }
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
#endif
}

// Sets the json module's ValueError for a float that allow_nan=False refuses; `repr` is the float's
// repr ("nan", "inf", "-inf"), which the message ends with from 3.12 on. Returns false.
inline bool json_out_of_range_float(const char* repr) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_Format(PyExc_ValueError, "Out of range float values are not JSON compliant: %s", repr);
#else
  (void)repr;
  PyErr_SetString(PyExc_ValueError, "Out of range float values are not JSON compliant");
#endif
  return false;
}

// What the json module does, where it differs between versions (json.dumps with its C encoder, which
// DRF's renderer uses; json.loads with its C scanner).

// json.dumps walks an exact dict live (PyDict_Next), so that entries a `default` call adds later in
// the order are written and removed ones are not (3.12 on); before, it takes the list of the dict's
// items first (PyMapping_Items), and changes made while its members are written are not seen. Lists
// are read live by index on every version.
inline constexpr bool json_walks_dicts_live = PY_VERSION_HEX >= 0x030C0000;

// json.loads reports a comma before the closing bracket or brace as "Illegal trailing comma before end
// of array" / "... of object" at the comma (3.13 on); before, it reads on after the comma (and any
// whitespace) and reports the missing value ("Expecting value") or member name ("Expecting property
// name enclosed in double quotes") where the bracket or brace stands.
inline constexpr bool json_trailing_comma_messages = PY_VERSION_HEX >= 0x030D0000;

// ---------------------------------------------------------------------------------------------------
// Locks

// A lock for short critical sections that never run Python code. Zero-initialised (constinit-able).
// A thread that has to wait detaches from the interpreter meanwhile, so that the holder can always go on.
#if PY_VERSION_HEX >= 0x030D0000
class Mutex {
 public:
  void lock() noexcept { PyMutex_Lock(&mutex_); }
  void unlock() noexcept { PyMutex_Unlock(&mutex_); }

 private:
  PyMutex mutex_ = {};
};
#else
class Mutex {
 public:
  void lock() noexcept {
    if (mutex_.try_lock()) return;
    Py_BEGIN_ALLOW_THREADS mutex_.lock();
    Py_END_ALLOW_THREADS
  }
  void unlock() noexcept { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};
#endif

}  // namespace compat

// ---------------------------------------------------------------------------------------------------
// Module definition

// The module slot declaring that the module does not need the global interpreter lock, on interpreters
// that can run without one; nothing on the others. Written inside a PyModuleDef_Slot array.
#if PY_VERSION_HEX >= 0x030D0000
#define COMPAT_SLOT_GIL_NOT_USED {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#else
#define COMPAT_SLOT_GIL_NOT_USED
#endif
