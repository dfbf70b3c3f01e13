// Val plans: how one incoming value of a write field is checked and converted, compiled once from the
// "val" schema.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "repr/plan.hpp"
#include "tools/ref.hpp"
#include "validate/outcome.hpp"
#include "validate/parsers.hpp"

namespace validate {

using tools::Ref;

// The values are the tags of the kinds and stay stable.
enum class ValKind : uint8_t {
  Char = 0,
  Int = 1,
  Float = 2,
  Bool = 3,
  Decimal = 4,
  Date = 5,
  DateTime = 6,
  Uuid = 7,
  Choice = 8,
  List = 9,
  Nested = 10,
  NestedMany = 11,
  Python = 12,
  Json = 13,
  Time = 14,
  Duration = 15,
  Dict = 16,
};

class Val;

struct CharSpec {
  bool allow_blank = false;
  bool trim_whitespace = true;
  bool email = false;
  bool ip_address = false;  // a text holding ':' is declined (an IPv6 address DRF normalises itself)
  std::optional<uint64_t> max_length;
  std::optional<uint64_t> min_length;
};
struct IntSpec {
  std::optional<int64_t> max_value;
  std::optional<int64_t> min_value;
};
struct FloatSpec {
  std::optional<double> max_value;
  std::optional<double> min_value;
  bool non_finite_invalid = false;  // DRF refuses NaN and the infinities (3.18+); else they go to DRF's code
};
struct BoolSpec {
  bool allow_null = false;  // the null texts give None
};
struct DecimalSpec {
  std::optional<uint64_t> max_digits;
  std::optional<uint64_t> decimal_places;
};
// Kinds "date" and "datetime": `invalid_format`, when given, is the text that DRF's 'invalid' message
// gets as its format argument; it is given only when every input format of the field is ISO 8601, so
// that a value no ISO reading accepts is certainly that failure.
struct DateSpec {
  Ref invalid_format;
};
struct DateTimeSpec {
  repr::DateTimeTz tz;
  Ref invalid_format;
};
// Kind "time": `invalid_format` as for "date".
struct TimeSpec {
  Ref invalid_format;
};
// Kind "duration": `invalid_format` is the format text of DRF's 'invalid' message; the bounds are those
// of the field's MaxValueValidator and MinValueValidator (a value beyond one is converted, and the
// validators then say how it fails).
struct DurationSpec {
  Ref invalid_format;
  std::optional<DeltaFields> max_value;
  std::optional<DeltaFields> min_value;
};
struct JsonSpec {
  bool binary = false;  // the input is JSON text (an exact str), parsed as json.loads parses it
};
struct ChoiceSpec {
  Ref map;  // text form of an accepted input -> choice value
  bool allow_blank = false;
};
// "list", and "dict" (no lengths).
struct ListSpec {
  std::unique_ptr<Val> child;
  // "list" only, optional: the child field's error_messages dict, with which the items' built-in failures
  // are reported natively as DRF's ListField reports them ({index: [detail]}).
  Ref child_error_messages;
  bool child_allow_null = false;
  bool allow_empty = true;
  std::optional<uint64_t> max_length;
  std::optional<uint64_t> min_length;
};
struct NestedSpec {
  Ref serializer;  // a CompiledSerializer
  // nested_many only:
  bool allow_empty = true;
  std::optional<uint64_t> max_length;
  std::optional<uint64_t> min_length;
  // How the items' errors are reported: DRF's field in Python (the first failing item declines the whole
  // list), or natively as DRF's ListSerializer raises them: a list with each item's errors ({} for an item
  // without), or a dict of the failing items' errors by index.
  enum class ItemErrors : uint8_t { Python, List, Dict };
  ItemErrors item_errors = ItemErrors::Python;
};

class Val {
 public:
  using Data = std::variant<std::monostate, CharSpec, IntSpec, FloatSpec, BoolSpec, DecimalSpec, DateSpec, DateTimeSpec,
                            ChoiceSpec, ListSpec, NestedSpec, TimeSpec, DurationSpec, JsonSpec>;

  // Builds the plan of a val schema (a dict). Returns false with an exception set on a broken schema.
  [[nodiscard]] static bool parse(PyObject* schema, Val& out);

  // Checks and converts one incoming value (borrowed). `current_tz` is the tzinfo the caller gave, or
  // nullptr. Accepts only what the DRF field itself would return for the value; declines everything
  // else without an exception set; fails only when an interpreter call fails for another reason.
  [[nodiscard]] Outcome validate(PyObject* value, PyObject* current_tz) const;

  // The kind name shown by describe(), e.g. "char" or "list[list[int]]".
  [[nodiscard]] std::string kind_name() const;

  [[nodiscard]] ValKind kind() const noexcept { return kind_; }
  [[nodiscard]] const CharSpec& char_spec() const noexcept { return *std::get_if<CharSpec>(&data_); }
  [[nodiscard]] const IntSpec& int_spec() const noexcept { return *std::get_if<IntSpec>(&data_); }
  [[nodiscard]] const FloatSpec& float_spec() const noexcept { return *std::get_if<FloatSpec>(&data_); }
  [[nodiscard]] const BoolSpec& bool_spec() const noexcept { return *std::get_if<BoolSpec>(&data_); }
  [[nodiscard]] const DecimalSpec& decimal_spec() const noexcept { return *std::get_if<DecimalSpec>(&data_); }
  [[nodiscard]] const DateSpec& date_spec() const noexcept { return *std::get_if<DateSpec>(&data_); }
  [[nodiscard]] const DateTimeSpec& datetime_spec() const noexcept { return *std::get_if<DateTimeSpec>(&data_); }
  [[nodiscard]] const TimeSpec& time_spec() const noexcept { return *std::get_if<TimeSpec>(&data_); }
  [[nodiscard]] const DurationSpec& duration_spec() const noexcept { return *std::get_if<DurationSpec>(&data_); }
  [[nodiscard]] const JsonSpec& json_spec() const noexcept { return *std::get_if<JsonSpec>(&data_); }
  [[nodiscard]] const ChoiceSpec& choice_spec() const noexcept { return *std::get_if<ChoiceSpec>(&data_); }
  // "list" and "dict"
  [[nodiscard]] const ListSpec& list_spec() const noexcept { return *std::get_if<ListSpec>(&data_); }
  [[nodiscard]] const NestedSpec& nested_spec() const noexcept { return *std::get_if<NestedSpec>(&data_); }

 private:
  ValKind kind_ = ValKind::Python;
  Data data_;
};

}  // namespace validate
