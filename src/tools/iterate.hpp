// Walking any Python iterable with owned items.
#pragma once

#include <Python.h>

#include "tools/ref.hpp"

namespace tools {

// Calls `visit(Ref item)` for each item of `iterable` in order; `visit` returns false (with an
// exception set) to stop. Returns false when iteration could not start, an iterator step raised, or
// `visit` failed.
//
// An exact list is walked by index, re-reading its length before each item, which is what its iterator
// does; no iterator object is made.
template <class Visit>
[[nodiscard]] bool for_each_item(PyObject* iterable, Visit&& visit) {
  if (PyList_CheckExact(iterable)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(iterable); ++i) {
      if (!visit(Ref::borrow(PyList_GET_ITEM(iterable, i)))) return false;
    }
    return true;
  }
  Ref iterator = Ref::steal(PyObject_GetIter(iterable));
  if (!iterator) return false;
  for (;;) {
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    if (!item) return !PyErr_Occurred();
    if (!visit(std::move(item))) return false;
  }
}

// Calls `visit(PyObject* item)` for each element of `list` (a list or subclass) in order, holding a
// reference to the element for the call; `visit` returns false (exception set) to stop. Visiting may
// run Python code that changes the list, so the bound is re-read before each element: the smaller of
// the length at the start and the current length. A shrinking list is never read past its end and
// elements appended meanwhile are not visited.
template <class Visit>
[[nodiscard]] bool for_each_list_item(PyObject* list, Visit&& visit) {
  const Py_ssize_t start_len = PyList_GET_SIZE(list);
  for (Py_ssize_t i = 0; i < start_len && i < PyList_GET_SIZE(list); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
    if (!visit(item.get())) return false;
  }
  return true;
}

// A new list holding `convert(Ref item)` (a Ref, empty on failure) for each item of `iterable`.
template <class Convert>
Ref map_to_list(PyObject* iterable, Convert&& convert) {
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return Ref();
  bool ok = for_each_item(iterable, [&](Ref item) {
    Ref converted = convert(std::move(item));
    return converted && PyList_Append(out.get(), converted.get()) == 0;
  });
  return ok ? std::move(out) : Ref();
}

}  // namespace tools
