// Val::validate for the kinds that hold other values: lists of a child plan, nested serializers, and
// lists of nested serializers. A decline of any part declines the whole value.
#include "serializer/compiled.hpp"
#include "serializer/validation.hpp"
#include "tools/errors.hpp"
#include "validate/kinds.hpp"

namespace validate::kinds {
namespace {

using tools::Ref;

// The count checks shared by "list" and "nested_many".
bool count_allowed(Py_ssize_t n, bool allow_empty, const std::optional<uint64_t>& max_length,
                   const std::optional<uint64_t>& min_length) noexcept {
  auto count = static_cast<uint64_t>(n);
  if (count == 0 && !allow_empty) return false;
  if (max_length && count > *max_length) return false;
  if (min_length && count < *min_length) return false;
  return true;
}

// Runs the nested serializer's loop on one dict: accepted only when it reported no errors.
Outcome nested_dict(PyObject* serializer, PyObject* data, PyObject* current_tz) {
  // Nested serializers recurse through native code; count the levels as Python calls do.
  tools::RecursionGuard depth(" while validating a nested serializer");
  if (!depth.ok()) return Outcome::fail();
  Ref validated;
  Ref errors;
  if (!serializer::validate_dict(serializer::as_compiled(serializer), data, current_tz, validated, errors)) {
    return Outcome::fail();
  }
  if (errors) return Outcome::decline();
  return Outcome::accept(std::move(validated));
}

// Appends a new reference; false with the exception set.
bool append(PyObject* list, Ref item) { return PyList_Append(list, item.get()) == 0; }

}  // namespace

Outcome validate_list(const ListSpec& spec, PyObject* value, PyObject* current_tz) {
  if (!PyList_CheckExact(value)) return Outcome::decline();
  const Py_ssize_t n = PyList_GET_SIZE(value);
  if (!count_allowed(n, spec.allow_empty, spec.max_length, spec.min_length)) return Outcome::decline();
  Ref result = Ref::steal(PyList_New(0));
  if (!result) return Outcome::fail();
  // Child plans may run Python code (nested serializers, hooks) that changes the list: re-read its
  // length at every step.
  for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(value); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(value, i));
    if (item.get() == Py_None) {
      if (!spec.child_allow_null) return Outcome::decline();
      if (!append(result.get(), std::move(item))) return Outcome::fail();
      continue;
    }
    Outcome converted = spec.child->validate(item.get(), current_tz);
    if (!converted.accepted()) return converted;
    if (!append(result.get(), converted.take())) return Outcome::fail();
  }
  return Outcome::accept(std::move(result));
}

Outcome validate_nested(const NestedSpec& spec, PyObject* value, PyObject* current_tz) {
  if (!PyDict_CheckExact(value)) return Outcome::decline();
  return nested_dict(spec.serializer.get(), value, current_tz);
}

Outcome validate_nested_many(const NestedSpec& spec, PyObject* value, PyObject* current_tz) {
  if (!PyList_CheckExact(value)) return Outcome::decline();
  const Py_ssize_t n = PyList_GET_SIZE(value);
  if (!count_allowed(n, spec.allow_empty, spec.max_length, spec.min_length)) return Outcome::decline();
  Ref result = Ref::steal(PyList_New(0));
  if (!result) return Outcome::fail();
  for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(value); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(value, i));
    if (!PyDict_CheckExact(item.get())) return Outcome::decline();
    Outcome converted = nested_dict(spec.serializer.get(), item.get(), current_tz);
    if (!converted.accepted()) return converted;
    if (!append(result.get(), converted.take())) return Outcome::fail();
  }
  return Outcome::accept(std::move(result));
}

}  // namespace validate::kinds
