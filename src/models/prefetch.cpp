// fill_prefetched: the many-related prefetch's per-instance loop for the instances after the host's
// template has been checked (see the host's _prefetch module), each query set made from the template.
//
// For each instance from `start` on (up to `end`, when given), with its related objects `vals`:
//     key = obj.__dict__.get(pk_attname)          # the host checked the class reads it from there
//     if key is None, or "" for a reverse foreign key, or the instance's _prefetched_objects_cache is not
//     a dict or has cache_name already, or its _state is not of state_class, or (a reverse foreign key,
//     whose manager looks up the connection of the instance's database) its _state.db is not db:
//         fallback(obj, vals)                     # Django's own loop body
//     else:
//         qs = object.__new__(qs_class)
//         for name, kind, value in items:         # the attributes of the template, in its order
//             setattr(qs, name, <value for obj>)
//         obj._prefetched_objects_cache[cache_name] = qs
//
// The value of each kind for one instance:
//   CONSTANT       value (an immutable shared by every query set, as Django's are)
//   HINTS          {"instance": obj}
//   FILTER         (False, (), {name: key for name in filter_names}) for a many-to-many relation,
//                  (False, (), {field_name: obj}) for a reverse foreign key
//   KNOWN          {} for a many-to-many relation, {field: {key: obj}} for a reverse foreign key
//   FETCH_MODE     obj._state.fetch_mode
//   QUERY          query_maker()
//   RESULT_CACHE   vals
//   PREFETCH_DONE  True
#include "models/prefetch.hpp"

#include "tools/compat.hpp"
#include "tools/errors.hpp"
#include "tools/ref.hpp"
#include "tools/runtime.hpp"

