// Parsing of val schemas into Val plans, and their kind names.
#include "validate/plan.hpp"

#include <string_view>

#include "nested/loops.hpp"
#include "tools/errors.hpp"
#include "tools/kinds.hpp"
#include "tools/runtime.hpp"
#include "tools/schema.hpp"

namespace validate {
namespace {

// An optional signed 64-bit bound through the interpreter's integer conversion.
bool opt_long(PyObject* schema, const char* key, std::optional<int64_t>& out) {
  // A missing key resets `out` and succeeds; a lookup failure returns false with `out` untouched.
  // Otherwise the item goes through PyLong_AsLong, so a value outside the C long range or a
  // non-integer fails with the interpreter's exception set.
  Ref item;
  if (tools::opt_item(schema, key, item) == tools::Lookup::Error) return false;
  out.reset();
  if (!item) return true;
  long value = PyLong_AsLong(item.get());
  // -1 is also a real bound, so only the pending exception tells a failed conversion apart from a
  // schema that asks for -1.
  if (value == -1 && PyErr_Occurred()) return false;
  out = static_cast<int64_t>(value);
  return true;
}

// An optional double bound: an exact float as it is, anything else through float conversion.
bool opt_double(PyObject* schema, const char* key, std::optional<double>& out) {
  // Reads the same way as opt_long. PyFloat_AsDouble takes an exact float as it is and tries float
  // conversion on anything else.
  Ref item;
  if (tools::opt_item(schema, key, item) == tools::Lookup::Error) return false;
  out.reset();
  if (!item) return true;
  double value = PyFloat_AsDouble(item.get());
  // As in opt_long, -1.0 is a legitimate bound, so the pending exception is what marks failure.
  if (value == -1.0 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

// An optional str (a subclass is accepted); missing or None leaves `out` empty.
bool opt_str(PyObject* schema, const char* key, Ref& out) {
  Ref item;
  if (tools::opt_item(schema, key, item) == tools::Lookup::Error) return false;
  // A present non-str item raises TypeError through tools::type_error, whose result is returned as
  // the failure.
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
  // The datetime C API is fetched only when a bound is present; a null API fails the read.
  const PyDateTime_CAPI* api = tools::datetime_api();
  if (!api) return false;
  PyObject* delta = item.get();
  if (!PyObject_TypeCheck(delta, api->DeltaType)) return tools::type_error(delta, "timedelta");
  // A timedelta keeps its fields normalised (0 <= seconds < 86400, 0 <= microseconds < 10^6), so
  // they are copied directly. That makes them comparable with DeltaFields from
  // parse_duration_text.
  out = DeltaFields{PyDateTime_DELTA_GET_DAYS(delta), PyDateTime_DELTA_GET_SECONDS(delta),
                    PyDateTime_DELTA_GET_MICROSECONDS(delta)};
  return true;
}

// Reads max_length first and min_length second. The && stops at the first failure, so its
// exception is the one reported.
bool read_lengths(PyObject* schema, std::optional<uint64_t>& max_length, std::optional<uint64_t>& min_length) {
  return tools::opt_usize(schema, "max_length", max_length) && tools::opt_usize(schema, "min_length", min_length);
}

}  // namespace

namespace {

// One row of the kind table. in_schema is false only for nested_many, which schemas spell as
// "nested" with "many" set.
struct KindInfo {
  std::string_view name;
  ValKind kind;
  bool in_schema;
};

// Every kind, in the order of ValKind's tags, with the name schemas and describe() use.
constexpr KindInfo kinds[] = {
    {"char", ValKind::Char, true},         {"int", ValKind::Int, true},
    {"float", ValKind::Float, true},       {"bool", ValKind::Bool, true},
    {"decimal", ValKind::Decimal, true},   {"date", ValKind::Date, true},
    {"datetime", ValKind::DateTime, true}, {"uuid", ValKind::Uuid, true},
    {"choice", ValKind::Choice, true},     {"list", ValKind::List, true},
    {"nested", ValKind::Nested, true},     {"nested_many", ValKind::NestedMany, false},  // "nested" with "many"
    {"python", ValKind::Python, true},     {"json", ValKind::Json, true},
    {"time", ValKind::Time, true},         {"duration", ValKind::Duration, true},
    {"dict", ValKind::Dict, true},
};

}  // namespace

bool Val::parse(PyObject* schema, Val& out) {
  // Resets `out` before anything can fail, so every failure path below leaves the default plan.
  out = Val{};
  const KindInfo* info = tools::schema_kind(schema, kinds, "validator");
  if (!info) return false;
  // The plan is built aside, so that a broken schema leaves `out` as the default plan.
  Val made;
  made.kind_ = info->kind;
  // Each case reads its kind's options into a local spec and stores it in `made`. Returning false
  // means an exception is set.
  const bool parsed = [&]() -> bool {
    switch (info->kind) {
      // These kinds have no options to read.
      case ValKind::Uuid:
      case ValKind::Python:
      case ValKind::NestedMany:
        return true;
      case ValKind::Json: {
        JsonSpec spec;
        if (!tools::opt_bool(schema, "binary", false, spec.binary)) return false;
        made.data_ = spec;
        return true;
      }
      case ValKind::Char: {
        CharSpec spec;
        // Defaults when a key is absent: allow_blank false, trim_whitespace true, email false,
        // ip_address false, and no length bounds.
        if (!tools::opt_bool(schema, "allow_blank", false, spec.allow_blank) ||
            !tools::opt_bool(schema, "trim_whitespace", true, spec.trim_whitespace) ||
            !read_lengths(schema, spec.max_length, spec.min_length) ||
            !tools::opt_bool(schema, "email", false, spec.email) ||
            !tools::opt_bool(schema, "ip_address", false, spec.ip_address)) {
          return false;
        }
        made.data_ = spec;
        return true;
      }
      case ValKind::Int: {
        IntSpec spec;
        if (!opt_long(schema, "max_value", spec.max_value) || !opt_long(schema, "min_value", spec.min_value)) {
          return false;
        }
        made.data_ = spec;
        return true;
      }
      case ValKind::Float: {
        FloatSpec spec;
        if (!opt_double(schema, "max_value", spec.max_value) || !opt_double(schema, "min_value", spec.min_value) ||
            !tools::opt_bool(schema, "non_finite_invalid", false, spec.non_finite_invalid)) {
          return false;
        }
        made.data_ = spec;
        return true;
      }
      case ValKind::Bool: {
        BoolSpec spec;
        if (!tools::opt_bool(schema, "allow_null", false, spec.allow_null)) return false;
        made.data_ = spec;
        return true;
      }
      case ValKind::Decimal: {
        DecimalSpec spec;
        if (!tools::opt_usize(schema, "max_digits", spec.max_digits) ||
            !tools::opt_usize(schema, "decimal_places", spec.decimal_places)) {
          return false;
        }
        made.data_ = spec;
        return true;
      }
      case ValKind::Date: {
        DateSpec spec;
        if (!opt_str(schema, "invalid_format", spec.invalid_format)) return false;
        made.data_ = std::move(spec);
        return true;
      }
      case ValKind::DateTime: {
        DateTimeSpec spec;
        // The timezone options are read before invalid_format, so a broken tz setting is reported
        // first.
        if (!repr::DateTimeTz::parse(schema, spec.tz) || !opt_str(schema, "invalid_format", spec.invalid_format)) {
          return false;
        }
        made.data_ = std::move(spec);
        return true;
      }
      case ValKind::Time: {
        TimeSpec spec;
        if (!opt_str(schema, "invalid_format", spec.invalid_format)) return false;
        made.data_ = std::move(spec);
        return true;
      }
      case ValKind::Duration: {
        DurationSpec spec;
        if (!opt_str(schema, "invalid_format", spec.invalid_format) ||
            !opt_delta(schema, "max_value", spec.max_value) || !opt_delta(schema, "min_value", spec.min_value)) {
          return false;
        }
        made.data_ = std::move(spec);
        return true;
      }
      case ValKind::Choice: {
        ChoiceSpec spec;
        // The map is required and must be a dict; an empty Ref means the lookup or type check
        // failed.
        spec.map = tools::req_dict(schema, "map");
        if (!spec.map || !tools::opt_bool(schema, "allow_blank", false, spec.allow_blank)) return false;
        made.data_ = std::move(spec);
        return true;
      }
      case ValKind::List:
      case ValKind::Dict: {
        // "list" and "dict" share ListSpec; only "list" reads length bounds and
        // child_error_messages.
        const bool list = info->kind == ValKind::List;
        Ref child_schema = tools::req_dict(schema, "child");
        if (!child_schema) return false;
        ListSpec spec;
        // The child plan is allocated before the recursive parse writes into it. If that parse
        // fails, the spec is dropped with the rest of `made`.
        spec.child = std::make_unique<Val>();
        // A schema nested deeper than the interpreter's recursion limit fails with RecursionError
        // instead of exhausting the C stack.
        {
          // The guard only spans the child's parse. Each nesting level of list or dict adds one
          // level of depth.
          tools::RecursionGuard depth(" while compiling a val schema");
          if (!depth.ok() || !parse(child_schema.get(), *spec.child)) return false;
        }
        if (!tools::opt_bool(schema, "child_allow_null", false, spec.child_allow_null) ||
            !tools::opt_bool(schema, "allow_empty", true, spec.allow_empty) ||
            (list && !read_lengths(schema, spec.max_length, spec.min_length))) {
          return false;
        }
        if (list) {
          Ref messages;
          if (tools::opt_item(schema, "child_error_messages", messages) == tools::Lookup::Error) return false;
          // An absent or None child_error_messages leaves the spec without one; any other non-dict
          // value raises TypeError.
          if (messages && messages.get() != Py_None) {
            if (!PyDict_Check(messages.get())) return tools::type_error(messages.get(), "dict");
            spec.child_error_messages = std::move(messages);
          }
        }
        made.data_ = std::move(spec);
        return true;
      }
      case ValKind::Nested: {
        NestedSpec spec;
        // The serializer is required and must pass nested::is_serializer; otherwise TypeError
        // names CompiledSerializer.
        spec.serializer = tools::req_item(schema, "serializer");
        if (!spec.serializer) return false;
        if (!nested::is_serializer(spec.serializer.get())) {
          return tools::type_error(spec.serializer.get(), "CompiledSerializer");
        }
        bool many = false;
        if (!tools::opt_bool(schema, "many", false, many)) return false;
        // allow_empty and the lengths are read only with many; a single nested plan keeps the
        // spec's defaults.
        if (many && (!tools::opt_bool(schema, "allow_empty", true, spec.allow_empty) ||
                     !read_lengths(schema, spec.max_length, spec.min_length))) {
          return false;
        }
        if (many) {
          Ref shape;
          const tools::Lookup found = tools::opt_item(schema, "item_errors", shape);
          if (found == tools::Lookup::Error) return false;
          // An absent or None item_errors keeps NestedSpec's default. Only the texts "list" and
          // "dict" are accepted; any other str raises ValueError.
          if (found == tools::Lookup::Present && shape.get() != Py_None) {
            std::string_view text;
            if (!tools::str_text(shape.get(), text)) return false;
            if (text == "list") {
              spec.item_errors = NestedSpec::ItemErrors::List;
            } else if (text == "dict") {
              spec.item_errors = NestedSpec::ItemErrors::Dict;
            } else {
              return tools::raise_format(PyExc_ValueError, "unknown item_errors '%U' (\"list\" or \"dict\")",
                                         shape.get());
            }
          }
        }
        // The schema's "nested" row serves both forms, so the kind is chosen here. For example,
        // {"kind": "nested", "many": true} ends as NestedMany.
        made.kind_ = many ? ValKind::NestedMany : ValKind::Nested;
        made.data_ = std::move(spec);
        return true;
      }
    }
    return true;
  }();
  if (!parsed) return false;
  // `out` is replaced only once the whole schema has been read.
  out = std::move(made);
  return true;
}

std::string Val::kind_name() const {
  // The table must follow ValKind's tag order; this is checked at build time.
  static_assert(tools::in_kind_order(kinds));
  const bool is_container = kind_ == ValKind::List || kind_ == ValKind::Dict;
  // Containers pass their child plan so kind_text can include it; every other kind passes null.
  return tools::kind_text(kinds, kind_, is_container ? list_spec().child.get() : nullptr);
}

}  // namespace validate
