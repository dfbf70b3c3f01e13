// Reading a read field's value from an instance along its Get plan: natively through attribute chains
// and Django's relation caches where possible, else through the DRF field's own get_attribute().
#pragma once

#include <Python.h>

#include <vector>

#include "config/config.hpp"
#include "getattr/get.hpp"
#include "tools/errors.hpp"
#include "tools/ref.hpp"

namespace getattr {

// The field's value on `instance` by the plan's kind. `field` is the DRF field object (borrowed).
// Present with the value (owned) in `out`, Absent when the field is left out (SkipField), or Error
// with the exception set.
tools::Lookup read_value(const Get& get, PyObject* field, PyObject* instance, const config::Config& config, Ref& out);

// Follows `steps` from `instance` without ever raising. Returns true with `out` holding the chain's value
// (None when an access raised `object_does_not_exist`), or false when the chain could not be completed
// natively; no exception is left set in either case. An empty sequence gives the instance itself.
[[nodiscard]] bool native_chain(PyObject* object_does_not_exist, PyObject* resolve_callable, PyObject* instance,
                                const std::vector<Step>& steps, Ref& out);

// field.get_attribute(instance); SkipField (or a subclass) becomes Absent, any other exception is set
// (Error).
tools::Lookup python_get(const config::Config& config, PyObject* field, PyObject* instance, Ref& out);

// instance._state.fields_cache when both reads succeed and it is a dict; else empty, nothing set.
Ref fields_cache(PyObject* instance);

}  // namespace getattr
