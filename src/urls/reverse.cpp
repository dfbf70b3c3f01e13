// ReverseCore: the callable Django's reverse() calls once installed (brisal_core/_reversal.py). It serves a
// call from the host's memo of reversed URLs after the same per-call checks the host's native() makes (the
// setting, Django's functions, the URLconf, the script prefix, the language, the root resolver's table) and
// calls the host's own reverse() with the same arguments for everything else. Nothing it does before that
// call can be seen by a program: it reads dicts, Locals and Django's settings object, and calls only
// Django's resolver cache.
#include "urls/reverse.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "tools/compat.hpp"
#include "tools/errors.hpp"
#include "tools/once.hpp"
#include "tools/ref.hpp"

namespace urls {

namespace {

using tools::Ref;

// The objects a core is made with (keyword arguments of ReverseCore(), all required).
#define REVERSE_CORE_PARTS(X)                                                                             \
  X(fallback)            /* the host's reverse(): what the core does not serve */                         \
  X(settings_dict)       /* vars(django.conf.settings) */                                                 \
  X(empty)               /* django.utils.functional.empty */                                              \
  X(conf_fallback)       /* _loading._fallback: [settings object, the BRISAL_CORE it falls back to] */    \
  X(settings)            /* django.conf.settings */                                                       \
  X(settings_type)       /* LazySettings: its instance dict holds the settings it has read */             \
  X(identities)          /* ((dict or class, name, the object it must hold there), ...) */                \
  X(absent)              /* the object an entry of identities names for "no such name there" */           \
  X(uuid_identities)     /* the same for UUID's methods, checked where a value is a UUID */               \
  X(get_resolver)        /* Django's get_resolver function */                                             \
  X(get_resolver_code)   /* and its code */                                                               \
  X(get_cached_resolver) /* the resolver cache it calls */                                                \
  X(urlconf_local)       /* (module dict, name, Local, context variable, refresh), or None: read_local */ \
  X(prefix_local)                                                                                         \
  X(translation_local)                                                                                    \
  X(translation_dict)  /* vars(django.utils.translation) */                                               \
  X(real_get_language) /* trans_real.get_language */                                                      \
  X(null_get_language) /* trans_null.get_language */                                                      \
  X(translation_type)  /* trans_real.DjangoTranslation */                                                 \
  X(to_language)       /* its own to_language */                                                          \
  X(resolver_type)     /* URLResolver */                                                                  \
  X(uuid_type)                                                                                            \
  X(memos) /* _reversal._memos: id(root table) -> (weak reference to it, {key: URL}) */

// The names the core looks up, made once per core.
#define REVERSE_CORE_NAMES(X)       \
  X(wrapped, "_wrapped")            \
  X(brisal_core, "BRISAL_CORE")     \
  X(url_reversal, "URL_REVERSAL")   \
  X(on, "on")                       \
  X(root_urlconf, "ROOT_URLCONF")   \
  X(language_code, "LANGUAGE_CODE") \
  X(reverse_dict, "_reverse_dict")  \
  X(trans, "_trans")                \
  X(get_language, "get_language")   \
  X(thread_id, "thread_id")         \
  X(data, "data")                   \
  X(value, "value")                 \
  X(slash, "/")                     \
  X(to_language, "to_language")     \
  X(to_language_attr, "_DjangoTranslation__to_language")

enum Part : int {
#define X(name) part_##name,
  REVERSE_CORE_PARTS(X)
#undef X
      part_count
};

constexpr const char* part_names[] = {
#define X(name) #name,
    REVERSE_CORE_PARTS(X)
#undef X
};

enum Name : int {
#define X(name, text) name_##name,
  REVERSE_CORE_NAMES(X)
#undef X
      name_count
};

constexpr const char* name_texts[] = {
#define X(name, text) text,
    REVERSE_CORE_NAMES(X)
#undef X
};

struct Core {
  PyObject_HEAD vectorcallfunc vectorcall;
  PyObject* parts[part_count];
  PyObject* names[name_count];
  unsigned long long hits;  // calls served from the memo
  // The dicts the identities read, with their versions when the identities last held (see identities_seen).
  std::vector<std::pair<PyObject*, uint64_t>>* seen;
};

Core* as_core(PyObject* self) { return reinterpret_cast<Core*>(self); }

constexpr Py_ssize_t max_positional = 7;  // viewname, urlconf, args, kwargs, current_app, query, fragment

// The value held under `name` in `dict` (borrowed), nullptr where none; no exception is left set.
PyObject* lookup(PyObject* dict, PyObject* name) {
  PyObject* found = PyDict_GetItemWithError(dict, name);
  if (!found) PyErr_Clear();
  return found;
}

// The dict an identity entry reads (borrowed; the entry keeps its owner alive), nullptr where none.
PyObject* entry_dict(PyObject* entry) {
  PyObject* owner = PyTuple_GET_ITEM(entry, 0);
  return PyType_Check(owner) ? reinterpret_cast<PyTypeObject*>(owner)->tp_dict : owner;
}

// True while every (owner, name, object) entry holds: the owner (a dict, or a class's own __dict__) has
// exactly that object under the name, or no entry for it where the object is `absent`.
bool identities_hold(Core* c, PyObject* entries) {
  for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(entries); i < n; ++i) {
    PyObject* entry = PyTuple_GET_ITEM(entries, i);
    PyObject* dict = entry_dict(entry);
    if (!dict) return false;
    PyObject* found = lookup(dict, PyTuple_GET_ITEM(entry, 1));
    PyObject* expected = PyTuple_GET_ITEM(entry, 2);
    if (found != (expected == c->parts[part_absent] ? nullptr : expected)) return false;
  }
  return true;
}

// True where `spec` is None or a (dict, name, Local, ContextVar, callable) tuple.
bool valid_local(PyObject* spec) {
  return spec == Py_None ||
         (PyTuple_CheckExact(spec) && PyTuple_GET_SIZE(spec) == 5 && PyDict_Check(PyTuple_GET_ITEM(spec, 0)) &&
          PyContextVar_CheckExact(PyTuple_GET_ITEM(spec, 3)) && PyCallable_Check(PyTuple_GET_ITEM(spec, 4)));
}

// A value read from a Local as _locals.value_reader reads it: what this thread set, or `fallback`. Empty
// where the Local is not one the reader knows (the host then reads it), with no exception set. The part
// is (module dict, name, Local, context variable, refresh): where the module holds another Local (Django's
// test signals put a new one in place), refresh() gives the part for it, or None.
Ref read_local(Core* c, Part part, PyObject* fallback) {
  PyObject* spec = c->parts[part];
  if (spec == Py_None) return Ref();
  PyObject* held = lookup(PyTuple_GET_ITEM(spec, 0), PyTuple_GET_ITEM(spec, 1));
  if (!held) return Ref();
  if (held != PyTuple_GET_ITEM(spec, 2)) {
    // refresh() runs Python code: what is compared after it is kept alive until then.
    Ref keep_spec = Ref::borrow(spec);
    Ref keep_held = Ref::borrow(held);
    Ref fresh = Ref::steal(PyObject_CallNoArgs(PyTuple_GET_ITEM(spec, 4)));
    if (!fresh) {
      PyErr_Clear();
      return Ref();
    }
    if (fresh.get() == Py_None || !valid_local(fresh.get()) || PyTuple_GET_ITEM(fresh.get(), 2) != held ||
        lookup(PyTuple_GET_ITEM(spec, 0), PyTuple_GET_ITEM(spec, 1)) != held) {
      return Ref();
    }
    Py_SETREF(c->parts[part], fresh.release());
    spec = c->parts[part];
  }
  PyObject* found = nullptr;
  if (PyContextVar_Get(PyTuple_GET_ITEM(spec, 3), nullptr, &found) < 0) {
    PyErr_Clear();
    return Ref();
  }
  Ref record = Ref::steal(found);
  if (!record || record.get() == Py_None) return Ref::borrow(fallback);
  Ref thread = Ref::steal(PyObject_GetAttr(record.get(), c->names[name_thread_id]));
  Ref ident = Ref::steal(PyLong_FromUnsignedLong(PyThread_get_thread_ident()));
  if (!thread || !ident || !PyLong_CheckExact(thread.get())) {
    PyErr_Clear();
    return Ref();
  }
  const int same = PyObject_RichCompareBool(thread.get(), ident.get(), Py_EQ);
  if (same < 0) {
    PyErr_Clear();
    return Ref();
  }
  if (same == 0) return Ref::borrow(fallback);
  Ref data = Ref::steal(PyObject_GetAttr(record.get(), c->names[name_data]));
  if (!data || !PyDict_CheckExact(data.get())) {
    PyErr_Clear();
    return Ref();
  }
  PyObject* value = PyDict_GetItemWithError(data.get(), c->names[name_value]);
  if (value) return Ref::borrow(value);
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return Ref();
  }
  return Ref::borrow(fallback);
}

