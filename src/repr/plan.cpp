// Parsing of repr schemas into Repr plans, and their kind names.
#include "repr/plan.hpp"

#include <string_view>

#include "nested/loops.hpp"
#include "tools/errors.hpp"
#include "tools/kinds.hpp"
#include "tools/schema.hpp"

namespace repr {

// A present "timezone" decides alone: the result is Fixed with that tzinfo, and "use_tz" is not
// read. Without it, "use_tz" (default false) picks Current or Naive, so {"use_tz": True} gives
// Current. `out` is reset first, so a lookup error leaves it Naive with no zone.
bool DateTimeTz::parse(PyObject* schema, DateTimeTz& out) {
  out = DateTimeTz{};
  Ref zone;
  if (tools::opt_item(schema, "timezone", zone) == tools::Lookup::Error) return false;
  if (zone) {
    out.state = State::Fixed;
    out.zone = std::move(zone);
    return true;
  }
  bool use_tz = false;
  if (!tools::opt_bool(schema, "use_tz", false, use_tz)) return false;
  out.state = use_tz ? State::Current : State::Naive;
  return true;
}

namespace {

// One row of the kind table. in_schema is false only for nested_many, which parse() builds from
// "nested" with "many". kept_type is the type that keeps() compares a value against.
struct KindInfo {
  std::string_view name;
  ReprKind kind;
  bool in_schema;
  PyTypeObject* kept_type;  // values of exactly this type are their own output
};

// Every kind, in the order of ReprKind, with the name schemas and describe() use.
constexpr KindInfo kinds[] = {
    {"passthrough", ReprKind::Passthrough, true, nullptr},
    {"str", ReprKind::Str, true, &PyUnicode_Type},
    {"int", ReprKind::Int, true, &PyLong_Type},
    {"float", ReprKind::Float, true, &PyFloat_Type},
    {"bool", ReprKind::Bool, true, &PyBool_Type},
    {"decimal", ReprKind::Decimal, true, nullptr},
    {"date", ReprKind::Date, true, nullptr},
    {"datetime", ReprKind::DateTime, true, nullptr},
    {"time", ReprKind::Time, true, nullptr},
    {"uuid", ReprKind::Uuid, true, nullptr},
    {"choice", ReprKind::Choice, true, nullptr},
    {"list", ReprKind::List, true, nullptr},
    {"dict", ReprKind::Dict, true, nullptr},
    {"nested", ReprKind::Nested, true, nullptr},
    {"nested_many", ReprKind::NestedMany, false, nullptr},  // "nested" with "many"
    {"pk", ReprKind::Pk, true, nullptr},
    {"pk_many", ReprKind::PkMany, true, nullptr},
    {"method", ReprKind::Method, true, nullptr},
    {"model_attr", ReprKind::ModelAttr, true, nullptr},
    {"python", ReprKind::Python, true, nullptr},
    {"method_of", ReprKind::MethodOf, true, nullptr},
    {"slug", ReprKind::Slug, true, nullptr},
    {"to_str", ReprKind::ToStr, true, nullptr},
    {"multiple_choice", ReprKind::MultipleChoice, true, nullptr},
    {"duration", ReprKind::Duration, true, nullptr},
};

}  // namespace

// `out` is reset to the default plan (kind Python, no payload) before anything can fail. The table
// row chosen by the schema's kind then decides which keys are read. Each case stops at its first
// missing or ill-typed key, with the exception already set by the tools helper, and its false is
// passed on.
bool Repr::parse(PyObject* schema, Repr& out) {
  out = Repr{};
  const KindInfo* info = tools::schema_kind(schema, kinds, "repr");
  if (!info) return false;
  // The plan is built aside, so that a broken schema leaves `out` as the default plan.
  Repr made;
  made.kind_ = info->kind;
  made.kept_type_ = info->kept_type;
  const bool parsed = [&]() -> bool {
    switch (info->kind) {
      case ReprKind::Passthrough:
      case ReprKind::Pk:
        // These kinds give every value back as it is, so keeps() answers true without looking at
        // the type.
        made.keeps_all_ = true;
        return true;
      case ReprKind::Str:
      case ReprKind::Int:
      case ReprKind::Float:
      case ReprKind::Bool:
      case ReprKind::Date:
      case ReprKind::Time:
      case ReprKind::Uuid:
      case ReprKind::PkMany:
      case ReprKind::Python:
      case ReprKind::ToStr:
      case ReprKind::NestedMany:
        // No payload: data_ stays monostate, and the kind plus kept_type_ from the table are the
        // whole plan.
        return true;
      case ReprKind::Decimal: {
        DecimalSpec spec;
        // Both limits are optional. coerce_to_string defaults to true, unlike the other boolean
        // keys of these schemas, which default to false.
        if (!tools::opt_usize(schema, "decimal_places", spec.decimal_places) ||
            !tools::opt_usize(schema, "max_digits", spec.max_digits) ||
            !tools::opt_bool(schema, "coerce_to_string", true, spec.coerce_to_string)) {
          return false;
        }
        made.data_ = spec;
        return true;
      }
      case ReprKind::DateTime: {
        DateTimeTz tz;
        if (!DateTimeTz::parse(schema, tz)) return false;
        made.data_ = std::move(tz);
        return true;
      }
      case ReprKind::Choice: {
        Ref map = tools::req_dict(schema, "map");
        if (!map) return false;
        made.data_ = ChoiceSpec{std::move(map)};
        return true;
      }
      case ReprKind::List:
      case ReprKind::Dict: {
        Ref child_schema = tools::req_dict(schema, "child");
        if (!child_schema) return false;
        // The child plan is held through unique_ptr in ContainerSpec, which is what lets a Repr
        // contain another Repr.
        auto child = std::make_unique<Repr>();
        // A schema nested deeper than the interpreter's recursion limit fails with RecursionError
        // instead of exhausting the C stack.
        tools::RecursionGuard depth(" while compiling a repr schema");
        // The guard lives only for this case block, so each list or dict level counts once. For
        // "list[dict[int]]", two guards are held while the int plan is parsed.
        if (!depth.ok() || !parse(child_schema.get(), *child)) return false;
        Ref child_field = tools::req_item(schema, "child_field");
        if (!child_field) return false;
        bool convert_none = false;
        // Only a list reads "convert_none"; a dict plan always keeps it false.
        if (info->kind == ReprKind::List && !tools::opt_bool(schema, "convert_none", false, convert_none)) return false;
        made.data_ = ContainerSpec{std::move(child), std::move(child_field), convert_none};
        return true;
      }
      case ReprKind::Nested: {
        Ref serializer = tools::req_item(schema, "serializer");
        if (!serializer) return false;
        // Only a CompiledSerializer of exactly that type passes, since is_serializer compares the
        // type itself.
        if (!nested::is_serializer(serializer.get())) return tools::type_error(serializer.get(), "CompiledSerializer");
        bool many = false;
        if (!tools::opt_bool(schema, "many", false, many)) return false;
        // The kind is rewritten here, so a "nested" schema with many=True reports "nested_many"
        // from kind_name().
        made.kind_ = many ? ReprKind::NestedMany : ReprKind::Nested;
        made.data_ = NestedSpec{std::move(serializer)};
        return true;
      }
      case ReprKind::Method: {
        Ref method = tools::req_item(schema, "method");
        if (!method) return false;
        bool served = false;
        if (!tools::opt_bool(schema, "served", false, served)) return false;
        made.data_ = MethodSpec{std::move(method), served};
        return true;
      }
      case ReprKind::ModelAttr: {
        Ref attname = tools::req_item(schema, "attname");
        if (!attname) return false;
        // The attribute name is kept interned, as ModelAttrSpec requires. A value that intern_str
        // cannot intern fails the schema.
        Ref interned = tools::intern_str(attname.get());
        if (!interned) return false;
        made.data_ = ModelAttrSpec{std::move(interned)};
        return true;
      }
      case ReprKind::MethodOf: {
        Ref name = tools::req_item(schema, "name");
        if (!name) return false;
        Ref interned = tools::intern_str(name.get());
        if (!interned) return false;
        made.data_ = MethodOfSpec{std::move(interned)};
        return true;
      }
      case ReprKind::Slug: {
        Ref attrs = tools::req_item(schema, "attrs");
        if (!attrs) return false;
        SlugSpec spec;
        if (!tools::str_list(attrs.get(), spec.attrs)) return false;
        // An empty list is rejected, so every slug plan has at least one attribute to read.
        if (spec.attrs.empty()) return tools::raise(PyExc_ValueError, "a slug plan needs at least one attribute");
        made.data_ = std::move(spec);
        return true;
      }
      case ReprKind::Duration: {
        DurationSpec spec;
        if (!tools::opt_bool(schema, "iso", false, spec.iso)) return false;
        made.data_ = spec;
        return true;
      }
      case ReprKind::MultipleChoice: {
        Ref map = tools::req_dict(schema, "map");
        if (!map) return false;
        MultipleChoiceSpec spec{std::move(map)};
        if (!tools::opt_bool(schema, "as_set", false, spec.as_set)) return false;
        made.data_ = std::move(spec);
        return true;
      }
    }
    // Every ReprKind has a case above; this return only completes the lambda's paths.
    return true;
  }();
  if (!parsed) return false;
  // The plan is moved in only now, so `out` holds either the default plan or a complete one, never
  // a half-filled one.
  out = std::move(made);
  return true;
}

std::string Repr::kind_name() const {
  // kind_name() relies on the table rows following ReprKind order. A new kind needs its row at the
  // matching position, or this fails to compile.
  static_assert(tools::in_kind_order(kinds));
  const bool is_container = kind_ == ReprKind::List || kind_ == ReprKind::Dict;
  // Containers pass their child plan so that the name nests: a list of dicts of ints reads
  // "list[dict[int]]". Other kinds pass nullptr.
  return tools::kind_text(kinds, kind_, is_container ? container().child.get() : nullptr);
}

}  // namespace repr
