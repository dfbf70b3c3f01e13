// Kind tables: the one list of a plan family's kinds with their names, read both ways (name to kind
// when a schema is parsed, kind to name for describe()).
#pragma once

#include <Python.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "tools/errors.hpp"
#include "tools/ref.hpp"
#include "tools/schema.hpp"

namespace tools {

// A table's entries have `name` (a std::string_view of a literal), `kind` (an enum whose values index
// the table) and `in_schema` (false for a kind that no schema names by its type, such as "nested_many",
// which "nested" with "many" gives).

// True when every entry sits at the index of its kind's value (checked with static_assert).
template <class Entry, size_t N>
constexpr bool in_kind_order(const Entry (&table)[N]) noexcept {
  for (size_t i = 0; i < N; ++i) {
    if (static_cast<size_t>(table[i].kind) != i) return false;
  }
  return true;
}

// The entry a schema's type names, or nullptr.
template <class Entry, size_t N>
constexpr const Entry* kind_by_name(const Entry (&table)[N], std::string_view name) noexcept {
  for (const Entry& entry : table) {
    if (entry.in_schema && entry.name == name) return &entry;
  }
  return nullptr;
}

// The entry of `kind`.
template <class Entry, size_t N, class Kind>
constexpr const Entry& kind_entry(const Entry (&table)[N], Kind kind) noexcept {
  return table[static_cast<size_t>(kind)];
}

// The entry that the schema's "type" names, or nullptr with the exception set: the missing-key or
// conversion error, or ValueError "unknown <family> type '<type>'".
template <class Entry, size_t N>
const Entry* schema_kind(PyObject* schema, const Entry (&table)[N], const char* family) {
  Ref type_value = req_item(schema, "type");
  if (!type_value) return nullptr;
  std::string_view type;
  if (!str_text(type_value.get(), type)) return nullptr;
  const Entry* entry = kind_by_name(table, type);
  if (!entry) return raise_format(PyExc_ValueError, "unknown %s type '%U'", family, type_value.get());
  return entry;
}

// The name describe() shows for `kind`: the table's, with the child plan's in brackets for a container.
template <class Entry, size_t N, class Kind, class Child>
std::string kind_text(const Entry (&table)[N], Kind kind, const Child* child) {
  std::string name(kind_entry(table, kind).name);
  if (child) {
    name += '[';
    name += child->kind_name();
    name += ']';
  }
  return name;
}

}  // namespace tools
