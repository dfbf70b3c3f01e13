// ModelLoader: `Model.from_db` for the host's model loading: for a row with a value for each concrete field,
// where the setting covers the call, what Django's own from_db does, natively; else Django's from_db
// called as it would have been.
//
// Per call, in this order (the host's _loading module has the same rules in Python):
//   1. the setting BRISAL_CORE["MODEL_LOADING"], read as the configured settings object gives it now
//      (a setting on the object; else the value the host found for that settings object, in `fallback`;
//      anything else, or an invalid value, through the host's `mode` hook, which raises for the latter);
//      "all" covers the call, "views" while the `in_view` context variable is true, "off" never;
//   2. the call is (cls, db, field_names, values), with a fetch_mode keyword only where Django's from_db
//      takes one; `cls` is a concrete model class read through type's own attribute look-up, and the row
//      has a value for each of `_meta.concrete_fields` (a deferred row has fewer: Django's code fills it);
//   3. where the class is built by Django's own code (type.__call__, object.__new__, Model.__init__ as
//      installed, no __init__ after Model's in the MRO) and no pre_init or post_init receiver listens to it
//      (asked as Django's Signal.send asks it, so a receiver connected later is seen at the next row), the
//      instance is made by build(): no call into Python at all;
//   4. otherwise from_db's body, `new = cls(*values)`, then `new._state.adding = False`,
//      `new._state.db = db` (and the fetch mode), with the construction the class has: a project's
//      __init__, a metaclass's __call__ or the receivers run as under Django's from_db, and Model.__init__
//      (ModelInit, models/init.cpp) runs its own native body for that call.
#include "models/loader.hpp"

#include <cstddef>

#include "models/build.hpp"
#include "models/init.hpp"
#include "tools/compat.hpp"
#include "tools/errors.hpp"
#include "tools/once.hpp"
#include "tools/ref.hpp"
#include "tools/runtime.hpp"