// True where BRISAL_CORE["URL_REVERSAL"] is "on" as _reversal.mode() reads it (without the checks that
// raise: those are the host's).
bool mode_on(Core* c) {
  PyObject* wrapped = lookup(c->parts[part_settings_dict], c->names[name_wrapped]);
  if (!wrapped || wrapped == c->parts[part_empty]) return false;
  Ref own = Ref::steal(PyObject_GenericGetDict(wrapped, nullptr));
  if (!own || !PyDict_CheckExact(own.get())) {
    PyErr_Clear();
    return false;
  }
  PyObject* conf = lookup(own.get(), c->names[name_brisal_core]);
  if (!conf) {
    PyObject* fallback = c->parts[part_conf_fallback];
    if (!PyList_CheckExact(fallback) || PyList_GET_SIZE(fallback) != 2 || PyList_GET_ITEM(fallback, 0) != wrapped) {
      return false;
    }
    conf = PyList_GET_ITEM(fallback, 1);
  }
  if (conf == Py_None) return true;
  if (!PyDict_CheckExact(conf)) return false;
  PyObject* value = lookup(conf, c->names[name_url_reversal]);
  if (!value) return true;
  return PyUnicode_CheckExact(value) && PyUnicode_Compare(value, c->names[name_on]) == 0;
}

