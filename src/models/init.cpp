// ModelInit: `Model.__init__` for the host's model loading. The call Django's from_db makes,
// `cls(*values)` with one value per concrete field and no keywords, reaches Model.__init__ through
// whatever the class's construction is (type.__call__, a metaclass's __call__, a project's own __init__
// calling super().__init__(*args, **kwargs)); for that call, where model loading covers it, the body runs
// natively, doing what Django's own does, in its order:
//
//     cls = self.__class__
//     opts = self._meta
//     pre_init.send(sender=cls, args=args, kwargs=kwargs)
//     self._state = ModelState()
//     for val, field in zip(args, opts.concrete_fields):
//         if val is not DEFERRED:
//             setattr(self, field.attname, val)
//     super().__init__()                       # Model's super(): the next __init__ after Model
//     post_init.send(sender=cls, instance=self)
//
// The signals are sent as `signal.send` sends them, looked up as Django looks it up, so every receiver is
// called with Django's arguments at Django's point. Where that is Django's own Signal.send (and its
// _live_receivers), it is done here: nothing where it would return at its first test (no receiver for the
// sender), else the live receivers of the signal's sender cache, weak references resolved, each called as
// `receiver(signal=signal, sender=cls, **named)` in order; on a cache miss, with dead receivers to clear, an
// asynchronous receiver or an entry of a shape it does not know, Django's send itself is called. The
// attributes are set through setattr, so a class's __setattr__ and data descriptors see what they see
// under Django's code.
//
// Every other call (keywords, fewer values than concrete fields, an abstract class, an instance that is
// not a model's, a class that reads `__class__` or `_meta` through code of its own) and every call the
// setting does not cover runs Django's own __init__, decided before anything observable is done.
#include "models/init.hpp"

#include <array>
#include <cstddef>

#include "models/loader.hpp"
#include "tools/compat.hpp"
#include "tools/errors.hpp"
#include "tools/once.hpp"
#include "tools/ref.hpp"
#include "tools/runtime.hpp"

