// The process-wide host configuration, installed once by configure() and never changed or freed.
#pragma once

#include <Python.h>

#include <cstddef>

#include "tools/compat.hpp"
#include "tools/ref.hpp"

namespace config {

// The host's framework objects and hooks. Every member is an owned reference kept for the life of
// the process (message_text may be nullptr); skip_field, object_does_not_exist, pk_only_object and
// manager_class are types.
struct Config {
  PyObject* empty;
  PyObject* skip_field;
  PyObject* object_does_not_exist;
  PyObject* pk_only_object;
  PyObject* manager_class;
  PyObject* dict_factory;
  PyObject* resolve_callable;
  PyObject* run_field;
  PyObject* finish_field;
  // Optional (nullptr when not given or None): message_text(message) -> the text of an error message
  // that is not an exact str (a lazy translation), called just before its format(); it must give what
  // str(message) gives at that moment.
  PyObject* message_text;
  bool dict_factory_is_dict;
};

// A new output or result mapping: a plain dict (with room for `size` items) when dict_factory is dict,
// else whatever dict_factory() returns (it may run Python code); empty with the exception set.
inline tools::Ref new_mapping(const Config& config, size_t size = 0) {
  if (config.dict_factory_is_dict) return tools::Ref::steal(compat::dict_new_presized(static_cast<Py_ssize_t>(size)));
  return tools::Ref::steal(PyObject_CallNoArgs(config.dict_factory));
}

// The installed record, or nullptr with RuntimeError "brisal_core.configure() has not been called".
const Config* get();

// configure(*, empty, skip_field, ...) and is_configured(), the module functions.
PyObject* configure(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* is_configured(PyObject* module, PyObject* unused);

}  // namespace config
