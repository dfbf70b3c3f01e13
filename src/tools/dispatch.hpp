// Dispatch: a method that lets the host decide and calls the library's own function itself. See dispatch.cpp.
#pragma once

#include <Python.h>

namespace tools {

// The Dispatch type, made on first use; nullptr with an exception set when making it failed.
PyTypeObject* dispatch_type();

}  // namespace tools