namespace models {

using tools::Ref;

int signal_silent(const tools::Names& names, PyObject* signal, PyObject* sender, PyObject* django_send,
                  PyObject* no_receivers, Ref& send) {
  send = Ref::steal(PyObject_GetAttr(signal, names.send));
  if (!send) return -1;
  if (!PyMethod_Check(send.get()) || PyMethod_GET_FUNCTION(send.get()) != django_send ||
      PyMethod_GET_SELF(send.get()) != signal) {
    return 0;
  }
  Ref receivers = Ref::steal(PyObject_GetAttr(signal, names.receivers));
  if (!receivers) return -1;
  const int any = PyObject_IsTrue(receivers.get());
  if (any <= 0) return any < 0 ? -1 : 1;
  Ref cache = Ref::steal(PyObject_GetAttr(signal, names.sender_receivers_cache));
  if (!cache) return -1;
  Ref found = Ref::steal(PyObject_CallMethodOneArg(cache.get(), names.get, sender));
  if (!found) return -1;
  return found.get() == no_receivers ? 1 : 0;
}

namespace {

// What one model class's construction needs, kept per class while its version tag holds (a tag is never
// given to another class, and any change of the class or its bases clears it).
struct ClassFacts {
  PyTypeObject* type = nullptr;  // not a reference: compared with the tag only
  unsigned int tag = 0;
  bool plain = false;        // self.__class__ and self._meta run no code of the class's own
  bool next_object = false;  // the __init__ after Model in the MRO is object's
};

constexpr std::size_t facts_size = 8;

struct Init {
  PyObject_HEAD vectorcallfunc vectorcall;
  PyObject* loader;          // the ModelLoader: whether the setting covers a call
  PyObject* django;          // Django's own Model.__init__
  PyObject* model;           // Model
  PyObject* object_class;    // object.__dict__["__class__"]
  PyObject* signal_send;     // Django's own Signal.send
  PyObject* live_receivers;  // Django's own Signal._live_receivers
  PyObject* no_receivers;    // django.dispatch.dispatcher.NO_RECEIVERS
  PyObject* pre_init;
  PyObject* post_init;
  PyObject* state_class;            // ModelState
  PyObject* deferred;               // DEFERRED
  PyObject* pre_kwnames;            // ("sender", "args", "kwargs")
  PyObject* post_kwnames;           // ("sender", "instance")
  PyObject* pre_receiver_kwnames;   // ("signal", "sender", "args", "kwargs")
  PyObject* post_receiver_kwnames;  // ("signal", "sender", "instance")
  Py_ssize_t built;                 // instances whose __init__ ran natively
  std::array<ClassFacts, facts_size>* facts;
  std::size_t next_slot;
};

Init* as_init(PyObject* self) { return reinterpret_cast<Init*>(self); }

const ClassFacts& facts_of(Init* init, const tools::Names& names, PyTypeObject* type) {
  const unsigned int tag = compat::type_version_tag(type);
  for (const ClassFacts& entry : *init->facts) {
    if (tag != 0 && entry.type == type && entry.tag == tag) return entry;
  }
  ClassFacts& entry = (*init->facts)[init->next_slot];
  init->next_slot = (init->next_slot + 1) % facts_size;
  entry = ClassFacts{};
  entry.type = type;
  entry.tag = tag;
  PyObject* meta = compat::type_lookup(type, names.meta);
  entry.plain = type->tp_getattro == PyObject_GenericGetAttr &&
                compat::type_lookup(type, names.dunder_class) == init->object_class && meta != nullptr &&
                Py_TYPE(meta)->tp_descr_get == nullptr;
  // The class after Model in the MRO whose __init__ Model's super().__init__() reaches
  entry.next_object = false;
  PyObject* mro = type->tp_mro;
  if (mro != nullptr && PyTuple_Check(mro)) {
    bool after_model = false;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro); i < n; ++i) {
      PyObject* klass = PyTuple_GET_ITEM(mro, i);
      if (!after_model) {
        after_model = klass == init->model;
        continue;
      }
      if (klass == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) {
        entry.next_object = true;
        break;
      }
      PyObject* dict = reinterpret_cast<PyTypeObject*>(klass)->tp_dict;
      PyObject* found = dict != nullptr ? PyDict_GetItemWithError(dict, names.dunder_init) : nullptr;
      if (found != nullptr) break;
      if (PyErr_Occurred()) PyErr_Clear();
    }
  }
  if (PyErr_Occurred()) PyErr_Clear();
  return entry;
}

// True when `obj.name` is `function` bound to `obj` (a new reference to it in `found`); false with or
// without an exception set.
bool bound_own(PyObject* obj, PyObject* name, PyObject* function, Ref& found) {
  found = Ref::steal(PyObject_GetAttr(obj, name));
  return found && PyMethod_Check(found.get()) && PyMethod_GET_FUNCTION(found.get()) == function &&
         PyMethod_GET_SELF(found.get()) == obj;
}

