// ModelLoader: `Model.from_db` for the host's model loading, the row built by build() where that is
// provably what Django's own from_db makes, else Django's from_db called as it would have been.
//
// Per call, in this order (the host's _loading module has the same rules in Python):
//   1. the setting BRISAL_CORE["MODEL_LOADING"], read as the configured settings object gives it now
//      (a setting on the object; else the value the host found for that settings object, in `fallback`;
//      anything else, or an invalid value, through the host's `mode` hook, which raises for the latter);
//      "all" covers the call, "views" while the `in_view` context variable is true, "off" never;
//   2. the call is (cls, db, field_names, values), with a fetch_mode keyword only where Django's from_db
//      takes one;
//   3. the class is built by Django's own code: type.__call__, object.__new__, Model.__init__ (and no
//      class after Model in the MRO has an __init__ that Model.__init__'s super().__init__() would reach),
//      and `_meta.abstract` is false;
//   4. the row has a value for each of `_meta.concrete_fields` (a deferred row has fewer);
//   5. no pre_init or post_init receiver listens to the class, asked as Signal.send asks it (its
//      receivers, then its sender cache), so a receiver connected later is seen at the next row.
#include "models/loader.hpp"

#include <cstddef>

#include "models/build.hpp"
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
  PyObject* model_init;     // Model.__init__
  PyObject* object_new;     // object.__dict__["__new__"]
  PyObject* pre_init;
  PyObject* post_init;
  PyObject* no_receivers;  // django.dispatch.dispatcher.NO_RECEIVERS
  PyObject* state_class;   // ModelState
  PyObject* deferred;      // django.db.models.DEFERRED
  PyObject* django;        // Django's from_db function, called as (cls, db, field_names, values, ...)
  int fetch_mode;          // Django's from_db takes a fetch_mode keyword
  Py_ssize_t built;        // rows built natively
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
int covered(Loader* loader, const tools::Names& names) {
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

// 1 when `signal.send(sender=cls)` would call no receiver, 0 when it would, -1 with an exception set.
int no_receivers(Loader* loader, const tools::Names& names, PyObject* signal, PyObject* cls) {
  Ref receivers = Ref::steal(PyObject_GetAttr(signal, names.receivers));
  if (!receivers) return -1;
  const int any = PyObject_IsTrue(receivers.get());
  if (any <= 0) return any < 0 ? -1 : 1;
  Ref cache = Ref::steal(PyObject_GetAttr(signal, names.sender_receivers_cache));
  if (!cache) return -1;
  Ref found = Ref::steal(PyObject_CallMethodOneArg(cache.get(), names.get, cls));
  if (!found) return -1;
  return found.get() == loader->no_receivers ? 1 : 0;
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
      after_model = init == loader->model_init;
    }
  }
  loader->chain_type = type;
  loader->chain_tag = tag;
  loader->chain_django = django;
  return django;
}

// The class's concrete fields when the row can be built natively (a new reference), Py_None when it
// cannot, nullptr with an exception set.
PyObject* buildable(Loader* loader, const tools::Names& names, PyObject* cls, PyObject* values) {
  if (!PyType_Check(cls)) return Py_NewRef(Py_None);
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  if (Py_TYPE(cls)->tp_call != PyType_Type.tp_call ||
      compat::type_lookup(type, names.dunder_init) != loader->model_init ||
      compat::type_lookup(type, names.dunder_new) != loader->object_new || !django_init_chain(loader, names, type)) {
    return Py_NewRef(Py_None);
  }
  Ref meta = Ref::steal(PyObject_GetAttr(cls, names.meta));
  if (!meta) return nullptr;
  Ref abstract = Ref::steal(PyObject_GetAttr(meta.get(), names.abstract));
  if (!abstract) return nullptr;
  const int is_abstract = PyObject_IsTrue(abstract.get());
  if (is_abstract != 0) return is_abstract < 0 ? nullptr : Py_NewRef(Py_None);
  Ref fields = Ref::steal(PyObject_GetAttr(meta.get(), names.concrete_fields));
  if (!fields) return nullptr;
  const Py_ssize_t count = PyObject_Size(values);
  if (count < 0) return nullptr;
  if (!PyTuple_Check(fields.get()) || count != PyTuple_GET_SIZE(fields.get())) return Py_NewRef(Py_None);
  for (PyObject* signal : {loader->pre_init, loader->post_init}) {
    const int none = no_receivers(loader, names, signal, cls);
    if (none <= 0) return none < 0 ? nullptr : Py_NewRef(Py_None);
  }
  return fields.release();
}

