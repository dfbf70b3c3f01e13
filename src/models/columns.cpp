// column_rows(rows, plan, row_class) makes, for each row of `rows` (a list of the lists or tuples a query's
// compiler gives), an object of `row_class` whose __dict__ holds what the plan reads of the row:
//
//     plan = (start, names, pk_at, alias_pk, related), related = ((name, subplan), ...)
//     def make(plan, row):
//         values = {name: row[start + i] for i, name in enumerate(names)}
//         if alias_pk:
//             values["pk"] = row[pk_at]
//         for name, sub in related:                 # a relation's model, from its own columns
//             values[name] = None if row[sub.pk_at] is None else make(sub, row)
//         obj = object.__new__(row_class)
//         obj.__dict__ = values
//         return obj
//
// The plan is read once; a row shorter than the plan's largest index is an IndexError. `row_class` is a
// plain class (object's own construction) whose instances have a __dict__.
#include "models/columns.hpp"

#include <vector>

#include "tools/errors.hpp"
#include "tools/ref.hpp"
#include "tools/runtime.hpp"

namespace models {

namespace {

using tools::Ref;

constexpr int kMaxDepth = 64;  // select_related trees are a few levels deep

struct Plan {
  Py_ssize_t start = 0;
  PyObject* names = nullptr;  // tuple of str, borrowed from the caller's plan
  Py_ssize_t pk_at = 0;
  bool alias_pk = false;
  std::vector<std::pair<PyObject*, Plan>> related;  // (name borrowed, plan)
};

bool read_index(PyObject* value, const char* what, Py_ssize_t& out) {
  if (!PyLong_Check(value)) return tools::type_error(value, "int", what);
  out = PyLong_AsSsize_t(value);
  if (out == -1 && PyErr_Occurred()) return false;
  if (out < 0) return tools::raise_format(PyExc_ValueError, "column_rows(): %s must not be negative", what);
  return true;
}

bool read_plan(PyObject* given, Plan& plan, Py_ssize_t& largest, int depth) {
  if (depth > kMaxDepth) return tools::raise(PyExc_ValueError, "column_rows(): the plan nests too deep");
  if (!PyTuple_Check(given) || PyTuple_GET_SIZE(given) != 5) {
    return tools::raise(PyExc_TypeError, "column_rows(): a plan is (start, names, pk_at, alias_pk, related)");
  }
  if (!read_index(PyTuple_GET_ITEM(given, 0), "start", plan.start)) return false;
  plan.names = PyTuple_GET_ITEM(given, 1);
  if (!PyTuple_Check(plan.names)) return tools::type_error(plan.names, "tuple", "names");
  const Py_ssize_t count = PyTuple_GET_SIZE(plan.names);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* name = PyTuple_GET_ITEM(plan.names, i);
    if (!PyUnicode_CheckExact(name)) return tools::type_error(name, "str", "names");
  }
  if (count > 0 && plan.start + count - 1 > largest) largest = plan.start + count - 1;
  if (!read_index(PyTuple_GET_ITEM(given, 2), "pk_at", plan.pk_at)) return false;
  if (plan.pk_at > largest) largest = plan.pk_at;
  PyObject* alias = PyTuple_GET_ITEM(given, 3);
  if (!PyBool_Check(alias)) return tools::type_error(alias, "bool", "alias_pk");
  plan.alias_pk = alias == Py_True;
  PyObject* related = PyTuple_GET_ITEM(given, 4);
  if (!PyTuple_Check(related)) return tools::type_error(related, "tuple", "related");
  for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(related); i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(related, i);
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2 || !PyUnicode_CheckExact(PyTuple_GET_ITEM(item, 0))) {
      return tools::raise(PyExc_TypeError, "column_rows(): a related item is (name, plan)");
    }
    Plan sub;
    if (!read_plan(PyTuple_GET_ITEM(item, 1), sub, largest, depth + 1)) return false;
    plan.related.emplace_back(PyTuple_GET_ITEM(item, 0), std::move(sub));
  }
  return true;
}

struct Maker {
  PyTypeObject* row_class;
  PyObject* empty;  // ()
  const tools::Names& names;

  Ref make(const Plan& plan, PyObject* const* row) const {
    Ref values = Ref::steal(PyDict_New());
    if (!values) return Ref();
    const Py_ssize_t count = PyTuple_GET_SIZE(plan.names);
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (PyDict_SetItem(values.get(), PyTuple_GET_ITEM(plan.names, i), row[plan.start + i]) < 0) return Ref();
    }
    if (plan.alias_pk && PyDict_SetItem(values.get(), names.pk, row[plan.pk_at]) < 0) return Ref();
    for (const auto& [name, sub] : plan.related) {
      if (row[sub.pk_at] == Py_None) {
        if (PyDict_SetItem(values.get(), name, Py_None) < 0) return Ref();
        continue;
      }
      Ref nested = make(sub, row);
      if (!nested || PyDict_SetItem(values.get(), name, nested.get()) < 0) return Ref();
    }
    Ref obj = Ref::steal(PyBaseObject_Type.tp_new(row_class, empty, nullptr));
    if (!obj || PyObject_SetAttr(obj.get(), names.dunder_dict, values.get()) < 0) return Ref();
    return obj;
  }
};

}  // namespace

PyObject* column_rows(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs) {
  return tools::guard([&]() -> PyObject* {
    if (nargs != 3) return tools::raise(PyExc_TypeError, "column_rows() takes 3 arguments (rows, plan, row_class)");
    PyObject* rows = args[0];
    if (!PyList_Check(rows)) return tools::type_error(rows, "list", "rows");
    PyObject* cls = args[2];
    if (!PyType_Check(cls)) return tools::type_error(cls, "type", "row_class");
    auto* row_class = reinterpret_cast<PyTypeObject*>(cls);
    if (row_class->tp_new != PyBaseObject_Type.tp_new || row_class->tp_base != &PyBaseObject_Type ||
        row_class->tp_setattro != PyObject_GenericSetAttr) {
      return tools::raise(PyExc_TypeError, "column_rows(): row_class must be a plain class deriving from object");
    }
    Plan plan;
    Py_ssize_t largest = 0;
    if (!read_plan(args[1], plan, largest, 0)) return nullptr;
    const tools::Names* names = tools::names();
    Ref empty = Ref::steal(PyTuple_New(0));
    if (!names || !empty) return nullptr;
    const Maker maker{row_class, empty.get(), *names};
    // No Python code runs while the rows are read (exact str keys, object's own construction and
    // attribute setting), so neither the list nor a row can change under the loop.
    const Py_ssize_t n = PyList_GET_SIZE(rows);
    Ref out = Ref::steal(PyList_New(n));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* row = PyList_GET_ITEM(rows, i);
      if (!PyList_CheckExact(row) && !PyTuple_CheckExact(row)) return tools::type_error(row, "list or tuple", "rows");
      const Py_ssize_t size = PySequence_Fast_GET_SIZE(row);
      if (largest >= size) {
        return tools::raise_format(PyExc_IndexError, "column_rows(): row %zd has %zd values; the plan reads %zd", i,
                                   size, largest + 1);
      }
      Ref made = maker.make(plan, PySequence_Fast_ITEMS(row));
      if (!made) return nullptr;
      PyList_SET_ITEM(out.get(), i, made.release());
    }
    return out.release();
  });
}

}  // namespace models
