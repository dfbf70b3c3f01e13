// The process-wide objects of the extension in one place: the interned names (one list, made together)
// and the standard library's types and functions (one record, filled together). Both are made on first
// use in once-only cells and never released.
#pragma once

#include <Python.h>
// datetime.h defines a per-file static pointer that this project does not use: everything goes through
// Stdlib::datetime_api, so that the capsule is imported once for the whole extension.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-variable"
#include <datetime.h>
#pragma GCC diagnostic pop

#include "tools/once.hpp"

namespace tools {

// Every interned name the extension uses: X(member, text).
#define BRISAL_INTERNED_NAMES(X)                           \
  X(abstract, "abstract")                                  \
  X(adding, "adding")                                      \
  X(all, "all")                                            \
  X(astimezone, "astimezone")                              \
  X(attname, "attname")                                    \
  X(blank, "blank")                                        \
  X(brisal_core_setting, "BRISAL_CORE")                    \
  X(build_absolute_uri, "build_absolute_uri")              \
  X(code, "code")                                          \
  X(concrete_fields, "concrete_fields")                    \
  X(context, "context")                                    \
  X(context_attr, "_context")                              \
  X(create_decimal, "_create_decimal")                     \
  X(current_scheme_host, "_current_scheme_host")           \
  X(data, "data")                                          \
  X(db, "db")                                              \
  X(dead_receivers, "_dead_receivers")                     \
  X(dunder_class, "__class__")                             \
  X(dunder_dict, "__dict__")                               \
  X(dunder_init, "__init__")                               \
  X(dunder_new, "__new__")                                 \
  X(dunder_setattr, "__setattr__")                         \
  X(fetch_mode, "fetch_mode")                              \
  X(fields_cache, "fields_cache")                          \
  X(format, "format")                                      \
  X(fromisoformat, "fromisoformat")                        \
  X(fromutc, "fromutc")                                    \
  X(get, "get")                                            \
  X(get_attribute, "get_attribute")                        \
  X(get_params, "GET")                                     \
  X(instance, "instance")                                  \
  X(int_attr, "int")                                       \
  X(invalid, "invalid")                                    \
  X(invalid_choice, "invalid_choice")                      \
  X(is_safe, "is_safe")                                    \
  X(isoformat, "isoformat")                                \
  X(items, "items")                                        \
  X(lookup_field, "lookup_field")                          \
  X(lookup_url_kwarg, "lookup_url_kwarg")                  \
  X(max_decimal_places, "max_decimal_places")              \
  X(max_digits, "max_digits")                              \
  X(max_string_length, "max_string_length")                \
  X(max_whole_digits, "max_whole_digits")                  \
  X(meta, "_meta")                                         \
  X(model_loading, "MODEL_LOADING")                        \
  X(null, "null")                                          \
  X(off, "off")                                            \
  X(output_field, "output_field")                          \
  X(parent, "parent")                                      \
  X(pk, "pk")                                              \
  X(prec, "prec")                                          \
  X(prefetch_done, "_prefetch_done")                       \
  X(prefetch_related_lookups, "_prefetch_related_lookups") \
  X(prefetched_objects_cache, "_prefetched_objects_cache") \
  X(quantize, "quantize")                                  \
  X(live_receivers, "_live_receivers")                     \
  X(receivers, "receivers")                                \
  X(request, "request")                                    \
  X(request_attr, "_request")                              \
  X(required, "required")                                  \
  X(result_cache, "_result_cache")                         \
  X(send, "send")                                          \
  X(sender_receivers_cache, "sender_receivers_cache")      \
  X(state, "_state")                                       \
  X(thread_id, "thread_id")                                \
  X(to_representation, "to_representation")                \
  X(timezone, "timezone")                                  \
  X(traced, "traced")                                      \
  X(update, "update")                                      \
  X(use_caching, "use_caching")                            \
  X(use_tz, "USE_TZ")                                      \
  X(utcoffset, "utcoffset")                                \
  X(value, "value")                                        \
  X(versioning_scheme, "versioning_scheme")                \
  X(views, "views")                                        \
  X(wrapped, "_wrapped")                                   \
  X(view_name, "view_name")

// The interned strs of BRISAL_INTERNED_NAMES (borrowed, never released), plus the keyword-name tuple
// ("code",) built from them.
struct Names {
#define BRISAL_NAME_MEMBER(member, text) PyObject* member = nullptr;
  BRISAL_INTERNED_NAMES(BRISAL_NAME_MEMBER)
#undef BRISAL_NAME_MEMBER
  PyObject* code_kwnames = nullptr;
  PyObject* context_kwnames = nullptr;
};

// How a uuid.UUID is made without UUID.__init__ when the class is as the standard library defines it:
// object.__new__ is the class's tp_alloc, and object.__setattr__ of a slot is PyMember_SetOne on the
// slot's member. Both hold only while the class is unchanged, which its type version tells: any
// assignment to the class (or its bases) clears the version, and versions are never reused.
struct UuidLayout {
  PyMemberDef* int_slot = nullptr;
  PyMemberDef* is_safe_slot = nullptr;
  unsigned int version = 0;  // 0: the direct way is never taken
};

// The standard library objects the extension uses (borrowed, held for the process).
struct Stdlib {
  const PyDateTime_CAPI* datetime_api = nullptr;  // the datetime capsule's table
  PyObject* decimal_type = nullptr;               // decimal.Decimal
  PyObject* decimal_getcontext = nullptr;         // decimal.getcontext
  PyObject* uuid_type = nullptr;                  // uuid.UUID (a type)
  PyObject* uuid_safe_unknown = nullptr;          // uuid.SafeUUID.unknown
  UuidLayout uuid_layout;                         // read from uuid.UUID
  PyObject* mapping_class = nullptr;              // collections.abc.Mapping
  PyObject* json_decode_error = nullptr;          // json.decoder.JSONDecodeError
  PyObject* zoneinfo_type = nullptr;              // zoneinfo.ZoneInfo; nullptr when it cannot be imported
  // The unbound methods datetime.timezone.utcoffset and zoneinfo.ZoneInfo.fromutc when calling them is
  // provably what the instance's method call does (see fixed_method in runtime.cpp), else None.
  PyObject* timezone_utcoffset = nullptr;
  PyObject* zoneinfo_fromutc = nullptr;
};

namespace runtime_detail {
extern OnceValue<Names> names_cell;
extern OnceValue<Stdlib> stdlib_cell;
bool fill_names(Names& out);
bool fill_stdlib(Stdlib& out);
}  // namespace runtime_detail

// The names, made on first use; nullptr with an exception set when making them failed (a later call
// tries again).
inline const Names* names() noexcept { return runtime_detail::names_cell.get(runtime_detail::fill_names); }

// The standard library objects, imported on first use; nullptr with an exception set when an import
// failed (a later call tries again). May run the imported modules' code on first use.
inline const Stdlib* stdlib() noexcept { return runtime_detail::stdlib_cell.get(runtime_detail::fill_stdlib); }

// Stdlib::datetime_api, or nullptr with an exception set.
inline const PyDateTime_CAPI* datetime_api() noexcept {
  const Stdlib* lib = stdlib();
  return lib ? lib->datetime_api : nullptr;
}

// decimal.getcontext().prec of the calling thread, or -1 with an exception set. May run Python code.
Py_ssize_t decimal_context_precision();

}  // namespace tools
