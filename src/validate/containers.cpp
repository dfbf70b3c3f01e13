// Val::validate for the kinds that hold other values: lists and dicts of a child plan, nested
// serializers, and lists of nested serializers. A decline of any part declines the whole value.
#include <utility>
#include <vector>

#include "nested/loops.hpp"
#include "tools/errors.hpp"
#include "tools/iterate.hpp"
#include "validate/kinds.hpp"

namespace validate::kinds {
namespace {

using tools::Ref;

// Runs the nested serializer's loop on one dict: accepted when it reported no errors, else its errors.
Outcome nested_dict(PyObject* serializer, PyObject* data, PyObject* current_tz) {
  // Nested serializers recurse through native code; count the levels as Python calls do.
  tools::RecursionGuard depth(" while validating a nested serializer");
  if (!depth.ok()) return Outcome::error();
  Ref validated;
  Ref errors;
  if (!nested::validate(serializer, data, current_tz, validated, errors)) {
    return Outcome::error();
  }
  if (errors) return Outcome::error_detail(std::move(errors));
  return Outcome::accept(std::move(validated));
}

// Validates every item of an exact list within the count bounds into a new list: `item(PyObject*)`
// gives each item's outcome, and the first outcome that is not an acceptance is the list's. Item plans
// may run Python code (nested serializers, hooks) that changes the list, so its length is re-read at
// every step.
template <class Item>
Outcome validate_items(PyObject* value, bool allow_empty, const std::optional<uint64_t>& max_length,
                       const std::optional<uint64_t>& min_length, Item&& item) {
  if (!PyList_CheckExact(value)) return Outcome::decline();
  if (!count_allowed(PyList_GET_SIZE(value), allow_empty, max_length, min_length)) return Outcome::decline();
  Ref result = Ref::steal(PyList_New(0));
  if (!result) return Outcome::error();
  Outcome stopped = Outcome::decline();
  bool complete = tools::for_each_list_item(value, [&](PyObject* element) {
    Outcome converted = item(element);
    if (!converted.accepted()) {
      // An item's failure is the list's to report, in its own nesting: DRF's field does that.
      stopped = converted.is_error() ? Outcome::error() : Outcome::decline();
      return false;
    }
    Ref taken = converted.take();
    if (PyList_Append(result.get(), taken.get()) == 0) return true;
    stopped = Outcome::error();
    return false;
  });
  if (complete) return Outcome::accept(std::move(result));
  return stopped;
}

}  // namespace

bool count_allowed(Py_ssize_t n, bool allow_empty, const std::optional<uint64_t>& max_length,
                   const std::optional<uint64_t>& min_length) noexcept {
  auto count = static_cast<uint64_t>(n);
  if (count == 0 && !allow_empty) return false;
  if (max_length && count > *max_length) return false;
  if (min_length && count < *min_length) return false;
  return true;
}

Outcome list_item(const ListSpec& spec, PyObject* element, PyObject* current_tz) {
  if (element == Py_None) {
    return spec.child_allow_null ? Outcome::accept_borrowed(element) : Outcome::reject(ErrorKey::Null);
  }
  return spec.child->validate(element, current_tz);
}

Outcome validate_list(const ListSpec& spec, PyObject* value, PyObject* current_tz) {
  return validate_items(value, spec.allow_empty, spec.max_length, spec.min_length,
                        [&](PyObject* element) { return list_item(spec, element, current_tz); });
}

// DictField: an exact dict whose keys are all exact str (DRF's str(key) is then the key itself) into a
// new dict of the child's values, in the same order. Item plans may run Python code that changes the
// dict: a changed size declines, as DRF's own loop would raise.
Outcome validate_dict(const ListSpec& spec, PyObject* value, PyObject* current_tz) {
  if (!PyDict_CheckExact(value)) return Outcome::decline();
  Py_ssize_t size = PyDict_GET_SIZE(value);
  if (size == 0 && !spec.allow_empty) return Outcome::decline();
  Ref result = Ref::steal(PyDict_New());
  if (!result) return Outcome::error();
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  while (PyDict_Next(value, &pos, &key, &item)) {
    if (!PyUnicode_CheckExact(key)) return Outcome::decline();
    Ref held_key = Ref::borrow(key);
    Ref held_item = Ref::borrow(item);
    Outcome converted = item == Py_None ? (spec.child_allow_null ? Outcome::accept_borrowed(item) : Outcome::decline())
                                        : spec.child->validate(held_item.get(), current_tz);
    if (!converted.accepted()) return converted.is_error() ? Outcome::error() : Outcome::decline();
    if (PyDict_GET_SIZE(value) != size) return Outcome::decline();
    Ref taken = converted.take();
    if (PyDict_SetItem(result.get(), held_key.get(), taken.get()) < 0) return Outcome::error();
  }
  return Outcome::accept(std::move(result));
}

Outcome validate_nested(const NestedSpec& spec, PyObject* value, PyObject* current_tz) {
  if (!PyDict_CheckExact(value)) return Outcome::decline();
  return nested_dict(spec.serializer.get(), value, current_tz);
}

Outcome validate_nested_many(const NestedSpec& spec, PyObject* value, PyObject* current_tz) {
  auto item = [&](PyObject* element) {
    if (!PyDict_CheckExact(element)) return Outcome::decline();
    return nested_dict(spec.serializer.get(), element, current_tz);
  };
  if (spec.item_errors == NestedSpec::ItemErrors::Python) {
    return validate_items(value, spec.allow_empty, spec.max_length, spec.min_length, item);
  }
  // As DRF's ListSerializer.to_internal_value: every item is validated, each failing one's errors kept
  // by its index. The item plans run no Python code (the host makes them so), so the list stays as it is.
  if (!PyList_CheckExact(value)) return Outcome::decline();
  if (!count_allowed(PyList_GET_SIZE(value), spec.allow_empty, spec.max_length, spec.min_length)) {
    return Outcome::decline();
  }
  Ref result = Ref::steal(PyList_New(0));
  if (!result) return Outcome::error();
  std::vector<std::pair<Py_ssize_t, Ref>> failed;
  Outcome stopped = Outcome::decline();
  Py_ssize_t index = 0;
  const bool complete = tools::for_each_list_item(value, [&](PyObject* element) {
    Outcome converted = item(element);
    if (converted.kind() == Outcome::Kind::ErrorDetail) {
      failed.emplace_back(index++, converted.take());
      return true;
    }
    if (!converted.accepted()) {
      stopped = converted.is_error() ? Outcome::error() : Outcome::decline();
      return false;
    }
    ++index;
    Ref taken = converted.take();
    if (PyList_Append(result.get(), taken.get()) == 0) return true;
    stopped = Outcome::error();
    return false;
  });
  if (!complete) return stopped;
  if (failed.empty()) return Outcome::accept(std::move(result));
  if (spec.item_errors == NestedSpec::ItemErrors::Dict) {
    Ref errors = Ref::steal(PyDict_New());
    if (!errors) return Outcome::error();
    for (auto& [at, detail] : failed) {
      Ref key = Ref::steal(PyLong_FromSsize_t(at));
      if (!key || PyDict_SetItem(errors.get(), key.get(), detail.get()) < 0) return Outcome::error();
    }
    return Outcome::error_detail(std::move(errors));
  }
  Ref errors = Ref::steal(PyList_New(index));
  if (!errors) return Outcome::error();
  size_t next = 0;
  for (Py_ssize_t i = 0; i < index; ++i) {
    Ref detail;
    if (next < failed.size() && failed[next].first == i) {
      detail = std::move(failed[next++].second);
    } else {
      detail = Ref::steal(PyDict_New());
      if (!detail) return Outcome::error();
    }
    PyList_SET_ITEM(errors.get(), i, detail.release());
  }
  return Outcome::error_detail(std::move(errors));
}

}  // namespace validate::kinds
