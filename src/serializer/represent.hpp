// The representation loops: one instance into an output mapping, an iterable into a list of them.
#pragma once

#include <Python.h>

#include "repr/context.hpp"
#include "serializer/compiled.hpp"

namespace serializer {

using repr::ReadContext;

// Fills `out` with the output template of `fields` (see CompiledSerializer::output_template), or leaves
// it empty when there is none. Returns false with an exception set on failure.
[[nodiscard]] bool make_output_template(const std::vector<ReadField>& fields, Ref& out);

// The output mapping of `instance`, or an empty Ref with the exception set.
Ref repr_one(const CompiledSerializer& serializer, const ReadContext& context, PyObject* instance);

// A new list with one output mapping per item of `iterable`, or an empty Ref with the exception set.
Ref repr_many(const CompiledSerializer& serializer, const ReadContext& context, PyObject* iterable);

}  // namespace serializer
