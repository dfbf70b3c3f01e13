// ReverseCore: the callable Django's reverse() calls once installed. See reverse.cpp.
#pragma once

#include <Python.h>

namespace urls {

// The ReverseCore type, made on first use; nullptr with an exception set when making it failed.
PyTypeObject* reverse_core_type();

}  // namespace urls