// Signal.send's work past its first test, for Django's own send and _live_receivers (see above): 1 when
// done, 0 when Django's send must be called (nothing observable done), -1 with an exception set. `args` are
// the receivers' keyword arguments after `signal` and `sender`, `kwnames` their names from "signal".
int send_natively(Init* init, const tools::Names& names, PyObject* signal, PyObject* sender, PyObject* kwnames,
                  std::initializer_list<PyObject*> values) {
  Ref live;
  if (!bound_own(signal, names.live_receivers, init->live_receivers, live)) return PyErr_Occurred() ? -1 : 0;
  Ref caching = Ref::steal(PyObject_GetAttr(signal, names.use_caching));
  if (!caching) return -1;
  const int use_caching = PyObject_IsTrue(caching.get());
  if (use_caching <= 0) return use_caching;
  Ref dead = Ref::steal(PyObject_GetAttr(signal, names.dead_receivers));
  if (!dead) return -1;
  const int any_dead = PyObject_IsTrue(dead.get());
  if (any_dead != 0) return any_dead < 0 ? -1 : 0;
  Ref cache = Ref::steal(PyObject_GetAttr(signal, names.sender_receivers_cache));
  if (!cache) return -1;
  Ref entry = Ref::steal(PyObject_CallMethodOneArg(cache.get(), names.get, sender));
  if (!entry) return -1;
  if (!PyList_CheckExact(entry.get())) return 0;
  Ref items = Ref::steal(PySequence_List(entry.get()));
  if (!items) return -1;
  Ref receivers = Ref::steal(PyList_New(0));
  if (!receivers) return -1;
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyObject* receiver = item;
    PyObject* sender_ref = Py_None;
    PyObject* is_async = Py_False;
    if (PyTuple_CheckExact(item)) {  // (receiver, is_async), or (receiver, sender_ref, is_async)
      const Py_ssize_t size = PyTuple_GET_SIZE(item);
      if (size != 2 && size != 3) return 0;
      receiver = PyTuple_GET_ITEM(item, 0);
      if (size == 3) sender_ref = PyTuple_GET_ITEM(item, 1);
      is_async = PyTuple_GET_ITEM(item, size - 1);
    }
    const int async_receiver = PyObject_IsTrue(is_async);
    if (async_receiver != 0) return async_receiver < 0 ? -1 : 0;
    Ref resolved = Ref::borrow(receiver);
    if (PyWeakref_CheckRef(receiver)) {
      resolved = Ref::steal(PyObject_CallNoArgs(receiver));
      if (!resolved) return -1;
      if (resolved.get() == Py_None) continue;
    }
    if (sender_ref != Py_None) {
      Ref alive = Ref::steal(PyObject_CallNoArgs(sender_ref));
      if (!alive) return -1;
      if (alive.get() == Py_None) continue;
    }
    if (PyList_Append(receivers.get(), resolved.get()) < 0) return -1;
  }
  std::array<PyObject*, 5> args{nullptr, signal, sender, nullptr, nullptr};
  std::size_t at = 3;
  for (PyObject* value : values) args[at++] = value;
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(receivers.get()); i < n; ++i) {
    Ref receiver = Ref::borrow(PyList_GET_ITEM(receivers.get(), i));
    Ref response =
        Ref::steal(PyObject_Vectorcall(receiver.get(), args.data() + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    if (!response) return -1;
  }
  return 1;
}

// Sends `signal` as `signal.send(sender=cls, <names>=<values>)` does, where `kwnames` are the send call's
// keyword names and `receiver_kwnames` the receivers' ("signal" first).
bool send_signal(Init* init, const tools::Names& names, PyObject* signal, PyObject* cls, PyObject* kwnames,
                 PyObject* receiver_kwnames, std::initializer_list<PyObject*> values) {
  Ref send;
  const int silent = signal_silent(names, signal, cls, init->signal_send, init->no_receivers, send);
  if (silent != 0) return silent > 0;
  if (PyMethod_Check(send.get()) && PyMethod_GET_FUNCTION(send.get()) == init->signal_send) {
    const int done = send_natively(init, names, signal, cls, receiver_kwnames, values);
    if (done != 0) return done > 0;
  }
  std::array<PyObject*, 4> args{nullptr, cls, nullptr, nullptr};
  std::size_t at = 2;
  for (PyObject* value : values) args[at++] = value;
  Ref result = Ref::steal(PyObject_Vectorcall(send.get(), args.data() + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
  return static_cast<bool>(result);
}

// Model.__init__'s body for `self` and its values (see above); false with an exception set.
bool run_body(Init* init, const tools::Names& names, PyObject* self, PyObject* fields, PyObject* const* values,
              Py_ssize_t count, bool next_object) {
  PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
  Ref keep_cls = Ref::borrow(cls);
  {
    Ref args = Ref::steal(PyTuple_New(count));
    if (!args) return false;
    for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(args.get(), i, Py_NewRef(values[i]));
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs || !send_signal(init, names, init->pre_init, cls, init->pre_kwnames, init->pre_receiver_kwnames,
                                {args.get(), kwargs.get()})) {
      return false;
    }
  }
  Ref state = Ref::steal(PyObject_CallNoArgs(init->state_class));
  if (!state || PyObject_SetAttr(self, names.state, state.get()) < 0) return false;
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (values[i] == init->deferred) continue;
    Ref attname = Ref::steal(PyObject_GetAttr(PyTuple_GET_ITEM(fields, i), names.attname));
    if (!attname || PyObject_SetAttr(self, attname.get(), values[i]) < 0) return false;
  }
  if (!next_object) {
    Ref parent = Ref::steal(
        PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), init->model, self, nullptr));
    Ref method = Ref::steal(parent ? PyObject_GetAttr(parent.get(), names.dunder_init) : nullptr);
    Ref done = Ref::steal(method ? PyObject_CallNoArgs(method.get()) : nullptr);
    if (!done) return false;
  }
  return send_signal(init, names, init->post_init, cls, init->post_kwnames, init->post_receiver_kwnames, {self});
}