namespace models {

namespace {

using tools::Ref;

enum Kind : long {
  kConstant = 0,
  kHints = 1,
  kFilter = 2,
  kKnown = 3,
  kFetchMode = 4,
  kQuery = 5,
  kResultCache = 6,
  kPrefetchDone = 7,
};

struct Plan {
  PyObject* qs_class;
  PyObject* items;
  PyObject* pk_attname;
  PyObject* cache_name;
  PyObject* filter_names;  // tuple of str (many-to-many), or None
  PyObject* field;         // the reverse foreign key's field, or None
  PyObject* field_name;
  PyObject* query_maker;
  PyObject* state_class;  // the type every templated instance's _state is of
  PyObject* db;           // a reverse foreign key's: the _state.db (None or a str) of the first instances
};

PyObject* value_of(const Plan& plan, const tools::Names& names, long kind, PyObject* value, PyObject* obj,
                   PyObject* key, PyObject* vals) {
  switch (kind) {
    case kConstant:
      return Py_NewRef(value);
    case kHints: {
      Ref hints = Ref::steal(PyDict_New());
      if (!hints || PyDict_SetItem(hints.get(), names.instance, obj) < 0) return nullptr;
      return hints.release();
    }
    case kFilter: {
      Ref filters = Ref::steal(PyDict_New());
      if (!filters) return nullptr;
      if (plan.field == Py_None) {
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(plan.filter_names); i < n; ++i) {
          if (PyDict_SetItem(filters.get(), PyTuple_GET_ITEM(plan.filter_names, i), key) < 0) return nullptr;
        }
      } else if (PyDict_SetItem(filters.get(), plan.field_name, obj) < 0) {
        return nullptr;
      }
      Ref args = Ref::steal(PyTuple_New(0));
      if (!args) return nullptr;
      return PyTuple_Pack(3, Py_False, args.get(), filters.get());
    }
    case kKnown: {
      Ref known = Ref::steal(PyDict_New());
      if (!known) return nullptr;
      if (plan.field != Py_None) {
        Ref by_key = Ref::steal(PyDict_New());
        if (!by_key || PyDict_SetItem(by_key.get(), key, obj) < 0 ||
            PyDict_SetItem(known.get(), plan.field, by_key.get()) < 0) {
          return nullptr;
        }
      }
      return known.release();
    }
    case kFetchMode: {
      Ref state = Ref::steal(PyObject_GetAttr(obj, names.state));
      if (!state) return nullptr;
      return PyObject_GetAttr(state.get(), names.fetch_mode);
    }
    case kQuery:
      return PyObject_CallNoArgs(plan.query_maker);
    case kResultCache:
      return Py_NewRef(vals);
    case kPrefetchDone:
    default:  // read_plan() let no other kind through
      return Py_NewRef(Py_True);
  }
}

// True when `db` is the plan's database alias: the same object, or exact strs of equal text (no code of
// a str subclass runs).
bool same_db(PyObject* db, PyObject* planned) {
  if (db == planned) return true;
  return PyUnicode_CheckExact(db) && PyUnicode_CheckExact(planned) && PyUnicode_Compare(db, planned) == 0;
}

// The instance's key when its query set may come from the template (a new reference), Py_None when
// Django's loop body must make it, nullptr with an exception set.
PyObject* templated_key(const Plan& plan, const tools::Names& names, PyObject* obj) {
  Ref dict = Ref::steal(PyObject_GenericGetDict(obj, nullptr));
  if (!dict) return nullptr;
  PyObject* found = nullptr;
  if (compat::dict_get_item_ref(dict.get(), plan.pk_attname, &found) < 0) return nullptr;
  Ref key = Ref::steal(found);
  if (!key || key.get() == Py_None) return Py_NewRef(Py_None);
  if (plan.field != Py_None && PyUnicode_Check(key.get()) && PyUnicode_GET_LENGTH(key.get()) == 0) {
    return Py_NewRef(Py_None);
  }
  PyObject* cache = nullptr;
  if (compat::get_optional_attr(obj, names.prefetched_objects_cache, &cache) < 0) return nullptr;
  Ref held = Ref::steal(cache);
  if (!cache || !PyDict_CheckExact(cache)) return Py_NewRef(Py_None);
  const int has = PyDict_Contains(cache, plan.cache_name);
  if (has != 0) return has < 0 ? nullptr : Py_NewRef(Py_None);
  PyObject* state = nullptr;
  if (compat::get_optional_attr(obj, names.state, &state) < 0) return nullptr;
  Ref state_held = Ref::steal(state);
  if (!state || Py_TYPE(state) != reinterpret_cast<PyTypeObject*>(plan.state_class)) return Py_NewRef(Py_None);
  if (plan.field != Py_None) {
    Ref db = Ref::steal(PyObject_GetAttr(state, names.db));
    if (!db) return nullptr;
    if (!same_db(db.get(), plan.db)) return Py_NewRef(Py_None);
  }
  return key.release();
}

PyObject* made(const Plan& plan, const tools::Names& names, PyObject* obj, PyObject* key, PyObject* vals) {
  auto* type = reinterpret_cast<PyTypeObject*>(plan.qs_class);
  Ref empty = Ref::steal(PyTuple_New(0));
  if (!empty) return nullptr;
  Ref qs = Ref::steal(PyBaseObject_Type.tp_new(type, empty.get(), nullptr));
  if (!qs) return nullptr;
  for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(plan.items); i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(plan.items, i);
    const long kind = PyLong_AsLong(PyTuple_GET_ITEM(item, 1));  // read_plan() checked it
    Ref value = Ref::steal(value_of(plan, names, kind, PyTuple_GET_ITEM(item, 2), obj, key, vals));
    if (!value || PyObject_GenericSetAttr(qs.get(), PyTuple_GET_ITEM(item, 0), value.get()) < 0) return nullptr;
  }
  return qs.release();
}

