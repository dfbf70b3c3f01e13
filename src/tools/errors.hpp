// The error rule shared by every subsystem: a function that makes an object returns a Ref (empty means
// a Python exception is set), one that makes nothing returns [[nodiscard]] bool (false means set).
// This file also holds the one conversion TypeError form and the guard for entry points.
#pragma once

#include <Python.h>

#include <exception>
#include <new>

#include "compat.hpp"
#include "tools/ref.hpp"

namespace tools {

// Three-way result of a lookup, like compat::dict_get_item_ref.
enum class Lookup { Error, Absent, Present };

// Sets TypeError "'<type qualname>' object is not an instance of '<target>'", or for None
// "'None' is not an instance of '<target>'". With `param`, the text gets the prefix
// "argument '<param>': ". Always returns false, so callers can `return type_error(...)`.
bool type_error(PyObject* value, const char* target, const char* param = nullptr);

// Same, returning an empty Ref for functions that make objects.
inline Ref type_error_ref(PyObject* value, const char* target, const char* param = nullptr) {
  (void)type_error(value, target, param);
  return Ref();
}

// Sets `type` with a message and returns an empty Ref / false.
inline Ref fail(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  return Ref();
}
inline bool fail_bool(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  return false;
}

// Turns a C++ exception that reached an entry point into a Python exception.
void set_from_cpp_exception(std::exception_ptr error) noexcept;

// Runs the body of an entry point; a C++ exception becomes MemoryError or SystemError and the
// entry point returns its error value (nullptr or -1).
template <class F>
PyObject* guard(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    set_from_cpp_exception(std::current_exception());
    return nullptr;
  }
}

template <class F>
int guard_int(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    set_from_cpp_exception(std::current_exception());
    return -1;
  }
}

// Guards a native recursion level the way the interpreter counts Python calls.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) noexcept : ok_(Py_EnterRecursiveCall(where) == 0) {}
  ~RecursionGuard() {
    if (ok_) Py_LeaveRecursiveCall();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  // False when the limit was hit (RecursionError is set).
  [[nodiscard]] bool ok() const noexcept { return ok_; }

 private:
  bool ok_;
};

}  // namespace tools
