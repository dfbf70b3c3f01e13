// ClassGuard: whether any of a set of classes has had an attribute set or deleted. See class_guard.cpp.
#pragma once

#include <Python.h>

namespace tools {

// The ClassGuard type, made on first use; nullptr with an exception set when making it failed.
PyTypeObject* class_guard_type();

}  // namespace tools
