// Parsing of get schemas into Get plans.
#include "getattr/get.hpp"

#include <string_view>

#include "tools/errors.hpp"
#include "tools/iterate.hpp"
#include "tools/kinds.hpp"
#include "tools/schema.hpp"

namespace getattr {
namespace {

// Names are literals, so kind_name() can hand out name.data() as a C string.
struct KindInfo {
  std::string_view name;  // a literal: NUL-terminated
  GetKind kind;
  bool in_schema;
};

// Every kind, in the order of GetKind's tags, with the name schemas and describe() use.
constexpr KindInfo kinds[] = {
    {"attrs", GetKind::Attrs, true},          {"many", GetKind::Many, true},     {"star", GetKind::Star, true},
    {"pk_attname", GetKind::PkAttname, true}, {"python", GetKind::Python, true},
};

// Every relation kind needs an interned cache_name. An unknown kind raises ValueError quoting the
// original kind_value object through %U.
bool parse_relation(PyObject* step, PyObject* kind_value, std::string_view kind, Relation& out) {
  Ref cache_name;
  {
    Ref value = tools::req_item(step, "cache_name");
    if (!value) return false;
    cache_name = tools::intern_str(value.get());
    if (!cache_name) return false;
  }
  if (kind == "many") {
    Ref value = tools::req_item(step, "required");
    if (!value) return false;
    RelMany many;
    if (!tools::str_list(value.get(), many.required)) return false;
    many.cache_name = std::move(cache_name);
    out = std::move(many);
    return true;
  }
  // A forward relation's "null" defaults to false, so a cached None is then not used as a value.
  if (kind == "forward") {
    bool null = false;
    if (!tools::opt_bool(step, "null", false, null)) return false;
    out = RelForward{std::move(cache_name), null};
    return true;
  }
  if (kind == "reverse_one") {
    out = RelReverseOne{std::move(cache_name)};
    return true;
  }
  return tools::raise_format(PyExc_ValueError, "unknown relation kind '%U'", kind_value);
}

// A non-dict item is a plain attribute name. A dict item is a relation step that needs kind, name
// and model.
bool parse_step(PyObject* item, Step& out) {
  if (!PyDict_Check(item)) {
    Ref name = tools::intern_str(item);
    if (!name) return false;
    out = AttrStep{std::move(name)};
    return true;
  }
  Ref kind_value = tools::req_item(item, "kind");
  if (!kind_value) return false;
  std::string_view kind;
  if (!tools::str_text(kind_value.get(), kind)) return false;
  RelStep rel;
  if (!parse_relation(item, kind_value.get(), kind, rel.relation)) return false;
  Ref name = tools::req_item(item, "name");
  if (!name) return false;
  rel.name = tools::intern_str(name.get());
  if (!rel.name) return false;
  rel.model = tools::req_item(item, "model");
  if (!rel.model) return false;
  // native_chain compares the current object's exact type with `model` by identity, so `model`
  // must be a type.
  if (!PyType_Check(rel.model.get())) return tools::type_error(rel.model.get(), "type");
  out = std::move(rel);
  return true;
}

}  // namespace

// On any failing item `out` is cleared, so no partial step list remains.
bool parse_steps(PyObject* list, std::vector<Step>& out) {
  out.clear();
  if (!PyList_Check(list)) return tools::type_error(list, "list");
  bool ok = tools::for_each_list_item(list, [&](PyObject* item) {
    Step step;
    if (!parse_step(item, step)) return false;
    out.push_back(std::move(step));
    return true;
  });
  if (!ok) out.clear();
  return ok;
}

bool parse_get(PyObject* read_schema, Get& out) {
  // The reset makes kind Python, so when the "get" key is missing the function returns true with
  // the Python plan.
  out = Get{};
  Ref get;
  if (tools::opt_item(read_schema, "get", get) == tools::Lookup::Error) return false;
  if (!get) return true;
  PyObject* schema = get.get();
  if (!PyDict_Check(schema)) return tools::type_error(schema, "dict");
  const KindInfo* info = tools::schema_kind(schema, kinds, "get");
  if (!info) return false;
  switch (info->kind) {
    case GetKind::Attrs:
    case GetKind::Many: {
      Ref attrs = tools::req_item(schema, "attrs");
      if (!attrs || !parse_steps(attrs.get(), out.steps)) return false;
      out.kind = info->kind;
      // With a single AttrStep, read_value can use one direct access instead of native_chain.
      // only_name borrows from out.steps and stays valid only while that vector is not changed.
      if (out.kind == GetKind::Attrs && out.steps.size() == 1) {
        if (const auto* attr = std::get_if<AttrStep>(&out.steps.front())) out.only_name = attr->name.get();
      }
      return true;
    }
    case GetKind::Star:
      out.kind = GetKind::Star;
      return true;
    // The kind is already Python from the reset above.
    case GetKind::Python:
      return true;
    case GetKind::PkAttname: {
      Ref attname = tools::req_item(schema, "attname");
      if (!attname) return false;
      out.attname = tools::intern_str(attname.get());
      if (!out.attname) return false;
      // attname is reset on failure, so `out` is left with its default kind and no attname.
      if (!tools::opt_bool(schema, "from_dict", false, out.from_dict)) {
        out.attname.reset();
        return false;
      }
      out.kind = GetKind::PkAttname;
      return true;
    }
  }
  return true;
}

const char* kind_name(GetKind kind) noexcept {
  // This checks at compile time that `kinds` follows GetKind's tag order, which the look-up by
  // kind_entry depends on.
  static_assert(tools::in_kind_order(kinds));
  return tools::kind_entry(kinds, kind).name.data();
}

}  // namespace getattr