namespace models {

namespace {

using tools::Ref;

struct Loader {
  PyObject_HEAD vectorcallfunc vectorcall;
  PyObject* settings_dict;  // LazySettings' own __dict__
  PyObject* empty;          // LazySettings' "not configured" marker
  PyObject* fallback;       // [settings object, the setting as it gives it when not set on it]
  PyObject* in_view;        // ContextVar: a DRF view is handling a request
  PyObject* mode_hook;      // () -> "views" | "all" | "off", or raises
  PyObject* model_init;     // Django's own Model.__init__ (a ModelInit of this loader stands for it too)
  PyObject* object_new;     // object.__dict__["__new__"]
  PyObject* pre_init;
  PyObject* post_init;
  PyObject* no_receivers;  // django.dispatch.dispatcher.NO_RECEIVERS
  PyObject* state_class;   // ModelState
  PyObject* deferred;      // django.db.models.DEFERRED
  PyObject* django;        // Django's from_db function, called as (cls, db, field_names, values, ...)
  PyObject* signal_send;   // Django's own Signal.send
  int fetch_mode;          // Django's from_db takes a fetch_mode keyword
  Py_ssize_t built;        // rows built natively
  // Verify mode of loading (set by the host while it is on; 0 costs nothing): a call made outside a
  // verified load goes to `verify_hook`; inside one, the `verify_side` context variable says which side
  // runs: 1 this loader's own path, 2 Django's code (the setting then covers nothing).
  int verifying;
  PyObject* verify_hook;   // None, or the host's hook, called as the loader is
  PyObject* verify_side;   // ContextVar: None outside a verified load, 1 or 2 inside
  Py_ssize_t constructed;  // rows made by from_db's body, natively
  // The last class whose __init__ chain was checked (not a reference: compared with its version tag, which
  // is never given to another class), and the answer.
  PyTypeObject* chain_type;
  unsigned int chain_tag;
  bool chain_django;
};

Loader* as_loader(PyObject* self) { return reinterpret_cast<Loader*>(self); }

enum class Mode { Off, Views, All, Unknown, Error };

Mode named(PyObject* text, const tools::Names& names) {
  if (!PyUnicode_CheckExact(text)) return Mode::Unknown;
  if (text == names.views || PyUnicode_Compare(text, names.views) == 0) return Mode::Views;
  if (text == names.all || PyUnicode_Compare(text, names.all) == 0) return Mode::All;
  if (text == names.off || PyUnicode_Compare(text, names.off) == 0) return Mode::Off;
  return Mode::Unknown;
}

Mode by_hook(Loader* loader, const tools::Names& names) {
  Ref text = Ref::steal(PyObject_CallNoArgs(loader->mode_hook));
  if (!text) return Mode::Error;
  const Mode mode = named(text.get(), names);
  if (mode != Mode::Unknown) return mode;
  tools::raise_format(PyExc_TypeError, "the model loading mode hook returned %R", text.get());
  return Mode::Error;
}

Mode read_mode(Loader* loader, const tools::Names& names) {
  PyObject* wrapped = PyDict_GetItemWithError(loader->settings_dict, names.wrapped);
  if (!wrapped) return PyErr_Occurred() ? Mode::Error : by_hook(loader, names);
  if (wrapped == loader->empty) return by_hook(loader, names);
  Ref keep = Ref::borrow(wrapped);
  Ref own = Ref::steal(PyObject_GetAttr(wrapped, names.dunder_dict));
  if (!own) return Mode::Error;
  if (!PyDict_Check(own.get())) return by_hook(loader, names);
  PyObject* conf = PyDict_GetItemWithError(own.get(), names.brisal_core_setting);
  if (!conf) {
    if (PyErr_Occurred()) return Mode::Error;
    PyObject* fallback = loader->fallback;
    if (!PyList_CheckExact(fallback) || PyList_GET_SIZE(fallback) != 2 || PyList_GET_ITEM(fallback, 0) != wrapped) {
      return by_hook(loader, names);
    }
    conf = PyList_GET_ITEM(fallback, 1);
  }
  if (conf == Py_None) return Mode::Views;
  if (!PyDict_CheckExact(conf)) return by_hook(loader, names);
  PyObject* text = PyDict_GetItemWithError(conf, names.model_loading);
  if (!text) return PyErr_Occurred() ? Mode::Error : Mode::Views;
  const Mode mode = named(text, names);
  return mode == Mode::Unknown ? by_hook(loader, names) : mode;
}

// 1 when the setting covers this call, 0 when not, -1 with an exception set.
// The verify side of the current context (0 outside a verified load), -1 with an exception set.
int verify_side(Loader* loader) {
  PyObject* value = nullptr;
  if (PyContextVar_Get(loader->verify_side, Py_None, &value) < 0) return -1;
  Ref held = Ref::steal(value);
  return held.get() == Py_None ? 0 : static_cast<int>(PyLong_AsLong(held.get()));
}

int covered(Loader* loader, const tools::Names& names) {
  if (loader->verifying) {
    const int side = verify_side(loader);
    if (side < 0 && PyErr_Occurred()) return -1;
    if (side == 2) return 0;
  }
  switch (read_mode(loader, names)) {
    case Mode::All:
      return 1;
    case Mode::Views: {
      PyObject* value = nullptr;
      if (PyContextVar_Get(loader->in_view, Py_False, &value) < 0) return -1;
      Ref held = Ref::steal(value);
      return PyObject_IsTrue(held.get());
    }
    case Mode::Off:
      return 0;
    case Mode::Unknown:
    case Mode::Error:
      break;
  }
  return -1;
}

// True when `found` (the class's __init__) is Django's Model.__init__, or the ModelInit of this loader that
// stands for it.
bool django_init(Loader* loader, PyObject* found) {
  return found != nullptr && (found == loader->model_init || init_of(found, reinterpret_cast<PyObject*>(loader)));
}

// True when the __init__ that Model.__init__'s closing super().__init__() reaches along the class's MRO is
// object's: a class after Model in the MRO (a mixin listed after it) with an __init__ of its own is run by
// Django's construction, and the row keeps Django's code. False with no exception set otherwise.
bool django_init_chain(Loader* loader, const tools::Names& names, PyTypeObject* type) {
  const unsigned int tag = compat::type_version_tag(type);
  if (tag != 0 && type == loader->chain_type && tag == loader->chain_tag) return loader->chain_django;
  PyObject* mro = type->tp_mro;
  bool after_model = false;
  bool django = false;
  if (mro != nullptr && PyTuple_Check(mro)) {
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro); i < n; ++i) {
      PyObject* klass = PyTuple_GET_ITEM(mro, i);
      if (klass == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) {
        // (a static type: from 3.12 its tp_dict is not where its attributes are)
        django = after_model;
        break;
      }
      PyObject* dict = reinterpret_cast<PyTypeObject*>(klass)->tp_dict;
      PyObject* init = dict != nullptr ? PyDict_GetItemWithError(dict, names.dunder_init) : nullptr;
      if (init == nullptr) {
        if (PyErr_Occurred()) PyErr_Clear();
        continue;
      }
      if (after_model) break;  // an __init__ between Model's and object's
      after_model = django_init(loader, init);
    }
  }
  loader->chain_type = type;
  loader->chain_tag = tag;
  loader->chain_django = django;
  return django;
}

