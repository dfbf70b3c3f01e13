// The per-kind procedures behind Val::validate, shared between the scalar and the container files.
#pragma once

#include <Python.h>

#include "validate/plan.hpp"

namespace validate::kinds {

Outcome validate_list(const ListSpec& spec, PyObject* value, PyObject* current_tz);
Outcome validate_dict(const ListSpec& spec, PyObject* value, PyObject* current_tz);
Outcome validate_nested(const NestedSpec& spec, PyObject* value, PyObject* current_tz);
Outcome validate_nested_many(const NestedSpec& spec, PyObject* value, PyObject* current_tz);

}  // namespace validate::kinds