PyObject* loader_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return tools::guard([&]() -> PyObject* {
    const tools::Names* names = tools::names();
    if (!names) return nullptr;
    Loader* loader = as_loader(self);
    Ref keep = Ref::borrow(self);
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
      Ref fields = Ref::steal(buildable(loader, *names, args[0], args[3]));
      if (!fields) return nullptr;
      if (fields.get() != Py_None) {
        PyObject* out =
            build(args[0], loader->state_class, fields.get(), args[3], args[1], fetch_mode, loader->deferred);
        if (out) ++loader->built;
        return out;
      }
    }
    return PyObject_Vectorcall(loader->django, args, nargsf, kwnames);
  });
}

PyObject* loader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return tools::guard([&]() -> PyObject* {
    static const char* keywords[] = {"settings_dict", "empty",      "fallback", "in_view",    "mode",
                                     "model_init",    "object_new", "pre_init", "post_init",  "no_receivers",
                                     "state_class",   "deferred",   "django",   "fetch_mode", nullptr};
    PyObject* given[13] = {};
    int fetch_mode = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "$O!OO!OOOOOOOOOOp:ModelLoader", const_cast<char**>(keywords),
                                     &PyDict_Type, &given[0], &given[1], &PyList_Type, &given[2], &given[3], &given[4],
                                     &given[5], &given[6], &given[7], &given[8], &given[9], &given[10], &given[11],
                                     &given[12], &fetch_mode)) {
      return nullptr;
    }
    if (!PyObject_TypeCheck(given[3], &PyContextVar_Type)) return tools::type_error(given[3], "ContextVar", "in_view");
    for (int i : {4, 10, 12}) {
      if (!PyCallable_Check(given[i])) return tools::type_error(given[i], "callable", keywords[i]);
    }
    auto* loader = reinterpret_cast<Loader*>(type->tp_alloc(type, 0));
    if (!loader) return nullptr;
    loader->vectorcall = loader_call;
    PyObject** slots[] = {&loader->settings_dict, &loader->empty,        &loader->fallback,    &loader->in_view,
                          &loader->mode_hook,     &loader->model_init,   &loader->object_new,  &loader->pre_init,
                          &loader->post_init,     &loader->no_receivers, &loader->state_class, &loader->deferred,
                          &loader->django};
    for (int i = 0; i < 13; ++i) *slots[i] = Py_NewRef(given[i]);
    loader->fetch_mode = fetch_mode;
    loader->built = 0;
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
  X(django)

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

PyMemberDef loader_members[] = {
    {"__vectorcalloffset__", compat::member_py_ssize_t, offsetof(Loader, vectorcall), compat::member_readonly, nullptr},
    {"built", compat::member_py_ssize_t, offsetof(Loader, built), compat::member_readonly,
     "How many rows this loader has built natively."},
    {nullptr, 0, 0, 0, nullptr},
};

constexpr const char loader_doc[] =
    "ModelLoader(*, settings_dict, empty, fallback, in_view, mode, model_init, object_new, pre_init, post_init,\n"
    "            no_receivers, state_class, deferred, django, fetch_mode)\n--\n\n"
    "Model.from_db as `loader(cls, db, field_names, values, **kwargs)`: the instance built natively where\n"
    "that is provably what Django's from_db (`django`) makes, else `django(cls, db, field_names, values, ...)`.";

PyType_Slot loader_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(loader_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(loader_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(loader_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(loader_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_members, loader_members},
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

PyTypeObject* model_loader_type() {
  return reinterpret_cast<PyTypeObject*>(type_cell.get([] { return PyType_FromSpec(&loader_spec); }));
}

}  // namespace models
