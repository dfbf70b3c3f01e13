// The representation loops: one instance into an output mapping, an iterable into a list of them.
#pragma once

#include <Python.h>

#include "config/config.hpp"
#include "serializer/compiled.hpp"

namespace serializer {

// Passed unchanged down one representation call, through nested serializers.
struct ReadContext {
  const config::Config& config;
  PyObject* current_tz;  // borrowed; nullptr when the caller passed none or None
};

// The output mapping of `instance`, or an empty Ref with the exception set.
Ref repr_one(const CompiledSerializer& serializer, const ReadContext& context, PyObject* instance);

// A new list with one output mapping per item of `iterable`, or an empty Ref with the exception set.
Ref repr_many(const CompiledSerializer& serializer, const ReadContext& context, PyObject* iterable);

}  // namespace serializer
