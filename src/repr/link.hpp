// LinkPlan: the URL of a hyperlinked field's value built natively, for the values after the first that a
// host-side writer has built and described with a recipe. See repr/link.cpp.
#pragma once

#include <Python.h>

namespace repr {

// The LinkPlan type, made on first use; nullptr with an exception set when making it failed.
PyTypeObject* link_plan_type();

}  // namespace repr
