// The per-kind procedures behind Val::validate, shared between the scalar and the container files.
#pragma once

#include <Python.h>

#include "validate/plan.hpp"

namespace validate::kinds {

// The count checks shared by "list" and "nested_many".
bool count_allowed(Py_ssize_t n, bool allow_empty, const std::optional<uint64_t>& max_length,
                   const std::optional<uint64_t>& min_length) noexcept;
// One item of a "list": None by the child's allow_null (else rejected with 'null'), anything else
// through the child's plan.
Outcome list_item(const ListSpec& spec, PyObject* element, PyObject* current_tz);
Outcome validate_list(const ListSpec& spec, PyObject* value, PyObject* current_tz);
Outcome validate_dict(const ListSpec& spec, PyObject* value, PyObject* current_tz);
Outcome validate_nested(const NestedSpec& spec, PyObject* value, PyObject* current_tz);
Outcome validate_nested_many(const NestedSpec& spec, PyObject* value, PyObject* current_tz);

}  // namespace validate::kinds
