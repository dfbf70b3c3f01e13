// Parsing of val schemas into Val plans, and their kind names.
#include "validate/plan.hpp"

#include <string_view>

#include "nested/loops.hpp"
#include "tools/errors.hpp"
#include "tools/runtime.hpp"
#include "tools/schema.hpp"

namespace validate {
namespace {

// An optional signed 64-bit bound through the interpreter's integer conversion.
bool opt_long(PyObject* schema, const char* key, std::optional<int64_t>& out) {
  Ref item;
  if (tools::opt_item(schema, key, item) == tools::Lookup::Error) return false;
  out.reset();
  if (!item) return true;
  long value = PyLong_AsLong(item.get());
  if (value == -1 && PyErr_Occurred()) return false;
  out = static_cast<int64_t>(value);
  return true;
}

// An optional double bound: an exact float as it is, anything else through float conversion.
bool opt_double(PyObject* schema, const char* key, std::optional<double>& out) {
  Ref item;
  if (tools::opt_item(schema, key, item) == tools::Lookup::Error) return false;
  out.reset();
  if (!item) return true;
  double value = PyFloat_AsDouble(item.get());
  if (value == -1.0 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

// An optional str (a subclass is accepted); missing or None leaves `out` empty.
bool opt_str(PyObject* schema, const char* key, Ref& out) {
  Ref item;
  if (tools::opt_item(schema, key, item) == tools::Lookup::Error) return false;
  if (item && !PyUnicode_Check(item.get())) return tools::type_error(item.get(), "str");
  out = std::move(item);
  return true;
}

// An optional timedelta bound (a subclass is accepted), as its normalised fields.
bool opt_delta(PyObject* schema, const char* key, std::optional<DeltaFields>& out) {
  Ref item;
  if (tools::opt_item(schema, key, item) == tools::Lookup::Error) return false;
  out.reset();
  if (!item) return true;
  const PyDateTime_CAPI* api = tools::datetime_api();
  if (!api) return false;
  PyObject* delta = item.get();
  if (!PyObject_TypeCheck(delta, api->DeltaType)) return tools::type_error(delta, "timedelta");
  out = DeltaFields{PyDateTime_DELTA_GET_DAYS(delta), PyDateTime_DELTA_GET_SECONDS(delta),
                    PyDateTime_DELTA_GET_MICROSECONDS(delta)};
  return true;
}

bool read_lengths(PyObject* schema, std::optional<uint64_t>& max_length, std::optional<uint64_t>& min_length) {
  return tools::opt_usize(schema, "max_length", max_length) && tools::opt_usize(schema, "min_length", min_length);
}

}  // namespace

bool Val::parse(PyObject* schema, Val& out) {
  out = Val{};
  Ref type_value = tools::req_item(schema, "type");
  if (!type_value) return false;
  std::string_view type;
  if (!tools::str_text(type_value.get(), type)) return false;

  if (type == "char") {
    CharSpec spec;
    if (!tools::opt_bool(schema, "allow_blank", false, spec.allow_blank) ||
        !tools::opt_bool(schema, "trim_whitespace", true, spec.trim_whitespace) ||
        !read_lengths(schema, spec.max_length, spec.min_length) ||
        !tools::opt_bool(schema, "email", false, spec.email) ||
        !tools::opt_bool(schema, "ip_address", false, spec.ip_address)) {
      return false;
    }
    out.kind_ = ValKind::Char;
    out.data_ = spec;
    return true;
  }
  if (type == "int") {
    IntSpec spec;
    if (!opt_long(schema, "max_value", spec.max_value) || !opt_long(schema, "min_value", spec.min_value)) return false;
    out.kind_ = ValKind::Int;
    out.data_ = spec;
    return true;
  }
  if (type == "float") {
    FloatSpec spec;
    if (!opt_double(schema, "max_value", spec.max_value) || !opt_double(schema, "min_value", spec.min_value) ||
        !tools::opt_bool(schema, "non_finite_invalid", false, spec.non_finite_invalid)) {
      return false;
    }
    out.kind_ = ValKind::Float;
    out.data_ = spec;
    return true;
  }
  if (type == "bool") {
    BoolSpec spec;
    if (!tools::opt_bool(schema, "allow_null", false, spec.allow_null)) return false;
    out.kind_ = ValKind::Bool;
    out.data_ = spec;
    return true;
  }
  if (type == "decimal") {
    DecimalSpec spec;
    if (!tools::opt_usize(schema, "max_digits", spec.max_digits) ||
        !tools::opt_usize(schema, "decimal_places", spec.decimal_places)) {
      return false;
    }
    out.kind_ = ValKind::Decimal;
    out.data_ = spec;
    return true;
  }
  if (type == "uuid" || type == "python" || type == "json") {
    out.kind_ = type == "uuid" ? ValKind::Uuid : type == "json" ? ValKind::Json : ValKind::Python;
    return true;
  }
  if (type == "date") {
    DateSpec spec;
    if (!opt_str(schema, "invalid_format", spec.invalid_format)) return false;
    out.kind_ = ValKind::Date;
    out.data_ = std::move(spec);
    return true;
  }
  if (type == "datetime") {
    DateTimeSpec spec;
    if (!repr::DateTimeTz::parse(schema, spec.tz) || !opt_str(schema, "invalid_format", spec.invalid_format)) {
      return false;
    }
    out.kind_ = ValKind::DateTime;
    out.data_ = std::move(spec);
    return true;
  }
  if (type == "time") {
    TimeSpec spec;
    if (!opt_str(schema, "invalid_format", spec.invalid_format)) return false;
    out.kind_ = ValKind::Time;
    out.data_ = std::move(spec);
    return true;
  }
  if (type == "duration") {
    DurationSpec spec;
    if (!opt_str(schema, "invalid_format", spec.invalid_format) || !opt_delta(schema, "max_value", spec.max_value) ||
        !opt_delta(schema, "min_value", spec.min_value)) {
      return false;
    }
    out.kind_ = ValKind::Duration;
    out.data_ = std::move(spec);
    return true;
  }
  if (type == "choice") {
    ChoiceSpec spec;
    spec.map = tools::req_dict(schema, "map");
    if (!spec.map || !tools::opt_bool(schema, "allow_blank", false, spec.allow_blank)) return false;
    out.kind_ = ValKind::Choice;
    out.data_ = std::move(spec);
    return true;
  }
  if (type == "list" || type == "dict") {
    Ref child_schema = tools::req_dict(schema, "child");
    if (!child_schema) return false;
    ListSpec spec;
    spec.child = std::make_unique<Val>();
    // A schema nested deeper than the interpreter's recursion limit fails with RecursionError
    // instead of exhausting the C stack.
    {
      tools::RecursionGuard depth(" while compiling a val schema");
      if (!depth.ok() || !parse(child_schema.get(), *spec.child)) return false;
    }
    if (!tools::opt_bool(schema, "child_allow_null", false, spec.child_allow_null) ||
        !tools::opt_bool(schema, "allow_empty", true, spec.allow_empty) ||
        (type == "list" && !read_lengths(schema, spec.max_length, spec.min_length))) {
      return false;
    }
    if (type == "list") {
      Ref messages;
      if (tools::opt_item(schema, "child_error_messages", messages) == tools::Lookup::Error) return false;
      if (messages && messages.get() != Py_None) {
        if (!PyDict_Check(messages.get())) return tools::type_error(messages.get(), "dict");
        spec.child_error_messages = std::move(messages);
      }
    }
    out.kind_ = type == "list" ? ValKind::List : ValKind::Dict;
    out.data_ = std::move(spec);
    return true;
  }
  if (type == "nested") {
    NestedSpec spec;
    spec.serializer = tools::req_item(schema, "serializer");
    if (!spec.serializer) return false;
    if (!nested::is_serializer(spec.serializer.get())) {
      return tools::type_error(spec.serializer.get(), "CompiledSerializer");
    }
    bool many = false;
    if (!tools::opt_bool(schema, "many", false, many)) return false;
    if (many && (!tools::opt_bool(schema, "allow_empty", true, spec.allow_empty) ||
                 !read_lengths(schema, spec.max_length, spec.min_length))) {
      return false;
    }
    out.kind_ = many ? ValKind::NestedMany : ValKind::Nested;
    out.data_ = std::move(spec);
    return true;
  }
  PyErr_Format(PyExc_ValueError, "unknown validator type '%U'", type_value.get());
  return false;
}

std::string Val::kind_name() const {
  switch (kind_) {
    case ValKind::Char:
      return "char";
    case ValKind::Int:
      return "int";
    case ValKind::Float:
      return "float";
    case ValKind::Bool:
      return "bool";
    case ValKind::Decimal:
      return "decimal";
    case ValKind::Date:
      return "date";
    case ValKind::DateTime:
      return "datetime";
    case ValKind::Uuid:
      return "uuid";
    case ValKind::Choice:
      return "choice";
    case ValKind::List:
      return "list[" + list_spec().child->kind_name() + "]";
    case ValKind::Dict:
      return "dict[" + list_spec().child->kind_name() + "]";
    case ValKind::Nested:
      return "nested";
    case ValKind::NestedMany:
      return "nested_many";
    case ValKind::Python:
      return "python";
    case ValKind::Json:
      return "json";
    case ValKind::Time:
      return "time";
    case ValKind::Duration:
      return "duration";
  }
  return "python";
}

}  // namespace validate
