// How Repr and Val plans reach the field loops of a nested CompiledSerializer. The plans cannot include
// the serializer (which holds them); the serializer implements these functions (serializer/*.cpp).
#pragma once

#include <Python.h>

#include "tools/ref.hpp"

namespace repr {
struct ReadContext;
}

namespace nested {

// True when `obj` is a CompiledSerializer, which plans may hold as their nested serializer.
[[nodiscard]] bool is_serializer(PyObject* obj) noexcept;

// The output mapping of `instance` by the CompiledSerializer `serializer` (borrowed), or an empty Ref with
// the exception set.
tools::Ref represent(PyObject* serializer, const repr::ReadContext& context, PyObject* instance);

// A new list with one output mapping per item of `iterable`, or an empty Ref with the exception set.
tools::Ref represent_many(PyObject* serializer, const repr::ReadContext& context, PyObject* iterable);

// The validation loop of the CompiledSerializer `serializer` (borrowed) on the dict `data`: true with
// `validated` and `errors` (empty when no field failed) set, or false with the exception set.
[[nodiscard]] bool validate(PyObject* serializer, PyObject* data, PyObject* current_tz, tools::Ref& validated,
                            tools::Ref& errors);

}  // namespace nested
