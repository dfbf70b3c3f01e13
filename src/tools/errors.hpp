// The error rule shared by every subsystem: a function that makes an object returns a Ref (empty means
// a Python exception is set), one that makes nothing returns [[nodiscard]] bool (false means set), and
// a three-way one returns Lookup. This file also holds the raise helpers (the one conversion TypeError
// form among them) and the guard for entry points.
#pragma once

#include <Python.h>

#include <exception>
#include <new>

#include "tools/compat.hpp"
#include "tools/ref.hpp"

namespace tools {

// The one three-way result: an error (a Python exception is set), nothing (absent: a missing key, a
// value the native path leaves to Python, a field left out), or a value (present, in the caller's
// out-parameter), like compat::dict_get_item_ref.
enum class Lookup { Error, Absent, Present };

// What the raise helpers return once the exception is set: it converts to the error value of every
// kind of function (false, an empty Ref, nullptr), so that callers write `return tools::raise(...)`.
struct Raised {
  constexpr operator bool() const noexcept { return false; }  // NOLINT(google-explicit-constructor)
  operator Ref() const noexcept { return Ref(); }             // NOLINT(google-explicit-constructor)
  template <class T>
  constexpr operator T*() const noexcept {  // NOLINT(google-explicit-constructor)
    return nullptr;
  }
};

// Sets `type` with `message`.
inline Raised raise(PyObject* type, const char* message) noexcept {
  PyErr_SetString(type, message);
  return Raised{};
}

// Sets `type` with the message PyErr_Format makes of `format` and the arguments.
Raised raise_format(PyObject* type, const char* format, ...) noexcept;

// Sets TypeError "'<type qualname>' object is not an instance of '<target>'", or for None
// "'None' is not an instance of '<target>'". With `param`, the text gets the prefix
// "argument '<param>': ".
Raised type_error(PyObject* value, const char* target, const char* param = nullptr);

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