bool read_plan(PyObject* given, Plan& plan) {
  if (!PyTuple_Check(given) || PyTuple_GET_SIZE(given) != 10) {
    tools::raise(PyExc_TypeError,
                 "plan is (qs_class, items, pk_attname, cache_name, filter_names, field, field_name, query_maker, "
                 "state_class, db)");
    return false;
  }
  PyObject** slots[] = {&plan.qs_class, &plan.items,      &plan.pk_attname,  &plan.cache_name,  &plan.filter_names,
                        &plan.field,    &plan.field_name, &plan.query_maker, &plan.state_class, &plan.db};
  for (Py_ssize_t i = 0; i < 10; ++i) *slots[i] = PyTuple_GET_ITEM(given, i);
  if (!PyType_Check(plan.qs_class)) return tools::type_error(plan.qs_class, "type", "qs_class");
  if (!PyType_Check(plan.state_class)) return tools::type_error(plan.state_class, "type", "state_class");
  if (plan.field == Py_None && !PyTuple_Check(plan.filter_names)) {
    return tools::type_error(plan.filter_names, "tuple", "filter_names");
  }
  if (!PyTuple_Check(plan.items)) return tools::type_error(plan.items, "tuple", "items");
  for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(plan.items); i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(plan.items, i);
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 3 || !PyUnicode_Check(PyTuple_GET_ITEM(item, 0)) ||
        !PyLong_Check(PyTuple_GET_ITEM(item, 1))) {
      return tools::raise(PyExc_TypeError, "each template item is (name, kind, value)");
    }
    int overflow = 0;
    const long kind = PyLong_AsLongAndOverflow(PyTuple_GET_ITEM(item, 1), &overflow);
    if (overflow || kind < kConstant || kind > kPrefetchDone) {
      return tools::raise(PyExc_ValueError, "unknown template item kind");
    }
  }
  return true;
}

}  // namespace

PyObject* fill_prefetched(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return tools::guard([&]() -> PyObject* {
    if (nargs != 5 && nargs != 6) {
      return tools::raise(PyExc_TypeError, "fill_prefetched(instances, lists, start, plan, fallback[, end])");
    }
    PyObject* instances = args[0];
    PyObject* lists = args[1];
    if (!PyList_Check(instances)) return tools::type_error(instances, "list", "instances");
    if (!PyList_Check(lists) || PyList_GET_SIZE(lists) != PyList_GET_SIZE(instances)) {
      return tools::raise(PyExc_TypeError, "lists is a list of one list per instance");
    }
    const Py_ssize_t start = PyLong_AsSsize_t(args[2]);
    if (start == -1 && PyErr_Occurred()) return nullptr;
    Py_ssize_t end = PY_SSIZE_T_MAX;
    if (nargs == 6 && args[5] != Py_None) {
      end = PyLong_AsSsize_t(args[5]);
      if (end == -1 && PyErr_Occurred()) return nullptr;
    }
    Plan plan{};
    if (!read_plan(args[3], plan)) return nullptr;
    const tools::Names* names = tools::names();
    if (!names) return nullptr;
    Ref keep_plan = Ref::borrow(args[3]);
    Ref keep_instances = Ref::borrow(instances);
    Ref keep_lists = Ref::borrow(lists);
    for (Py_ssize_t i = start < 0 ? 0 : start; i < end && i < PyList_GET_SIZE(instances); ++i) {
      if (i >= PyList_GET_SIZE(lists)) return tools::raise(PyExc_RuntimeError, "the lists changed size");
      Ref obj = Ref::borrow(PyList_GET_ITEM(instances, i));
      Ref vals = Ref::borrow(PyList_GET_ITEM(lists, i));
      Ref key = Ref::steal(templated_key(plan, *names, obj.get()));
      if (!key) return nullptr;
      if (key.get() == Py_None) {
        PyObject* call_args[2] = {obj.get(), vals.get()};
        Ref done = Ref::steal(PyObject_Vectorcall(args[4], call_args, 2, nullptr));
        if (!done) return nullptr;
        continue;
      }
      Ref qs = Ref::steal(made(plan, *names, obj.get(), key.get(), vals.get()));
      if (!qs) return nullptr;
      Ref cache = Ref::steal(PyObject_GetAttr(obj.get(), names->prefetched_objects_cache));
      if (!cache || PyObject_SetItem(cache.get(), plan.cache_name, qs.get()) < 0) return nullptr;
    }
    Py_RETURN_NONE;
  });
}

}  // namespace models
