// The interpreter's datetime C API, imported once per process and shared by every subsystem.
#pragma once

#include <Python.h>
// datetime.h defines a per-file static pointer that this project does not use: everything goes through
// datetime_api() below, so that the capsule is imported once for the whole extension.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-variable"
#include <datetime.h>
#pragma GCC diagnostic pop

namespace format {

// The capsule's table (borrowed, process-wide), or nullptr with the import's exception set.
const PyDateTime_CAPI* datetime_api();

}  // namespace format