// settings.<name> (an exact str), or empty with no exception set. A setting LazySettings has read is in its
// instance dict, where its own __getattribute__ (identities: Django's, with no class attribute of the name)
// finds it and, for a str, returns it.
Ref setting(Core* c, Name name) {
  if (Py_TYPE(c->parts[part_settings]) == reinterpret_cast<PyTypeObject*>(c->parts[part_settings_type])) {
    PyObject* value = lookup(c->parts[part_settings_dict], c->names[name]);
    if (value && PyUnicode_CheckExact(value)) return Ref::borrow(value);
  }
  Ref value = Ref::steal(PyObject_GetAttr(c->parts[part_settings], c->names[name]));
  if (!value) PyErr_Clear();
  return value;
}

// The active language as _reversal.language() gives it (an exact str), or empty where the host must read it.
Ref language(Core* c) {
  PyObject* trans = lookup(c->parts[part_translation_dict], c->names[name_trans]);
  if (!trans) return Ref();
  Ref trans_dict = Ref::steal(PyObject_GenericGetDict(trans, nullptr));
  if (!trans_dict || !PyDict_CheckExact(trans_dict.get())) {
    PyErr_Clear();
    return Ref();
  }
  PyObject* real = lookup(trans_dict.get(), c->names[name_get_language]);
  Ref found;
  if (real == c->parts[part_real_get_language]) {
    Ref active = read_local(c, part_translation_local, Py_None);
    if (!active) return Ref();
    if (active.get() == Py_None) {
      found = setting(c, name_language_code);
    } else {
      // Django's translation, whose to_language() returns this attribute; any other is read by the host.
      PyTypeObject* type = Py_TYPE(active.get());
      if (reinterpret_cast<PyObject*>(type) != c->parts[part_translation_type] || !type->tp_dict ||
          lookup(type->tp_dict, c->names[name_to_language]) != c->parts[part_to_language]) {
        return Ref();
      }
      found = Ref::steal(PyObject_GetAttr(active.get(), c->names[name_to_language_attr]));
      if (!found) PyErr_Clear();
    }
  } else if (real == c->parts[part_null_get_language]) {
    found = setting(c, name_language_code);
  }
  if (found && !PyUnicode_CheckExact(found.get())) return Ref();
  return found;
}

