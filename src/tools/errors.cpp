// The conversion TypeError form and the translation of C++ exceptions at entry points.
#include "tools/errors.hpp"

#include <cstdarg>

#include "tools/compat.hpp"

namespace tools {

// Forwards the variadic arguments to PyErr_FormatV, and va_end runs before returning. The Raised
// result lets a caller write `return raise_format(...)` from a function of any error kind.
Raised raise_format(PyObject* type, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  PyErr_FormatV(type, format, args);
  va_end(args);
  return Raised{};
}

Raised type_error(PyObject* value, const char* target, const char* param) {
  if (value == Py_None) {
    if (param) {
      PyErr_Format(PyExc_TypeError, "argument '%s': 'None' is not an instance of '%s'", param, target);
    } else {
      PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", target);
    }
    return Raised{};
  }
  // If the qualified name cannot be made, the exception from that attempt stays set in place of
  // the TypeError.
  Ref name = Ref::steal(compat::type_qualname(Py_TYPE(value)));
  if (!name) return Raised{};
  if (param) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%U' object is not an instance of '%s'", param, name.get(), target);
  } else {
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), target);
  }
  return Raised{};
}

// Rethrows so the catch clauses can sort the error by type.
void set_from_cpp_exception(std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_SystemError, "internal error in brisal_core: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "internal error in brisal_core");
  }
}

}  // namespace tools