// The class's concrete fields when the call is the one run natively (a new reference), Py_None when
// Django's own __init__ takes it, nullptr with an exception set.
PyObject* native_fields(Init* init, const tools::Names& names, PyObject* self, Py_ssize_t count, bool& next_object) {
  const int covered = loader_covers(init->loader);
  if (covered <= 0) return covered < 0 ? nullptr : Py_NewRef(Py_None);
  PyTypeObject* type = Py_TYPE(self);
  if (!PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(init->model))) return Py_NewRef(Py_None);
  const ClassFacts& facts = facts_of(init, names, type);
  if (!facts.plain) return Py_NewRef(Py_None);
  next_object = facts.next_object;
  Ref opts = Ref::steal(PyObject_GetAttr(self, names.meta));
  if (!opts) return nullptr;
  Ref abstract = Ref::steal(PyObject_GetAttr(opts.get(), names.abstract));
  if (!abstract) return nullptr;
  const int is_abstract = PyObject_IsTrue(abstract.get());
  if (is_abstract != 0) return is_abstract < 0 ? nullptr : Py_NewRef(Py_None);
  Ref fields = Ref::steal(PyObject_GetAttr(opts.get(), names.concrete_fields));
  if (!fields) return nullptr;
  if (!PyTuple_Check(fields.get()) || PyTuple_GET_SIZE(fields.get()) != count) return Py_NewRef(Py_None);
  return fields.release();
}

PyObject* init_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return tools::guard([&]() -> PyObject* {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Init* init = as_init(self);
    if (nargs >= 1 && (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0)) {
      const tools::Names* names = tools::names();
      if (!names) return nullptr;
      Ref keep = Ref::borrow(self);
      Ref instance = Ref::borrow(args[0]);
      bool next_object = true;
      Ref fields = Ref::steal(native_fields(init, *names, args[0], nargs - 1, next_object));
      if (!fields) return nullptr;
      if (fields.get() != Py_None) {
        if (!run_body(init, *names, args[0], fields.get(), args + 1, nargs - 1, next_object)) return nullptr;
        ++init->built;
        Py_RETURN_NONE;
      }
    }
    return PyObject_Vectorcall(init->django, args, nargsf, kwnames);
  });
}

PyObject* init_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* init_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return tools::guard([&]() -> PyObject* {
    static const char* keywords[] = {"loader",      "django",         "model",        "object_class",
                                     "signal_send", "live_receivers", "no_receivers", "pre_init",
                                     "post_init",   "state_class",    "deferred",     nullptr};
    PyObject* given[11] = {};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "$OOO!OOOOOOOO:ModelInit", const_cast<char**>(keywords), &given[0],
                                     &given[1], &PyType_Type, &given[2], &given[3], &given[4], &given[5], &given[6],
                                     &given[7], &given[8], &given[9], &given[10])) {
      return nullptr;
    }
    if (!PyObject_TypeCheck(given[0], model_loader_type())) return tools::type_error(given[0], "ModelLoader", "loader");
    for (int i : {1, 9}) {
      if (!PyCallable_Check(given[i])) return tools::type_error(given[i], "callable", keywords[i]);
    }
    Ref pre = Ref::steal(Py_BuildValue("(sss)", "sender", "args", "kwargs"));
    Ref post = Ref::steal(Py_BuildValue("(ss)", "sender", "instance"));
    Ref pre_receiver = Ref::steal(Py_BuildValue("(ssss)", "signal", "sender", "args", "kwargs"));
    Ref post_receiver = Ref::steal(Py_BuildValue("(sss)", "signal", "sender", "instance"));
    if (!pre || !post || !pre_receiver || !post_receiver) return nullptr;
    auto* facts = new std::array<ClassFacts, facts_size>();
    auto* init = reinterpret_cast<Init*>(type->tp_alloc(type, 0));
    if (!init) {
      delete facts;
      return nullptr;
    }
    init->vectorcall = init_call;
    PyObject** slots[] = {&init->loader,      &init->django,         &init->model,        &init->object_class,
                          &init->signal_send, &init->live_receivers, &init->no_receivers, &init->pre_init,
                          &init->post_init,   &init->state_class,    &init->deferred};
    for (int i = 0; i < 11; ++i) *slots[i] = Py_NewRef(given[i]);
    init->pre_kwnames = pre.release();
    init->post_kwnames = post.release();
    init->pre_receiver_kwnames = pre_receiver.release();
    init->post_receiver_kwnames = post_receiver.release();
    init->built = 0;
    init->facts = facts;
    init->next_slot = 0;
    return reinterpret_cast<PyObject*>(init);
  });
}

