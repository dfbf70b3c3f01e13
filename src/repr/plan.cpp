// Parsing of repr schemas into Repr plans, and their kind names.
#include "repr/plan.hpp"

#include <string_view>

#include "nested/loops.hpp"
#include "tools/errors.hpp"
#include "tools/schema.hpp"

namespace repr {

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

struct Simple {
  std::string_view type;
  ReprKind kind;
  PyTypeObject* kept_type;  // values of exactly this type are their own output
};

const Simple simple_kinds[] = {
    {"passthrough", ReprKind::Passthrough, nullptr},
    {"str", ReprKind::Str, &PyUnicode_Type},
    {"int", ReprKind::Int, &PyLong_Type},
    {"float", ReprKind::Float, &PyFloat_Type},
    {"bool", ReprKind::Bool, &PyBool_Type},
    {"date", ReprKind::Date, nullptr},
    {"time", ReprKind::Time, nullptr},
    {"uuid", ReprKind::Uuid, nullptr},
    {"pk", ReprKind::Pk, nullptr},
    {"pk_many", ReprKind::PkMany, nullptr},
    {"python", ReprKind::Python, nullptr},
    {"to_str", ReprKind::ToStr, nullptr},
};

}  // namespace

bool Repr::parse(PyObject* schema, Repr& out) {
  out = Repr{};
  Ref type_value = tools::req_item(schema, "type");
  if (!type_value) return false;
  std::string_view type;
  if (!tools::str_text(type_value.get(), type)) return false;

  for (const Simple& simple : simple_kinds) {
    if (type == simple.type) {
      out.kind_ = simple.kind;
      out.keeps_all_ = simple.kind == ReprKind::Passthrough || simple.kind == ReprKind::Pk;
      out.kept_type_ = simple.kept_type;
      return true;
    }
  }
  if (type == "decimal") {
    DecimalSpec spec;
    if (!tools::opt_usize(schema, "decimal_places", spec.decimal_places) ||
        !tools::opt_usize(schema, "max_digits", spec.max_digits) ||
        !tools::opt_bool(schema, "coerce_to_string", true, spec.coerce_to_string)) {
      return false;
    }
    out.kind_ = ReprKind::Decimal;
    out.data_ = spec;
    return true;
  }
  if (type == "datetime") {
    DateTimeTz tz;
    if (!DateTimeTz::parse(schema, tz)) return false;
    out.kind_ = ReprKind::DateTime;
    out.data_ = std::move(tz);
    return true;
  }
  if (type == "choice") {
    Ref map = tools::req_dict(schema, "map");
    if (!map) return false;
    out.kind_ = ReprKind::Choice;
    out.data_ = ChoiceSpec{std::move(map)};
    return true;
  }
  if (type == "list" || type == "dict") {
    Ref child_schema = tools::req_dict(schema, "child");
    if (!child_schema) return false;
    auto child = std::make_unique<Repr>();
    // A schema nested deeper than the interpreter's recursion limit fails with RecursionError
    // instead of exhausting the C stack.
    tools::RecursionGuard depth(" while compiling a repr schema");
    if (!depth.ok() || !parse(child_schema.get(), *child)) return false;
    Ref child_field = tools::req_item(schema, "child_field");
    if (!child_field) return false;
    bool convert_none = false;
    if (type == "list" && !tools::opt_bool(schema, "convert_none", false, convert_none)) return false;
    out.kind_ = type == "list" ? ReprKind::List : ReprKind::Dict;
    out.data_ = ContainerSpec{std::move(child), std::move(child_field), convert_none};
    return true;
  }
  if (type == "nested") {
    Ref serializer = tools::req_item(schema, "serializer");
    if (!serializer) return false;
    if (!nested::is_serializer(serializer.get())) return tools::type_error(serializer.get(), "CompiledSerializer");
    bool many = false;
    if (!tools::opt_bool(schema, "many", false, many)) return false;
    out.kind_ = many ? ReprKind::NestedMany : ReprKind::Nested;
    out.data_ = NestedSpec{std::move(serializer)};
    return true;
  }
  if (type == "method") {
    Ref method = tools::req_item(schema, "method");
    if (!method) return false;
    bool served = false;
    if (!tools::opt_bool(schema, "served", false, served)) return false;
    out.kind_ = ReprKind::Method;
    out.data_ = MethodSpec{std::move(method), served};
    return true;
  }
  if (type == "model_attr") {
    Ref attname = tools::req_item(schema, "attname");
    if (!attname) return false;
    Ref interned = tools::intern_str(attname.get());
    if (!interned) return false;
    out.kind_ = ReprKind::ModelAttr;
    out.data_ = ModelAttrSpec{std::move(interned)};
    return true;
  }
  if (type == "method_of") {
    Ref name = tools::req_item(schema, "name");
    if (!name) return false;
    Ref interned = tools::intern_str(name.get());
    if (!interned) return false;
    out.kind_ = ReprKind::MethodOf;
    out.data_ = MethodOfSpec{std::move(interned)};
    return true;
  }
  if (type == "slug") {
    Ref attrs = tools::req_item(schema, "attrs");
    if (!attrs) return false;
    SlugSpec spec;
    if (!tools::str_list(attrs.get(), spec.attrs)) return false;
    if (spec.attrs.empty()) {
      return tools::raise(PyExc_ValueError, "a slug plan needs at least one attribute");
    }
    out.kind_ = ReprKind::Slug;
    out.data_ = std::move(spec);
    return true;
  }
  if (type == "multiple_choice") {
    Ref map = tools::req_dict(schema, "map");
    if (!map) return false;
    MultipleChoiceSpec spec{std::move(map)};
    if (!tools::opt_bool(schema, "as_set", false, spec.as_set)) return false;
    out.kind_ = ReprKind::MultipleChoice;
    out.data_ = std::move(spec);
    return true;
  }
  PyErr_Format(PyExc_ValueError, "unknown repr type '%U'", type_value.get());
  return false;
}

std::string Repr::kind_name() const {
  switch (kind_) {
    case ReprKind::Passthrough:
      return "passthrough";
    case ReprKind::Str:
      return "str";
    case ReprKind::Int:
      return "int";
    case ReprKind::Float:
      return "float";
    case ReprKind::Bool:
      return "bool";
    case ReprKind::Decimal:
      return "decimal";
    case ReprKind::Date:
      return "date";
    case ReprKind::DateTime:
      return "datetime";
    case ReprKind::Time:
      return "time";
    case ReprKind::Uuid:
      return "uuid";
    case ReprKind::Choice:
      return "choice";
    case ReprKind::List:
      return "list[" + container().child->kind_name() + "]";
    case ReprKind::Dict:
      return "dict[" + container().child->kind_name() + "]";
    case ReprKind::Nested:
      return "nested";
    case ReprKind::NestedMany:
      return "nested_many";
    case ReprKind::Pk:
      return "pk";
    case ReprKind::PkMany:
      return "pk_many";
    case ReprKind::Method:
      return "method";
    case ReprKind::ModelAttr:
      return "model_attr";
    case ReprKind::Python:
      return "python";
    case ReprKind::MethodOf:
      return "method_of";
    case ReprKind::Slug:
      return "slug";
    case ReprKind::ToStr:
      return "to_str";
    case ReprKind::MultipleChoice:
      return "multiple_choice";
  }
  return "python";
}

}  // namespace repr
