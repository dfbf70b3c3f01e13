// Argument matching and the interpreter-style argument errors.
#include "tools/args.hpp"

#include <string>
#include <vector>

#include "tools/errors.hpp"
#include "tools/ref.hpp"

namespace tools {
namespace {

// Joins names the interpreter's way: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string join_names(const std::vector<const char*>& names) {
  // Example: one name gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c'; the comma
  // comes only with more than two names.
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      if (names.size() > 2) text += ',';
      text += (i == names.size() - 1) ? " and " : " ";
    }
    text += '\'';
    text += names[i];
    text += '\'';
  }
  return text;
}

// Raises TypeError with a text such as "f() missing 2 required positional arguments: 'a' and 'b'"
// and returns false, so callers can return its result directly.
bool missing_error(const Signature& sig, const std::vector<const char*>& names, const char* kind) {
  std::string text = std::string(sig.full_name) + " missing " + std::to_string(names.size()) + " required " + kind +
                     (names.size() == 1 ? " argument: " : " arguments: ") + join_names(names);
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return false;
}

bool too_many_positional(const Signature& sig, Py_ssize_t given) {
  // Counts only the required positional parameters: with 3 positional of which 1 is required and 4
  // given, the text reads "takes from 1 to 3 positional arguments but 4 were given".
  Py_ssize_t min = 0;
  for (Py_ssize_t i = 0; i < sig.positional; ++i) {
    if (sig.params[static_cast<size_t>(i)].required) ++min;
  }
  const char* verb = given == 1 ? "was" : "were";
  if (min != sig.positional) {
    return raise_format(PyExc_TypeError, "%s takes from %zd to %zd positional arguments but %zd %s given",
                        sig.full_name, min, sig.positional, given, verb);
  }
  return raise_format(PyExc_TypeError, "%s takes %zd positional arguments but %zd %s given", sig.full_name,
                      sig.positional, given, verb);
}

// Index of the parameter called `name`, or -1.
Py_ssize_t find_param(const Signature& sig, PyObject* name) {
  for (size_t i = 0; i < sig.params.size(); ++i) {
    // A keyword name that is not a str never matches, so it ends in the unexpected-keyword error.
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, sig.params[i].name) == 0) {
      return static_cast<Py_ssize_t>(i);
    }
  }
  return -1;
}

bool bind_keyword(const Signature& sig, PyObject* name, PyObject* value, PyObject** out) {
  Py_ssize_t index = find_param(sig, name);
  if (index < 0) {
    return raise_format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", sig.full_name, name);
  }
  // A slot already set means the parameter was given by position, or earlier under the same
  // keyword; this test depends on bind_positional having cleared every slot.
  if (out[index]) {
    return raise_format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.full_name,
                        sig.params[static_cast<size_t>(index)].name);
  }
  out[index] = value;
  return true;
}

bool check_missing(const Signature& sig, PyObject** out) {
  std::vector<const char*> missing;
  // Missing positional parameters are reported first; keyword-only ones are checked only when none
  // of those is missing, so one error names a single group.
  for (Py_ssize_t i = 0; i < sig.positional; ++i) {
    if (!out[i] && sig.params[static_cast<size_t>(i)].required)
      missing.push_back(sig.params[static_cast<size_t>(i)].name);
  }
  if (!missing.empty()) return missing_error(sig, missing, "positional");
  for (size_t i = static_cast<size_t>(sig.positional); i < sig.params.size(); ++i) {
    if (!out[i] && sig.params[i].required) missing.push_back(sig.params[i].name);
  }
  if (!missing.empty()) return missing_error(sig, missing, "keyword");
  return true;
}

bool bind_positional(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject** out) {
  // Clears every slot before anything else, since bind_keyword and check_missing read nullptr as
  // "not given".
  for (size_t i = 0; i < sig.params.size(); ++i) out[i] = nullptr;
  if (nargs > sig.positional) return too_many_positional(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  return true;
}

}  // namespace

bool parse_args(const Signature& sig, PyObject* const* args, size_t nargsf, PyObject* kwnames, PyObject** out) {
  // PyVectorcall_NARGS removes the offset flag from nargsf, leaving the plain positional count.
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (!bind_positional(sig, args, nargs, out)) return false;
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      // In the fast-call layout the keyword values follow the positional ones in `args`, in
      // kwnames order.
      if (!bind_keyword(sig, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], out)) return false;
    }
  }
  return check_missing(sig, out);
}

bool parse_tuple_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  // The tuple's item array serves as the positional argument array, so both conventions share
  // bind_positional.
  if (!bind_positional(sig, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), out)) return false;
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &name, &value)) {
      if (!bind_keyword(sig, name, value, out)) return false;
    }
  }
  return check_missing(sig, out);
}

}  // namespace tools
