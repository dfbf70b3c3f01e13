// Get plans: where on an instance a read field's value comes from, compiled once from the "get" schema.
#pragma once

#include <Python.h>

#include <cstdint>
#include <variant>
#include <vector>

#include "tools/ref.hpp"

namespace getattr {

using tools::Ref;

// A model relation followed by a Rel step, with the Django cache it may be read from.
struct RelMany {
  std::vector<Ref> required;  // attribute names that must be set (not None) before the prefetch cache is used
  Ref cache_name;             // key in _prefetched_objects_cache
};
struct RelForward {
  Ref cache_name;  // key in _state.fields_cache
  bool null;       // a cached None is a valid value
};
struct RelReverseOne {
  Ref cache_name;  // key in _state.fields_cache
};
using Relation = std::variant<RelMany, RelForward, RelReverseOne>;

// Step: read `name` from the current object (item of a mapping, else attribute).
struct AttrStep {
  Ref name;
};
// Step: follow a relation through Django's caches when the current object's type is exactly `model`,
// else read `name` like an AttrStep.
struct RelStep {
  Relation relation;
  Ref name;
  Ref model;
};
using Step = std::variant<AttrStep, RelStep>;

// The five kinds; the values are the tags shown by describe() and must stay stable.
enum class GetKind : uint8_t { Attrs = 0, Many = 1, Star = 2, PkAttname = 3, Python = 4 };

struct Get {
  GetKind kind = GetKind::Python;
  std::vector<Step> steps;        // Attrs, Many
  Ref attname;                    // PkAttname: the concrete column attribute
  bool from_dict = false;         // PkAttname: look in the instance's __dict__ first
  PyObject* only_name = nullptr;  // Attrs whose one step is an AttrStep: its name (owned by `steps`)
};

// Parses the "get" key of a read field schema (absent or None gives Python). Returns false with an
// exception set on a broken schema.
[[nodiscard]] bool parse_get(PyObject* read_schema, Get& out);

// Converts the "attrs" list of a get schema into steps.
[[nodiscard]] bool parse_steps(PyObject* list, std::vector<Step>& out);

// "attrs", "many", "star", "pk_attname" or "python".
const char* kind_name(GetKind kind) noexcept;

}  // namespace getattr
