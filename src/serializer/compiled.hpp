// CompiledSerializer: one DRF serializer instance compiled into read and write field plans.
#pragma once

#include <Python.h>

#include <vector>

#include "getattr/get.hpp"
#include "repr/plan.hpp"
#include "tools/ref.hpp"
#include "validate/plan.hpp"

namespace serializer {

using tools::Ref;

struct ReadField {
  Ref name;   // interned exact str: the key in the output mapping
  Ref field;  // the live DRF field object
  getattr::Get get;
  repr::Repr repr;
};

struct WriteField {
  Ref name;                       // interned exact str: the key in the data and in the errors mapping
  Ref field;                      // the live DRF field object
  std::vector<Ref> source_attrs;  // interned strs: where the validated value is stored; empty merges
  Ref validate_method;            // the serializer's validate_<name>, or empty
  validate::Val val;
  bool allow_null = false;
  bool python_validators = false;
  // Native error details for the field's built-in failures: the field's own error_messages dict and the
  // class each detail is made with (DRF's ErrorDetail); both empty when the host gives none, and every
  // failure then goes through run_field.
  Ref error_messages;
  Ref error_detail;
  bool required = false;  // a missing name fails with 'required' (only with error_messages)
};

// The Python object. The two sequences are constructed in place after allocation and never change.
struct CompiledSerializer {
  PyObject_HEAD std::vector<ReadField> read_fields;
  std::vector<WriteField> write_fields;
  // A dict of every read field name, in read-field order, each mapped to None; the representation loop
  // copies it instead of growing a new dict key by key. Empty when there are no read fields or two of
  // them share a name (where the copy would not keep the order of plain stores).
  Ref output_template;
};

// The class, created once per process (borrowed; nullptr with an exception set on failure).
PyTypeObject* compiled_type();

// True when `obj` is a CompiledSerializer (the class cannot be subclassed).
bool is_compiled(PyObject* obj) noexcept;

inline const CompiledSerializer& as_compiled(PyObject* obj) noexcept {
  return *reinterpret_cast<const CompiledSerializer*>(obj);
}

}  // namespace serializer