// The key of the arguments as _reversal.native() memoises them: () where none, the values as a tuple, or
// the keyword items in order. Empty (no exception set) where an argument is one the memo leaves out.
Ref arguments_key(Core* c, PyObject* args, PyObject* kwargs) {
  const bool listed = args != Py_None && (PyTuple_CheckExact(args) || PyList_CheckExact(args));
  if ((args != Py_None && !listed) || (kwargs != Py_None && !PyDict_CheckExact(kwargs))) return Ref();
  const Py_ssize_t n_args = listed ? Py_SIZE(args) : 0;
  const Py_ssize_t n_kwargs = kwargs != Py_None ? PyDict_GET_SIZE(kwargs) : 0;
  if (n_args && n_kwargs) return Ref();
  bool uuid_seen = false;
  auto plain = [&](PyObject* value) {
    if (PyLong_CheckExact(value) || PyUnicode_CheckExact(value)) return true;
    if (reinterpret_cast<PyObject*>(Py_TYPE(value)) != c->parts[part_uuid_type]) return false;
    uuid_seen = true;
    return true;
  };
  Ref key;
  if (n_args) {
    key = PyTuple_CheckExact(args) ? Ref::borrow(args) : Ref::steal(PyList_AsTuple(args));
    if (!key) {
      PyErr_Clear();
      return Ref();
    }
    for (Py_ssize_t i = 0; i < n_args; ++i) {
      if (!plain(PyTuple_GET_ITEM(key.get(), i))) return Ref();
    }
  } else {
    key = Ref::steal(PyTuple_New(n_kwargs));
    if (!key) {
      PyErr_Clear();
      return Ref();
    }
    Py_ssize_t pos = 0, i = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &name, &value)) {
      if (!PyUnicode_CheckExact(name) || !plain(value)) return Ref();
      PyObject* item = PyTuple_Pack(2, name, value);
      if (!item) {
        PyErr_Clear();
        return Ref();
      }
      PyTuple_SET_ITEM(key.get(), i++, item);
    }
  }
  if (uuid_seen && !identities_hold(c, c->parts[part_uuid_identities])) return Ref();
  return key;
}

// True while the identities hold. A dict changes its version whenever it changes (CPython 3.10 to 3.13):
// where none of the dicts they read has changed since they last held, they still hold.
bool identities_seen(Core* c) {
  bool same = !c->seen->empty();
  for (const auto& [dict, version] : *c->seen) {
    const uint64_t now = compat::dict_version(dict);
    if (now == 0 || now != version) {
      same = false;
      break;
    }
  }
  if (same) return true;
  if (!identities_hold(c, c->parts[part_identities])) return false;
  c->seen->clear();
  PyObject* entries = c->parts[part_identities];
  for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(entries); i < n; ++i) {
    PyObject* dict = entry_dict(PyTuple_GET_ITEM(entries, i));
    bool known = false;
    for (const auto& seen : *c->seen) known = known || seen.first == dict;
    if (!known) c->seen->emplace_back(dict, compat::dict_version(dict));
  }
  return true;
}

// Whether the functions and methods reverse() reaches are Django's own (the host's _django_functions(),
// with the resolver's methods compared one by one instead of once per class guard generation).
bool django_functions(Core* c) {
  if (!identities_seen(c)) return false;
  PyObject* function = c->parts[part_get_resolver];
  return PyFunction_Check(function) && PyFunction_GET_CODE(function) == c->parts[part_get_resolver_code];
}

// Whether serve() found the call's URL (in `url`) or leaves the call to the host (no exception set then).
enum class Served { url, host };

