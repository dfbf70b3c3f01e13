// The validation loop: the native replacement of the per-field loop of DRF's
// Serializer.to_internal_value, with the host's run_field and finish_field hooks for what stays in
// Python.
#include "serializer/validation.hpp"

#include <string_view>

#include "config/config.hpp"
#include "nested/loops.hpp"
#include "tools/compat.hpp"
#include "tools/errors.hpp"
#include "tools/runtime.hpp"
#include "tools/schema.hpp"
#include "validate/kinds.hpp"

namespace serializer {
namespace {

// What a hook reported for one field.
struct FieldResult {
  enum class Kind : uint8_t { Store, Skip, Error };
  Kind kind = Kind::Skip;
  Ref value;  // Store: the validated value; Error: the error detail
};

// Interprets a hook's (status, value) result. False with the exception set.
bool outcome(Ref result, FieldResult& out) {
  if (!PyTuple_Check(result.get())) return tools::type_error(result.get(), "tuple");
  Py_ssize_t size = PyTuple_GET_SIZE(result.get());
  if (size != 2) {
    return tools::raise_format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", size);
  }
  int overflow = 0;
  long status = PyLong_AsLongAndOverflow(PyTuple_GET_ITEM(result.get(), 0), &overflow);
  if (status == -1 && PyErr_Occurred()) return false;
  if (overflow != 0 || status < 0 || status > 255) {
    return tools::raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  out.kind = status == 0 ? FieldResult::Kind::Store : status == 2 ? FieldResult::Kind::Error : FieldResult::Kind::Skip;
  out.value = Ref::borrow(PyTuple_GET_ITEM(result.get(), 1));
  return true;
}

// py_call: the host's run_field(field, data, validate_method or None).
bool run_field(PyObject* hook, const WriteField& field, PyObject* data, FieldResult& out) {
  PyObject* args[3] = {field.field.get(), data, field.validate_method ? field.validate_method.get() : Py_None};
  Ref result = Ref::steal(PyObject_Vectorcall(hook, args, 3, nullptr));
  return result && outcome(std::move(result), out);
}

// py_call: the host's finish_field(field, value, validate_method or None, run_validators).
bool finish_field(PyObject* hook, const WriteField& field, PyObject* value, bool run_validators, FieldResult& out) {
  PyObject* args[4] = {field.field.get(), value, field.validate_method ? field.validate_method.get() : Py_None,
                       run_validators ? Py_True : Py_False};
  Ref result = Ref::steal(PyObject_Vectorcall(hook, args, 4, nullptr));
  return result && outcome(std::move(result), out);
}

// The blank rule of "char" plans: an exact str that is empty, or empty once stripped when the plan
// trims. Texts that cannot be encoded count as not blank.
bool is_blank(const validate::Val& val, PyObject* value) {
  if (val.kind() != validate::ValKind::Char || !PyUnicode_CheckExact(value)) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (!data) {
    PyErr_Clear();
    return false;
  }
  std::string_view text(data, static_cast<size_t>(size));
  return text.empty() || (val.char_spec().trim_whitespace && tools::py_strip(text).empty());
}

// The key's text: the name of the error_messages entry and the code of the detail (borrowed).
PyObject* key_text(const tools::Names& names, validate::ErrorKey key) noexcept {
  switch (key) {
    case validate::ErrorKey::Required:
      return names.required;
    case validate::ErrorKey::Null:
      return names.null;
    case validate::ErrorKey::Blank:
      return names.blank;
    case validate::ErrorKey::Invalid:
      return names.invalid;
    case validate::ErrorKey::InvalidChoice:
      return names.invalid_choice;
    case validate::ErrorKey::MaxDigits:
      return names.max_digits;
    case validate::ErrorKey::MaxDecimalPlaces:
      return names.max_decimal_places;
    case validate::ErrorKey::MaxWholeDigits:
      return names.max_whole_digits;
    case validate::ErrorKey::MaxStringLength:
      return names.max_string_length;
  }
  return names.invalid;
}

// What DRF's Field.fail(key, **kwargs) raises, as its detail: the list holding
// ErrorDetail(error_messages[key].format(**kwargs), code=key). The message may be a lazy translation:
// its format() gives the text in the active language. Absent when the messages have no such key (DRF
// then raises its own AssertionError). Present with the detail in `out`, or Error with an exception set.
// May run Python code (the message's format, ErrorDetail).
tools::Lookup make_detail(const config::Config& config, PyObject* error_messages, PyObject* error_detail,
                          validate::ErrorKey key, const char* arg_name, PyObject* arg, Ref& out) {
  const tools::Names* names = tools::names();
  if (!names) return tools::Lookup::Error;
  PyObject* code = key_text(*names, key);
  PyObject* message = nullptr;
  int status = compat::dict_get_item_ref(error_messages, code, &message);
  if (status < 0) return tools::Lookup::Error;
  if (status == 0) return tools::Lookup::Absent;
  Ref held = Ref::steal(message);
  if (config.message_text && !PyUnicode_CheckExact(message)) {
    // A lazy translation: its format() would give the same as format() on its text now.
    Ref text = Ref::steal(PyObject_CallOneArg(config.message_text, message));
    if (!text) return tools::Lookup::Error;
    held = std::move(text);
    message = held.get();
  }
  PyObject* format = names->format;
  Ref text;
  if (arg_name) {
    Ref kwnames = Ref::steal(Py_BuildValue("(s)", arg_name));
    if (!kwnames) return tools::Lookup::Error;
    PyObject* args[2] = {message, arg};
    text = Ref::steal(PyObject_VectorcallMethod(format, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
  } else {
    PyObject* args[1] = {message};
    text = Ref::steal(PyObject_VectorcallMethod(format, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  }
  if (!text) return tools::Lookup::Error;
  PyObject* code_names = names->code_kwnames;
  PyObject* detail_args[2] = {text.get(), code};
  Ref detail = Ref::steal(PyObject_Vectorcall(error_detail, detail_args, 1, code_names));
  if (!detail) return tools::Lookup::Error;
  out = Ref::steal(PyList_New(1));
  if (!out) return tools::Lookup::Error;
  PyList_SET_ITEM(out.get(), 0, detail.release());
  return tools::Lookup::Present;
}

// The field fails with `key` natively where the field allows it, else through run_field.
bool fail_field(const config::Config& config, const WriteField& field, PyObject* data, validate::ErrorKey key,
                const char* arg_name, PyObject* arg, FieldResult& out) {
  if (!field.error_messages) return run_field(config.run_field, field, data, out);
  Ref detail;
  switch (make_detail(config, field.error_messages.get(), field.error_detail.get(), key, arg_name, arg, detail)) {
    case tools::Lookup::Error:
      return false;
    case tools::Lookup::Absent:
      return run_field(config.run_field, field, data, out);
    case tools::Lookup::Present:
      break;
  }
  out.kind = FieldResult::Kind::Error;
  out.value = std::move(detail);
  return true;
}

// A "list" field whose plan declined the value, where the items' failures can be reported natively: DRF's
// ListField validates every item with its child and, when any fail, raises {index: detail} for them.
// Taken only for an exact list whose count the plan allows (the field's length validators run after the
// items, so they are not reached) and whose items each are accepted or fail with a built-in failure of
// the child; anything else (an item a plan declines) goes through run_field. The child plans run no
// Python code that could tell the difference (scalar kinds only, see the host).
bool list_item_errors(const config::Config& config, const WriteField& field, PyObject* data, PyObject* value,
                      PyObject* current_tz, FieldResult& out) {
  const validate::ListSpec& spec = field.val.list_spec();
  if (!spec.child_error_messages || !PyList_CheckExact(value)) return run_field(config.run_field, field, data, out);
  if (!validate::kinds::count_allowed(PyList_GET_SIZE(value), spec.allow_empty, spec.max_length, spec.min_length)) {
    return run_field(config.run_field, field, data, out);
  }
  Ref errors = Ref::steal(PyDict_New());
  if (!errors) return false;
  for (Py_ssize_t index = 0; index < PyList_GET_SIZE(value); ++index) {
    Ref item = Ref::borrow(PyList_GET_ITEM(value, index));
    validate::Outcome converted = validate::kinds::list_item(spec, item.get(), current_tz);
    if (converted.is_error()) return false;
    if (converted.accepted()) continue;
    if (converted.kind() != validate::Outcome::Kind::Rejected) return run_field(config.run_field, field, data, out);
    Ref detail;
    switch (make_detail(config, spec.child_error_messages.get(), field.error_detail.get(), converted.key(),
                        converted.arg_name(), converted.arg(), detail)) {
      case tools::Lookup::Error:
        return false;
      case tools::Lookup::Absent:
        return run_field(config.run_field, field, data, out);
      case tools::Lookup::Present:
        break;
    }
    Ref key = Ref::steal(PyLong_FromSsize_t(index));
    if (!key || PyDict_SetItem(errors.get(), key.get(), detail.get()) < 0) return false;
  }
  if (PyDict_GET_SIZE(errors.get()) == 0) return run_field(config.run_field, field, data, out);
  out.kind = FieldResult::Kind::Error;
  out.value = std::move(errors);
  return true;
}

// An item read that treats every failure as "absent" (the failure is discarded).
Ref read_item(PyObject* mapping, PyObject* key) {
  if (PyDict_CheckExact(mapping)) {
    PyObject* found = nullptr;
    if (compat::dict_get_item_ref(mapping, key, &found) < 0) PyErr_Clear();
    return Ref::steal(found);
  }
  Ref found = Ref::steal(PyObject_GetItem(mapping, key));
  if (!found) PyErr_Clear();
  return found;
}

// Stores a validated value along the field's source_attrs path; an empty path merges a mapping into
// the top level with validated.update(value). May run Python code (the mappings' own methods).
bool store(PyObject* validated, const WriteField& field, PyObject* value) {
  if (field.source_attrs.empty()) {
    const tools::Names* names = tools::names();
    if (!names) return false;
    return Ref::steal(PyObject_CallMethodOneArg(validated, names->update, value)) ? true : false;
  }
  PyObject* current = validated;
  Ref holder;  // keeps `current` alive while it is filled
  for (size_t i = 0; i + 1 < field.source_attrs.size(); ++i) {
    PyObject* key = field.source_attrs[i].get();
    Ref next = read_item(current, key);
    if (!next) {
      next = Ref::steal(PyDict_New());
      if (!next || PyObject_SetItem(current, key, next.get()) < 0) return false;
    }
    holder = std::move(next);
    current = holder.get();
  }
  PyObject* key = field.source_attrs.back().get();
  if (PyDict_CheckExact(current)) return PyDict_SetItem(current, key, value) == 0;
  return PyObject_SetItem(current, key, value) == 0;
}

// Works out one field's result. False with the exception set when the whole call must end.
bool validate_field(const config::Config& config, const WriteField& field, PyObject* data, PyObject* current_tz,
                    FieldResult& out) {
  PyObject* found = nullptr;
  int status = compat::dict_get_item_ref(data, field.name.get(), &found);
  if (status < 0) return false;
  Ref value = Ref::steal(found);
  if (field.val.kind() == validate::ValKind::Python) return run_field(config.run_field, field, data, out);
  if (status == 0) {
    if (field.required) return fail_field(config, field, data, validate::ErrorKey::Required, nullptr, nullptr, out);
    return run_field(config.run_field, field, data, out);
  }
  if (value.get() == Py_None) {
    if (!field.allow_null) return fail_field(config, field, data, validate::ErrorKey::Null, nullptr, nullptr, out);
    if (field.source_attrs.empty()) return run_field(config.run_field, field, data, out);
    if (field.validate_method) return finish_field(config.finish_field, field, Py_None, false, out);
    out.kind = FieldResult::Kind::Store;
    out.value = Ref::borrow(Py_None);
    return true;
  }
  validate::Outcome converted = field.val.validate(value.get(), current_tz);
  switch (converted.kind()) {
    case validate::Outcome::Kind::Error:
      return false;
    case validate::Outcome::Kind::Declined:
      if (field.val.kind() == validate::ValKind::List && field.error_messages) {
        return list_item_errors(config, field, data, value.get(), current_tz, out);
      }
      return run_field(config.run_field, field, data, out);
    case validate::Outcome::Kind::Rejected:
      return fail_field(config, field, data, converted.key(), converted.arg_name(), converted.arg(), out);
    case validate::Outcome::Kind::Converted: {
      // DRF's conversion gives this value; its validators decide how it fails. A field without native
      // error details keeps the whole pipeline in Python.
      if (!field.error_messages) return run_field(config.run_field, field, data, out);
      Ref value_converted = converted.take();
      return finish_field(config.finish_field, field, value_converted.get(), true, out);
    }
    case validate::Outcome::Kind::ErrorDetail:
      // A nested serializer's errors: DRF's field raises them as they are.
      out.kind = FieldResult::Kind::Error;
      out.value = converted.take();
      return true;
    case validate::Outcome::Kind::Accepted:
      break;
  }
  Ref result = converted.take();
  if (field.python_validators && !is_blank(field.val, value.get())) {
    return finish_field(config.finish_field, field, result.get(), true, out);
  }
  if (field.validate_method) return finish_field(config.finish_field, field, result.get(), false, out);
  out.kind = FieldResult::Kind::Store;
  out.value = std::move(result);
  return true;
}

}  // namespace

bool validate_dict(const CompiledSerializer& serializer, PyObject* data, PyObject* current_tz, Ref& validated,
                   Ref& errors) {
  validated.reset();
  errors.reset();
  const config::Config* config = config::get();
  if (!config) return false;
  Ref result = config::new_mapping(*config, serializer.write_fields.size());
  if (!result) return false;
  Ref error_map;
  for (const WriteField& field : serializer.write_fields) {
    FieldResult field_result;
    if (!validate_field(*config, field, data, current_tz, field_result)) return false;
    switch (field_result.kind) {
      case FieldResult::Kind::Store:
        if (!store(result.get(), field, field_result.value.get())) return false;
        break;
      case FieldResult::Kind::Skip:
        break;
      case FieldResult::Kind::Error:
        if (!error_map) {
          error_map = config::new_mapping(*config);
          if (!error_map) return false;
        }
        if (PyObject_SetItem(error_map.get(), field.name.get(), field_result.value.get()) < 0) return false;
        break;
    }
  }
  validated = std::move(result);
  errors = std::move(error_map);
  return true;
}

}  // namespace serializer

namespace nested {

bool validate(PyObject* serializer, PyObject* data, PyObject* current_tz, tools::Ref& validated, tools::Ref& errors) {
  return serializer::validate_dict(serializer::as_compiled(serializer), data, current_tz, validated, errors);
}

}  // namespace nested
