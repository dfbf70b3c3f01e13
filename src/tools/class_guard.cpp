// ClassGuard: tells, in one cheap call, whether any of a fixed set of classes has had an attribute set or
// deleted since it last looked. The host keeps one over the library classes whose methods the native plans
// stand for, so that a method a program replaces (before or after a class is first used) is seen at the
// next call.
//
// The fast path compares the version of each class's own __dict__ with the one recorded (CPython 3.10 to
// 3.13 give a dict a new version whenever it changes), or where there is none, the class's type version tag
// (a new one, or none, whenever an attribute of the class or of a base is set or deleted). A new version is
// not yet a change that matters (a counter attribute may have moved, or a base's), so the class's own
// __dict__ is then compared entry by entry with the one recorded: the same keys, in the same order, with the
// same objects, except for the names the guard ignores. Only a difference there counts as a change: the
// generation is increased, everything is recorded anew and `on_change()` is called.
#include "tools/class_guard.hpp"

#include <vector>

#include "tools/compat.hpp"
#include "tools/errors.hpp"
#include "tools/once.hpp"
#include "tools/ref.hpp"

namespace tools {

namespace {

struct Watched {
  Ref type;                                  // the class (a library class: kept for the guard's life)
  unsigned int tag = 0;                      // its version tag when recorded; 0: none to compare
  uint64_t dict_version = 0;                 // its __dict__'s version when recorded; 0: none
  std::vector<std::pair<Ref, Ref>> entries;  // its __dict__ as recorded (value empty for ignored names)
};

struct Guard {
  PyObject_HEAD std::vector<Watched>* watched;
  PyObject* ignored;    // frozenset of str
  PyObject* on_change;  // callable
  unsigned long long generation;
};

Guard* as_guard(PyObject* self) { return reinterpret_cast<Guard*>(self); }

// Gives the class a version tag if it has none (so that the next change is seen on the fast path) and
// returns it, or 0 where CPython gives it none (too many changes): the class is then compared slowly.
unsigned int assign_tag(PyTypeObject* type) {
  return compat::type_assign_version_tag(type) ? compat::type_version_tag(type) : 0;
}

[[nodiscard]] bool record(Guard* guard, Watched& w) {
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(w.type.get());
  w.entries.clear();
  PyObject* dict = type->tp_dict;
  if (dict == nullptr || !PyDict_Check(dict)) return raise(PyExc_TypeError, "ClassGuard: a class has no __dict__");
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    const int ignored = PySet_Contains(guard->ignored, key);
    if (ignored < 0) return false;
    w.entries.emplace_back(Ref::borrow(key), ignored ? Ref() : Ref::borrow(value));
  }
  w.tag = assign_tag(type);
  w.dict_version = compat::dict_version(dict);
  return true;
}

// True while the class's __dict__ holds what was recorded (ignored names aside).
bool same_dict(const Watched& w) {
  PyObject* dict = reinterpret_cast<PyTypeObject*>(w.type.get())->tp_dict;
  if (dict == nullptr || PyDict_GET_SIZE(dict) != static_cast<Py_ssize_t>(w.entries.size())) return false;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  for (const auto& [k, v] : w.entries) {
    if (!PyDict_Next(dict, &pos, &key, &value) || key != k.get()) return false;
    if (v && value != v.get()) return false;
  }
  return true;
}

// The current generation: the same while no watched class changed, one more after each change.
PyObject* guard_generation(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    Guard* g = as_guard(self);
    bool changed = false;
    for (Watched& w : *g->watched) {
      PyTypeObject* type = reinterpret_cast<PyTypeObject*>(w.type.get());
      if (w.dict_version != 0) {
        // The class's own __dict__ has a version: a change of a base leaves it as it is.
        const uint64_t version = compat::dict_version(type->tp_dict);
        if (version == w.dict_version) continue;
        if (same_dict(w)) {
          w.dict_version = version;
          continue;
        }
      } else {
        if (w.tag != 0 && compat::type_version_tag(type) == w.tag) continue;
        if (same_dict(w)) {
          w.tag = assign_tag(type);
          continue;
        }
      }
      changed = true;
      break;
    }
    if (changed) {
      for (Watched& w : *g->watched) {
        if (!record(g, w)) return nullptr;
      }
      ++g->generation;
      Ref result = Ref::steal(PyObject_CallNoArgs(g->on_change));
      if (!result) return nullptr;
    }
    return PyLong_FromUnsignedLongLong(g->generation);
  });
}

PyObject* guard_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* keywords[] = {"classes", "ignored", "on_change", nullptr};
    PyObject* classes = nullptr;
    PyObject* ignored = nullptr;
    PyObject* on_change = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!$OO:ClassGuard", const_cast<char**>(keywords), &PyTuple_Type,
                                     &classes, &ignored, &on_change)) {
      return nullptr;
    }
    if (!PyCallable_Check(on_change)) return type_error(on_change, "callable", "on_change");
    Ref ignored_set = Ref::steal(PyFrozenSet_New(ignored));
    if (!ignored_set) return nullptr;
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    Guard* g = as_guard(self.get());
    g->watched = new std::vector<Watched>();
    g->ignored = ignored_set.release();
    g->on_change = Py_NewRef(on_change);
    g->generation = 0;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(classes); i < n; ++i) {
      PyObject* cls = PyTuple_GET_ITEM(classes, i);
      if (!PyType_Check(cls)) return type_error(cls, "type", "classes");
      g->watched->emplace_back();
      g->watched->back().type = Ref::borrow(cls);
      if (!record(g, g->watched->back())) return nullptr;
    }
    return self.release();
  });
}

int guard_traverse(PyObject* self, visitproc visit, void* arg) {
  Guard* g = as_guard(self);
  Py_VISIT(g->ignored);
  Py_VISIT(g->on_change);
  if (g->watched != nullptr) {
    for (const Watched& w : *g->watched) {
      Py_VISIT(w.type.get());
      for (const auto& [k, v] : w.entries) {
        Py_VISIT(k.get());
        Py_VISIT(v.get());
      }
    }
  }
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int guard_clear(PyObject* self) {
  Guard* g = as_guard(self);
  Py_CLEAR(g->ignored);
  Py_CLEAR(g->on_change);
  delete g->watched;
  g->watched = nullptr;
  return 0;
}

void guard_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  guard_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef guard_methods[] = {
    {"generation", guard_generation, METH_NOARGS,
     "generation()\n--\n\n"
     "The number of changes seen so far. A change is an attribute of a watched class set, replaced or\n"
     "deleted (other than the ignored names); `on_change()` is called once for each change seen."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char guard_doc[] =
    "ClassGuard(classes, *, ignored, on_change)\n--\n\n"
    "Watches the __dict__ of each class in `classes` (a tuple; the guard keeps them alive).";

PyType_Slot guard_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(guard_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(guard_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(guard_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(guard_clear)},
    {Py_tp_methods, guard_methods},
    {Py_tp_doc, const_cast<char*>(guard_doc)},
    {0, nullptr},
};

PyType_Spec guard_spec = {
    "brisal_core._brisal_core.ClassGuard",
    static_cast<int>(sizeof(Guard)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    guard_slots,
};

OnceObject type_cell;

}  // namespace

PyTypeObject* class_guard_type() {
  return reinterpret_cast<PyTypeObject*>(type_cell.get([] { return PyType_FromSpec(&guard_spec); }));
}

}  // namespace tools