Served serve(Core* c, PyObject* const* args, Py_ssize_t nargs, Ref& url) {
  PyObject* viewname = args[0];
  PyObject* urlconf = nargs > 1 ? args[1] : Py_None;
  PyObject* values = nargs > 2 ? args[2] : Py_None;
  PyObject* kwargs = nargs > 3 ? args[3] : Py_None;
  PyObject* current_app = nargs > 4 ? args[4] : Py_None;
  if ((nargs > 5 && args[5] != Py_None) || (nargs > 6 && args[6] != Py_None)) return Served::host;
  if (!mode_on(c)) return Served::host;
  if (!PyUnicode_CheckExact(viewname) && !Py_IS_TYPE(viewname, &PyFunction_Type)) return Served::host;
  if (!django_functions(c)) return Served::host;
  Ref arguments = arguments_key(c, values, kwargs);
  if (!arguments) return Served::host;
  if (current_app != Py_None && !PyUnicode_CheckExact(current_app)) return Served::host;
  Ref conf;
  if (urlconf == Py_None) {
    conf = read_local(c, part_urlconf_local, Py_None);
    if (!conf) return Served::host;
  } else {
    conf = Ref::borrow(urlconf);
  }
  if (conf.get() != Py_None && !PyUnicode_CheckExact(conf.get()) && !Py_IS_TYPE(conf.get(), &PyModule_Type)) {
    return Served::host;
  }
  if (conf.get() == Py_None) {  // the body of Django's get_resolver
    conf = setting(c, name_root_urlconf);
    if (!conf) return Served::host;
  }
  Ref resolver = Ref::steal(PyObject_CallOneArg(c->parts[part_get_cached_resolver], conf.get()));
  if (!resolver) {
    PyErr_Clear();
    return Served::host;
  }
  Ref prefix = read_local(c, part_prefix_local, c->names[name_slash]);
  if (!prefix || !PyUnicode_CheckExact(prefix.get())) return Served::host;
  Ref lang = language(c);
  if (!lang) return Served::host;
  if (reinterpret_cast<PyObject*>(Py_TYPE(resolver.get())) != c->parts[part_resolver_type]) return Served::host;
  Ref tables = Ref::steal(PyObject_GetAttr(resolver.get(), c->names[name_reverse_dict]));
  if (!tables || !PyDict_CheckExact(tables.get())) {
    PyErr_Clear();
    return Served::host;
  }
  PyObject* found = lookup(tables.get(), lang.get());
  if (!found) return Served::host;
  Ref table = Ref::borrow(found);
  Ref id = Ref::steal(PyLong_FromVoidPtr(table.get()));
  if (!id) {
    PyErr_Clear();
    return Served::host;
  }
  PyObject* entry = lookup(c->parts[part_memos], id.get());
  if (!entry || !PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) != 2) return Served::host;
  Ref memo = Ref::borrow(PyTuple_GET_ITEM(entry, 1));
  PyObject* alive = nullptr;
  const int state = compat::weakref_get_ref(PyTuple_GET_ITEM(entry, 0), &alive);
  Ref referent = Ref::steal(alive);
  if (state < 0) PyErr_Clear();
  if (state <= 0 || referent.get() != table.get() || !PyDict_CheckExact(memo.get())) return Served::host;
  Ref key = Ref::steal(PyTuple_Pack(4, viewname, prefix.get(), current_app, arguments.get()));
  if (!key) {
    PyErr_Clear();
    return Served::host;
  }
  PyObject* result = nullptr;
  const int hit = compat::dict_get_item_ref(memo.get(), key.get(), &result);
  url = Ref::steal(result);
  if (hit < 0) PyErr_Clear();
  return hit > 0 && PyUnicode_CheckExact(url.get()) ? Served::url : Served::host;
}

PyObject* core_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return tools::guard([&]() -> PyObject* {
    Core* c = as_core(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!kwnames && nargs >= 1 && nargs <= max_positional) {
      Ref url;
      switch (serve(c, args, nargs, url)) {
        case Served::url:
          ++c->hits;
          return url.release();
        case Served::host:
          break;
      }
    }
    return PyObject_Vectorcall(c->parts[part_fallback], args, nargsf, kwnames);
  });
}

