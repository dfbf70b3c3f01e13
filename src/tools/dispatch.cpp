// Dispatch(decide, original): installed in place of a library method, it calls `decide` with the method's
// arguments; where `decide` returns `original` itself, it then calls `original` with the same arguments
// and returns its result, else it returns what `decide` returned. The library's function is called from
// here, so its frame's caller is the method's caller, as without the host: a warning's stacklevel, a
// traceback or inspect.stack() meet no frame of the host between them.
#include "tools/dispatch.hpp"

#include <cstddef>

#include "tools/compat.hpp"
#include "tools/errors.hpp"
#include "tools/once.hpp"
#include "tools/ref.hpp"

namespace tools {

namespace {

struct Dispatch {
  PyObject_HEAD PyObject* decide;  // callable
  PyObject* original;              // callable
  vectorcallfunc vectorcall;
};

Dispatch* as_dispatch(PyObject* self) { return reinterpret_cast<Dispatch*>(self); }

PyObject* dispatch_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    Dispatch* d = as_dispatch(self);
    if (!d->decide || !d->original) return raise(PyExc_ReferenceError, "this Dispatch was cleared");
    Ref original = Ref::borrow(d->original);  // kept while `decide` runs, whatever it does to `self`
    Ref decided = Ref::steal(PyObject_Vectorcall(d->decide, args, nargsf, kwnames));
    if (!decided || decided.get() != original.get()) return decided.release();
    return PyObject_Vectorcall(original.get(), args, nargsf, kwnames);
  });
}

PyObject* dispatch_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* keywords[] = {"decide", "original", nullptr};
    PyObject* decide = nullptr;
    PyObject* original = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:Dispatch", const_cast<char**>(keywords), &decide, &original)) {
      return nullptr;
    }
    if (!PyCallable_Check(decide)) return type_error(decide, "callable", "decide");
    if (!PyCallable_Check(original)) return type_error(original, "callable", "original");
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    Dispatch* d = as_dispatch(self.get());
    d->decide = Py_NewRef(decide);
    d->original = Py_NewRef(original);
    d->vectorcall = dispatch_call;
    return self.release();
  });
}

// As a function in a class: looked up on the class, the Dispatch itself; on an instance, a bound method.
PyObject* dispatch_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

// The original's name, qualified name and doc, as functools.wraps would copy them.
PyObject* original_attr(PyObject* self, const char* name) {
  PyObject* original = as_dispatch(self)->original;
  if (!original) return raise(PyExc_ReferenceError, "this Dispatch was cleared");
  return PyObject_GetAttrString(original, name);
}

PyObject* get_name(PyObject* self, void*) { return original_attr(self, "__name__"); }
PyObject* get_qualname(PyObject* self, void*) { return original_attr(self, "__qualname__"); }
PyObject* get_doc(PyObject* self, void*) { return original_attr(self, "__doc__"); }

int dispatch_traverse(PyObject* self, visitproc visit, void* arg) {
  Dispatch* d = as_dispatch(self);
  Py_VISIT(d->decide);
  Py_VISIT(d->original);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int dispatch_clear(PyObject* self) {
  Dispatch* d = as_dispatch(self);
  Py_CLEAR(d->decide);
  Py_CLEAR(d->original);
  return 0;
}

void dispatch_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  dispatch_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyGetSetDef dispatch_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef dispatch_members[] = {
    {"decide", compat::member_object_ex, offsetof(Dispatch, decide), compat::member_readonly, nullptr},
    {"__wrapped__", compat::member_object_ex, offsetof(Dispatch, original), compat::member_readonly, nullptr},
    {"__vectorcalloffset__", compat::member_py_ssize_t, offsetof(Dispatch, vectorcall), compat::member_readonly,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot dispatch_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(dispatch_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dispatch_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(dispatch_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(dispatch_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(dispatch_get)},
    {Py_tp_getset, dispatch_getset},
    {Py_tp_members, dispatch_members},
    {0, nullptr},
};

// METHOD_DESCRIPTOR: a call through an instance passes the instance as the first argument, without a
// bound method (as for a function).
PyType_Spec dispatch_spec = {
    "brisal_core._brisal_core.Dispatch",
    static_cast<int>(sizeof(Dispatch)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    dispatch_slots,
};

OnceObject type_cell;

}  // namespace

PyTypeObject* dispatch_type() {
  return reinterpret_cast<PyTypeObject*>(type_cell.get([] { return PyType_FromSpec(&dispatch_spec); }));
}

}  // namespace tools
