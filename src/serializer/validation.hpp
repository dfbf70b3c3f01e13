// The validation loop: request data into validated values and per-field errors.
#pragma once

#include <Python.h>

#include "serializer/compiled.hpp"

namespace serializer {

// Validates `data` (a dict) field by field. On success `validated` holds the validated mapping and
// `errors` the errors mapping, or stays empty when no field failed. Returns false with the exception
// set when the call as a whole failed (then neither mapping is kept).
[[nodiscard]] bool validate_dict(const CompiledSerializer& serializer, PyObject* data, PyObject* current_tz,
                                 Ref& validated, Ref& errors);

}  // namespace serializer
