// The 8-4-4-4-12 text of a UUID, from its `int` attribute.
#pragma once

#include <Python.h>

#include "tools/ref.hpp"

namespace format {

constexpr size_t kUuidTextSize = 36;

// Writes the 36 characters of the 128-bit value (hi, lo) at `out`.
void write_uuid(char* out, unsigned long long hi, unsigned long long lo) noexcept;

// str(uuid) as a new str, built from uuid.int; or an empty Ref with the exception set.
tools::Ref uuid_str(PyObject* uuid);

}  // namespace format