PyObject* core_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return tools::guard([&]() -> PyObject* {
    if (PyTuple_GET_SIZE(args) != 0 || !kwargs) {
      PyErr_SetString(PyExc_TypeError, "ReverseCore() takes its parts as keyword arguments");
      return nullptr;
    }
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    Core* c = as_core(self.get());
    c->vectorcall = core_vectorcall;
    c->hits = 0;
    c->seen = new std::vector<std::pair<PyObject*, uint64_t>>();
    for (int i = 0; i < name_count; ++i) {
      c->names[i] = PyUnicode_InternFromString(name_texts[i]);
      if (!c->names[i]) return nullptr;
    }
    if (PyDict_GET_SIZE(kwargs) != part_count) {
      PyErr_Format(PyExc_TypeError, "ReverseCore() takes exactly %d parts", static_cast<int>(part_count));
      return nullptr;
    }
    for (int i = 0; i < part_count; ++i) {
      PyObject* part = PyDict_GetItemString(kwargs, part_names[i]);
      if (!part) {
        PyErr_Format(PyExc_TypeError, "ReverseCore() needs the part %s", part_names[i]);
        return nullptr;
      }
      c->parts[i] = Py_NewRef(part);
    }
    PyObject* const dicts[] = {c->parts[part_settings_dict], c->parts[part_translation_dict], c->parts[part_memos]};
    for (PyObject* dict : dicts) {
      if (!PyDict_Check(dict)) return tools::type_error(dict, "dict");
    }
    for (Part tuple : {part_identities, part_uuid_identities}) {
      PyObject* entries = c->parts[tuple];
      if (!PyTuple_CheckExact(entries)) return tools::type_error(entries, "tuple", part_names[tuple]);
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(entries); ++i) {
        PyObject* entry = PyTuple_GET_ITEM(entries, i);
        if (!PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) != 3 ||
            !(PyDict_Check(PyTuple_GET_ITEM(entry, 0)) || PyType_Check(PyTuple_GET_ITEM(entry, 0)))) {
          return tools::type_error(entry, "(dict or class, name, object) entry", part_names[tuple]);
        }
      }
    }
    for (Part local : {part_urlconf_local, part_prefix_local, part_translation_local}) {
      if (!valid_local(c->parts[local])) {
        return tools::type_error(c->parts[local], "(dict, name, Local, ContextVar, refresh) or None",
                                 part_names[local]);
      }
    }
    return self.release();
  });
}

int core_traverse(PyObject* self, visitproc visit, void* arg) {
  Core* c = as_core(self);
  for (PyObject* part : c->parts) Py_VISIT(part);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int core_clear(PyObject* self) {
  Core* c = as_core(self);
  for (PyObject*& part : c->parts) Py_CLEAR(part);
  for (PyObject*& name : c->names) Py_CLEAR(name);
  delete c->seen;
  c->seen = nullptr;
  return 0;
}

void core_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  core_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* core_hits(PyObject* self, PyObject*) { return PyLong_FromUnsignedLongLong(as_core(self)->hits); }

PyObject* core_reset_hits(PyObject* self, PyObject*) {
  as_core(self)->hits = 0;
  Py_RETURN_NONE;
}

PyMethodDef core_methods[] = {
    {"hits", core_hits, METH_NOARGS, "hits()\n--\n\nThe number of calls served from the memo."},
    {"reset_hits", core_reset_hits, METH_NOARGS, "reset_hits()\n--\n\nSets the number of calls served to 0."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef core_members[] = {
    {"__vectorcalloffset__", compat::member_py_ssize_t, offsetof(Core, vectorcall), compat::member_readonly, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

constexpr const char core_doc[] =
    "ReverseCore(**parts)\n--\n\n"
    "Called as django.urls.reverse(viewname, urlconf, args, kwargs, current_app, query, fragment): the\n"
    "memoised URL after the host's per-call checks, or what `fallback` returns for the same arguments.";

PyType_Slot core_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(core_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(core_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(core_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(core_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_methods, core_methods},
    {Py_tp_members, core_members},
    {Py_tp_doc, const_cast<char*>(core_doc)},
    {0, nullptr},
};

PyType_Spec core_spec = {
    "brisal_core._brisal_core.ReverseCore",
    static_cast<int>(sizeof(Core)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
    core_slots,
};

tools::OnceObject type_cell;

}  // namespace

PyTypeObject* reverse_core_type() {
  return reinterpret_cast<PyTypeObject*>(type_cell.get([] { return PyType_FromSpec(&core_spec); }));
}

}  // namespace urls