enum class Route { Django, Build, Construct };

// How a row is made: by build(), by from_db's body, or by Django's from_db.
enum class Outcome { Error, Done };

// The route for a row of `cls` with `values` (the class's concrete fields in `fields`); Error with an
// exception set.
Outcome route_of(Loader* loader, const tools::Names& names, PyObject* cls, PyObject* values, Route& route,
                 Ref& fields) {
  route = Route::Django;
  if (!PyType_Check(cls) || Py_TYPE(cls)->tp_getattro != PyType_Type.tp_getattro) return Outcome::Done;
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  Ref meta = Ref::steal(PyObject_GetAttr(cls, names.meta));
  if (!meta) return Outcome::Error;
  Ref abstract = Ref::steal(PyObject_GetAttr(meta.get(), names.abstract));
  if (!abstract) return Outcome::Error;
  const int is_abstract = PyObject_IsTrue(abstract.get());
  if (is_abstract != 0) return is_abstract < 0 ? Outcome::Error : Outcome::Done;
  fields = Ref::steal(PyObject_GetAttr(meta.get(), names.concrete_fields));
  if (!fields) return Outcome::Error;
  const Py_ssize_t count = PyObject_Size(values);
  if (count < 0) return Outcome::Error;
  if (!PyTuple_Check(fields.get()) || count != PyTuple_GET_SIZE(fields.get())) return Outcome::Done;
  route = Route::Construct;
  if (Py_TYPE(cls)->tp_call != PyType_Type.tp_call ||
      !django_init(loader, compat::type_lookup(type, names.dunder_init)) ||
      compat::type_lookup(type, names.dunder_new) != loader->object_new || !django_init_chain(loader, names, type)) {
    return Outcome::Done;
  }
  for (PyObject* signal : {loader->pre_init, loader->post_init}) {
    Ref send;
    const int silent = signal_silent(names, signal, cls, loader->signal_send, loader->no_receivers, send);
    if (silent <= 0) return silent < 0 ? Outcome::Error : Outcome::Done;
  }
  route = Route::Build;
  return Outcome::Done;
}

// from_db's body for a row with every concrete field: `new = cls(*values)`, then its state set as from_db
// sets it (`new._state` read for each assignment, as from_db's code reads it).
PyObject* construct(const tools::Names& names, PyObject* cls, PyObject* values, PyObject* db, PyObject* fetch_mode) {
  Ref items = Ref::steal(PySequence_Fast(values, "values must be a sequence"));
  if (!items) return nullptr;
  Ref obj = Ref::steal(PyObject_Vectorcall(cls, PySequence_Fast_ITEMS(items.get()),
                                           static_cast<size_t>(PySequence_Fast_GET_SIZE(items.get())), nullptr));
  if (!obj) return nullptr;
  const bool with_mode = fetch_mode != Py_None;
  PyObject* const state_names[] = {names.adding, names.db, names.fetch_mode};
  PyObject* const state_values[] = {Py_False, db, fetch_mode};
  for (int i = 0; i < (with_mode ? 3 : 2); ++i) {
    Ref state = Ref::steal(PyObject_GetAttr(obj.get(), names.state));
    if (!state || PyObject_SetAttr(state.get(), state_names[i], state_values[i]) < 0) return nullptr;
  }
  return obj.release();
}

