// The one argument parser of every entry point: fast-call arguments (or a tuple and a dict for
// tp_new) matched against a fixed parameter list, with the interpreter-style TypeError texts.
#pragma once

#include <Python.h>

#include <span>

namespace tools {

struct Param {
  const char* name;
  bool required;
};

// Parameters [0, positional) may be given by position or keyword; the rest only by keyword.
// `full_name` starts every error text, e.g. "configure()" or "CompiledSerializer.describe()".
struct Signature {
  const char* full_name;
  std::span<const Param> params;
  Py_ssize_t positional;
};

// Fills out[i] with a borrowed reference to the value of params[i], or nullptr when it was not given.
// `out` has room for sig.params.size() entries. Returns false with TypeError set on a failure.
[[nodiscard]] bool parse_args(const Signature& sig, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                              PyObject** out);

// The same for the tuple-and-dict calling convention (tp_new); kwargs may be nullptr.
[[nodiscard]] bool parse_tuple_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

}  // namespace tools
