// Walking any Python iterable with owned items.
#pragma once

#include <Python.h>

#include "tools/ref.hpp"

namespace tools {

// Calls `visit(Ref item)` for each item of `iterable` in order; `visit` returns false (with an
// exception set) to stop. Returns false when iteration could not start, an iterator step raised, or
// `visit` failed.
template <class Visit>
[[nodiscard]] bool for_each_item(PyObject* iterable, Visit&& visit) {
  Ref iterator = Ref::steal(PyObject_GetIter(iterable));
  if (!iterator) return false;
  for (;;) {
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    if (!item) return !PyErr_Occurred();
    if (!visit(std::move(item))) return false;
  }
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
