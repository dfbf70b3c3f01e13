// Repr plans: how one value of a read field becomes its primitive output form, compiled once from the
// "repr" schema. Also DateTimeTz, the time-zone setting shared by datetime output and input plans.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tools/ref.hpp"

namespace repr {

using tools::Ref;

struct ReadContext;

// Which zone a datetime is shown or read in.
struct DateTimeTz {
  enum class State : uint8_t { Fixed, Current, Naive };
  State state = State::Naive;
  Ref zone;  // Fixed: the tzinfo given under "timezone"

  // "timezone" (when present and not None) gives Fixed; otherwise "use_tz" picks Current or Naive.
  [[nodiscard]] static bool parse(PyObject* schema, DateTimeTz& out);
};

enum class ReprKind : uint8_t {
  Passthrough,
  Str,
  Int,
  Float,
  Bool,
  Decimal,
  Date,
  DateTime,
  Time,
  Uuid,
  Choice,
  List,
  Dict,
  Nested,
  NestedMany,
  Pk,
  PkMany,
  Method,
  ModelAttr,
  Python,
  MethodOf,
  Slug,
  ToStr,
  MultipleChoice,
  Duration,
};

class Repr;

struct DecimalSpec {
  std::optional<uint64_t> decimal_places;
  std::optional<uint64_t> max_digits;
  bool coerce_to_string = true;
};
struct ChoiceSpec {
  Ref map;  // text form of a stored value -> output
};
struct ContainerSpec {
  std::unique_ptr<Repr> child;  // plan for each item (list) or value (dict)
  Ref child_field;              // its to_representation converts what the child plan does not
  bool convert_none = false;    // list: None items go through the child plan too, else they stay None
};
struct NestedSpec {
  Ref serializer;  // a CompiledSerializer
};
struct MethodSpec {
  Ref method;
  bool served = false;  // called as method(value, serializer being served)
};
struct ModelAttrSpec {
  Ref attname;  // interned
};
struct MethodOfSpec {
  Ref name;  // interned: the method looked up on the serializer being served, at each call
};
struct SlugSpec {
  std::vector<Ref> attrs;  // interned: the attribute chain read from the value
};
struct MultipleChoiceSpec {
  Ref map;              // text form of a chosen value -> output, as for "choice"
  bool as_set = false;  // a set of the outputs, else a list of them without repeats, in first-seen order
};
struct DurationSpec {
  bool iso = false;  // Django's duration_iso_string, else its duration_string
};

class Repr {
 public:
  using Data = std::variant<std::monostate, DecimalSpec, DateTimeTz, ChoiceSpec, ContainerSpec, NestedSpec, MethodSpec,
                            ModelAttrSpec, MethodOfSpec, SlugSpec, MultipleChoiceSpec, DurationSpec>;

  // Builds the plan of a repr schema (a dict). Returns false with an exception set on a broken schema.
  [[nodiscard]] static bool parse(PyObject* schema, Repr& out);

  // The kind name shown by describe(), e.g. "decimal" or "list[dict[int]]".
  [[nodiscard]] std::string kind_name() const;

  // The output form of `value` (never None; the reference is stolen): made natively where the value is
  // of the exact type the kind expects, else field.to_representation(value). `field` is borrowed.
  // Returns an empty Ref with the exception set on failure. Defined in repr/convert.cpp.
  [[nodiscard]] Ref to_repr(const ReadContext& context, PyObject* field, Ref value) const;

  // True when to_repr() would give `value` back as it is, without any call: always for "passthrough" and
  // "pk", for a value of exactly the kind's type for "str", "int", "float" and "bool".
  [[nodiscard]] bool keeps(PyObject* value) const noexcept { return keeps_all_ || Py_TYPE(value) == kept_type_; }

  [[nodiscard]] ReprKind kind() const noexcept { return kind_; }
  // The payload of the kinds that have one; callers check kind() first.
  [[nodiscard]] const DecimalSpec& decimal() const noexcept { return *std::get_if<DecimalSpec>(&data_); }
  [[nodiscard]] const DateTimeTz& tz() const noexcept { return *std::get_if<DateTimeTz>(&data_); }
  [[nodiscard]] const ChoiceSpec& choice() const noexcept { return *std::get_if<ChoiceSpec>(&data_); }
  [[nodiscard]] const ContainerSpec& container() const noexcept { return *std::get_if<ContainerSpec>(&data_); }
  [[nodiscard]] const NestedSpec& nested() const noexcept { return *std::get_if<NestedSpec>(&data_); }
  [[nodiscard]] const MethodSpec& method() const noexcept { return *std::get_if<MethodSpec>(&data_); }
  [[nodiscard]] const ModelAttrSpec& model_attr() const noexcept { return *std::get_if<ModelAttrSpec>(&data_); }
  [[nodiscard]] const MethodOfSpec& method_of() const noexcept { return *std::get_if<MethodOfSpec>(&data_); }
  [[nodiscard]] const SlugSpec& slug() const noexcept { return *std::get_if<SlugSpec>(&data_); }
  [[nodiscard]] const MultipleChoiceSpec& multiple_choice() const noexcept {
    return *std::get_if<MultipleChoiceSpec>(&data_);
  }
  [[nodiscard]] const DurationSpec& duration() const noexcept { return *std::get_if<DurationSpec>(&data_); }

 private:
  ReprKind kind_ = ReprKind::Python;
  bool keeps_all_ = false;
  PyTypeObject* kept_type_ = nullptr;
  Data data_;
};

}  // namespace repr