PyObject* loader_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return tools::guard([&]() -> PyObject* {
    const tools::Names* names = tools::names();
    if (!names) return nullptr;
    Loader* loader = as_loader(self);
    Ref keep = Ref::borrow(self);
    if (loader->verifying && loader->verify_hook != Py_None) {
      const int side = verify_side(loader);
      if (side < 0 && PyErr_Occurred()) return nullptr;
      if (side == 0) {
        Ref hook = Ref::borrow(loader->verify_hook);
        return PyObject_Vectorcall(hook.get(), args, nargsf, kwnames);
      }
    }
    const int active = covered(loader, *names);
    if (active < 0) return nullptr;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* fetch_mode = Py_None;
    bool plain = nargs == 4;
    if (plain && kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
      plain = loader->fetch_mode && PyTuple_GET_SIZE(kwnames) == 1 &&
              PyUnicode_Compare(PyTuple_GET_ITEM(kwnames, 0), names->fetch_mode) == 0;
      if (plain) fetch_mode = args[nargs];
    }
    if (active && plain) {
      Route route = Route::Django;
      Ref fields;
      if (route_of(loader, *names, args[0], args[3], route, fields) == Outcome::Error) return nullptr;
      if (route == Route::Build) {
        PyObject* out =
            build(args[0], loader->state_class, fields.get(), args[3], args[1], fetch_mode, loader->deferred);
        if (out) ++loader->built;
        return out;
      }
      if (route == Route::Construct) {
        PyObject* out = construct(*names, args[0], args[3], args[1], fetch_mode);
        if (out) ++loader->constructed;
        return out;
      }
    }
    return PyObject_Vectorcall(loader->django, args, nargsf, kwnames);
  });
}

PyObject* loader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return tools::guard([&]() -> PyObject* {
    static const char* keywords[] = {"settings_dict", "empty",      "fallback", "in_view",     "mode",
                                     "model_init",    "object_new", "pre_init", "post_init",   "no_receivers",
                                     "state_class",   "deferred",   "django",   "signal_send", "verify_side",
                                     "fetch_mode",    nullptr};
    PyObject* given[15] = {};
    int fetch_mode = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "$O!OO!OOOOOOOOOOOOp:ModelLoader", const_cast<char**>(keywords),
                                     &PyDict_Type, &given[0], &given[1], &PyList_Type, &given[2], &given[3], &given[4],
                                     &given[5], &given[6], &given[7], &given[8], &given[9], &given[10], &given[11],
                                     &given[12], &given[13], &given[14], &fetch_mode)) {
      return nullptr;
    }
    for (int i : {3, 14}) {
      if (!PyObject_TypeCheck(given[i], &PyContextVar_Type))
        return tools::type_error(given[i], "ContextVar", keywords[i]);
    }
    for (int i : {4, 10, 12}) {
      if (!PyCallable_Check(given[i])) return tools::type_error(given[i], "callable", keywords[i]);
    }
    auto* loader = reinterpret_cast<Loader*>(type->tp_alloc(type, 0));
    if (!loader) return nullptr;
    loader->vectorcall = loader_call;
    PyObject** slots[] = {&loader->settings_dict, &loader->empty,        &loader->fallback,    &loader->in_view,
                          &loader->mode_hook,     &loader->model_init,   &loader->object_new,  &loader->pre_init,
                          &loader->post_init,     &loader->no_receivers, &loader->state_class, &loader->deferred,
                          &loader->django,        &loader->signal_send,  &loader->verify_side};
    for (int i = 0; i < 15; ++i) *slots[i] = Py_NewRef(given[i]);
    loader->verifying = 0;
    loader->verify_hook = Py_NewRef(Py_None);
    loader->fetch_mode = fetch_mode;
    loader->built = 0;
    loader->constructed = 0;
    loader->chain_type = nullptr;
    loader->chain_tag = 0;
    loader->chain_django = false;
    return reinterpret_cast<PyObject*>(loader);
  });
}

