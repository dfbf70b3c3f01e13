// build_instance(cls, state_class, fields, values, db, fetch_mode, deferred) does what Django's
// `cls.from_db(db, field_names, values)` does for a row with every concrete field, where the host has
// found that the class's construction is Django's own (Model.__init__, object.__new__, type.__call__)
// and that no pre_init or post_init receiver listens to the class:
//
//     new = object.__new__(cls)
//     new._state = state_class()
//     for field, value in zip(fields, values):    # the class's concrete fields
//         if value is not deferred:
//             setattr(new, field.attname, value)  # through the class's descriptors, as __init__ does
//     new._state.adding = False
//     new._state.db = db
//     if fetch_mode is not None:                  # Django 6.1
//         new._state.fetch_mode = fetch_mode
//
// The attributes are set in Django's order, through the same setattr, so the instance's __dict__ (its
// keys, their order and its layout) and its _state are the ones Model.__init__ and from_db make.
#include "models/build.hpp"

#include "tools/errors.hpp"
#include "tools/ref.hpp"
#include "tools/runtime.hpp"

namespace models {

using tools::Ref;

PyObject* build(PyObject* cls, PyObject* state_class, PyObject* fields, PyObject* values, PyObject* db,
                PyObject* fetch_mode, PyObject* deferred) {
  Ref items = Ref::steal(PySequence_Fast(values, "values must be a sequence"));
  if (!items) return nullptr;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  if (n != PyTuple_GET_SIZE(fields)) return tools::raise(PyExc_ValueError, "build_instance needs one value per field");
  const tools::Names* names = tools::names();
  if (!names) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  Ref empty = Ref::steal(PyTuple_New(0));
  if (!empty) return nullptr;
  Ref obj = Ref::steal(PyBaseObject_Type.tp_new(type, empty.get(), nullptr));
  if (!obj) return nullptr;
  Ref state = Ref::steal(PyObject_CallNoArgs(state_class));
  if (!state || PyObject_SetAttr(obj.get(), names->state, state.get()) < 0) return nullptr;
  PyObject** held = PySequence_Fast_ITEMS(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (held[i] == deferred) continue;
    Ref attname = Ref::steal(PyObject_GetAttr(PyTuple_GET_ITEM(fields, i), names->attname));
    if (!attname || PyObject_SetAttr(obj.get(), attname.get(), held[i]) < 0) return nullptr;
  }
  if (PyObject_SetAttr(state.get(), names->adding, Py_False) < 0 || PyObject_SetAttr(state.get(), names->db, db) < 0) {
    return nullptr;
  }
  if (fetch_mode != Py_None && PyObject_SetAttr(state.get(), names->fetch_mode, fetch_mode) < 0) return nullptr;
  return obj.release();
}

PyObject* build_instance(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return tools::guard([&]() -> PyObject* {
    if (nargs != 7) {
      return tools::raise(PyExc_TypeError,
                          "build_instance(cls, state_class, fields, values, db, fetch_mode, deferred)");
    }
    if (!PyType_Check(args[0])) return tools::type_error(args[0], "type", "cls");
    if (!PyTuple_Check(args[2])) return tools::type_error(args[2], "tuple", "fields");
    return build(args[0], args[1], args[2], args[3], args[4], args[5], args[6]);
  });
}

}  // namespace models