#define BRISAL_INIT_REFS(X) \
  X(loader)                 \
  X(django)                 \
  X(model)                  \
  X(object_class)           \
  X(signal_send)            \
  X(live_receivers)         \
  X(no_receivers)           \
  X(pre_init)               \
  X(post_init)              \
  X(state_class)            \
  X(deferred)               \
  X(pre_kwnames)            \
  X(post_kwnames)           \
  X(pre_receiver_kwnames)   \
  X(post_receiver_kwnames)

int init_traverse(PyObject* self, visitproc visit, void* arg) {
  Init* init = as_init(self);
#define BRISAL_VISIT(member) Py_VISIT(init->member);
  BRISAL_INIT_REFS(BRISAL_VISIT)
#undef BRISAL_VISIT
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int init_clear(PyObject* self) {
  Init* init = as_init(self);
#define BRISAL_CLEAR(member) Py_CLEAR(init->member);
  BRISAL_INIT_REFS(BRISAL_CLEAR)
#undef BRISAL_CLEAR
  return 0;
}

void init_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  init_clear(self);
  delete as_init(self)->facts;
  type->tp_free(self);
  Py_DECREF(type);
}

// Introspection sees Django's function: inspect.signature() follows __wrapped__, and the other function
// attributes (__name__, __qualname__, __doc__, __module__...) are read from it.
PyObject* init_getattro(PyObject* self, PyObject* name) {
  PyObject* found = PyObject_GenericGetAttr(self, name);
  if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  return PyObject_GetAttr(as_init(self)->django, name);
}

PyMemberDef init_members[] = {
    {"__vectorcalloffset__", compat::member_py_ssize_t, offsetof(Init, vectorcall), compat::member_readonly, nullptr},
    {"__wrapped__", compat::member_object_ex, offsetof(Init, django), compat::member_readonly,
     "Django's own Model.__init__."},
    {"built", compat::member_py_ssize_t, offsetof(Init, built), compat::member_readonly,
     "How many instances this __init__ has set up natively."},
    {nullptr, 0, 0, 0, nullptr},
};

constexpr const char init_doc[] =
    "ModelInit(*, loader, django, model, object_class, signal_send, live_receivers, no_receivers, pre_init,\n"
    "          post_init, state_class, deferred)\n--\n\n"
    "Model.__init__ with a native body for `cls(*values)`, one value per concrete field, where the loader's\n"
    "setting covers the call; every other call runs `django(self, *args, **kwargs)`.";

PyType_Slot init_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(init_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(init_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(init_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(init_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(init_descr_get)},
    {Py_tp_getattro, reinterpret_cast<void*>(init_getattro)},
    {Py_tp_members, init_members},
    {Py_tp_doc, const_cast<char*>(init_doc)},
    {0, nullptr},
};

PyType_Spec init_spec = {
    "brisal_core._brisal_core.ModelInit",
    static_cast<int>(sizeof(Init)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    init_slots,
};

tools::OnceObject type_cell;

}  // namespace

bool init_of(PyObject* obj, PyObject* loader) {
  PyTypeObject* type = model_init_type();
  return type != nullptr && Py_TYPE(obj) == type && as_init(obj)->loader == loader;
}

PyTypeObject* model_init_type() {
  return reinterpret_cast<PyTypeObject*>(type_cell.get([] { return PyType_FromSpec(&init_spec); }));
}

}  // namespace models