#define BRISAL_LOADER_REFS(X) \
  X(settings_dict)            \
  X(empty)                    \
  X(fallback)                 \
  X(in_view)                  \
  X(mode_hook)                \
  X(model_init)               \
  X(object_new)               \
  X(pre_init)                 \
  X(post_init)                \
  X(no_receivers)             \
  X(state_class)              \
  X(deferred)                 \
  X(django)                   \
  X(signal_send)              \
  X(verify_side)              \
  X(verify_hook)

int loader_traverse(PyObject* self, visitproc visit, void* arg) {
  Loader* loader = as_loader(self);
#define BRISAL_VISIT(member) Py_VISIT(loader->member);
  BRISAL_LOADER_REFS(BRISAL_VISIT)
#undef BRISAL_VISIT
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int loader_clear(PyObject* self) {
  Loader* loader = as_loader(self);
#define BRISAL_CLEAR(member) Py_CLEAR(loader->member);
  BRISAL_LOADER_REFS(BRISAL_CLEAR)
#undef BRISAL_CLEAR
  return 0;
}

void loader_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  loader_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* loader_set_verify_hook(PyObject* self, PyObject* hook) {
  if (hook != Py_None && !PyCallable_Check(hook)) return tools::type_error(hook, "callable", "hook");
  Loader* loader = as_loader(self);
  PyObject* old = loader->verify_hook;
  loader->verify_hook = Py_NewRef(hook);
  loader->verifying = hook != Py_None;
  Py_DECREF(old);
  Py_RETURN_NONE;
}

PyMethodDef loader_methods[] = {
    {"set_verify_hook", loader_set_verify_hook, METH_O,
     "set_verify_hook(hook)\n--\n\nVerify mode of loading: each call made outside a verified load goes to `hook`, "
     "called as the loader is; None switches it off."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef loader_members[] = {
    {"__vectorcalloffset__", compat::member_py_ssize_t, offsetof(Loader, vectorcall), compat::member_readonly, nullptr},
    {"built", compat::member_py_ssize_t, offsetof(Loader, built), compat::member_readonly,
     "How many rows this loader has built natively."},
    {"constructed", compat::member_py_ssize_t, offsetof(Loader, constructed), compat::member_readonly,
     "How many rows this loader has made with from_db's body natively (the class's construction run)."},
    {nullptr, 0, 0, 0, nullptr},
};

constexpr const char loader_doc[] =
    "ModelLoader(*, settings_dict, empty, fallback, in_view, mode, model_init, object_new, pre_init, post_init,\n"
    "            no_receivers, state_class, deferred, django, signal_send, verify_side, fetch_mode)\n--\n\n"
    "Model.from_db as `loader(cls, db, field_names, values, **kwargs)`: the instance built natively where\n"
    "that is provably what Django's from_db (`django`) makes, else `django(cls, db, field_names, values, ...)`.";

PyType_Slot loader_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(loader_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(loader_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(loader_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(loader_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_members, loader_members},
    {Py_tp_methods, loader_methods},
    {Py_tp_doc, const_cast<char*>(loader_doc)},
    {0, nullptr},
};

PyType_Spec loader_spec = {
    "brisal_core._brisal_core.ModelLoader",
    static_cast<int>(sizeof(Loader)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
    loader_slots,
};

tools::OnceObject type_cell;

}  // namespace

int loader_covers(PyObject* loader) {
  const tools::Names* names = tools::names();
  if (!names) return -1;
  return covered(as_loader(loader), *names);
}

PyTypeObject* model_loader_type() {
  return reinterpret_cast<PyTypeObject*>(type_cell.get([] { return PyType_FromSpec(&loader_spec); }));
}

}  // namespace models
