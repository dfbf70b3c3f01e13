// Reading field schemas (plain dicts written by the host package) with one set of rules and messages,
// plus the text helpers shared by several subsystems: whitespace stripping.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tools/errors.hpp"
#include "tools/ref.hpp"

namespace tools {

// The value under `key` (None included), or KeyError "schema is missing '<key>'".
Ref req_item(PyObject* schema, const char* key);

// The dict (a subclass accepted) under `key`, or the missing-key KeyError / the conversion TypeError
// (target dict).
Ref req_dict(PyObject* schema, const char* key);

// The value under `key`: Present with it in `out`, Absent (`out` untouched) when the key is missing or
// holds None, Error when the lookup raised.
[[nodiscard]] Lookup opt_item(PyObject* schema, const char* key, Ref& out);

// The truth value under `key`, `fallback` when absent or None. Returns false with an exception set
// when the lookup or the truth test raised.
[[nodiscard]] bool opt_bool(PyObject* schema, const char* key, bool fallback, bool& out);

// An unsigned 64-bit integer under `key` (through __index__), nullopt when absent or None.
[[nodiscard]] bool opt_usize(PyObject* schema, const char* key, std::optional<uint64_t>& out);

// Borrowed UTF-8 text of a str (a subclass accepted), or the conversion TypeError (target str).
// The view lives as long as the str.
[[nodiscard]] bool str_text(PyObject* value, std::string_view& out);

// A new exact, interned str with the text of `value` (a str or subclass), or the conversion TypeError.
Ref intern_str(PyObject* value);

// A list (a subclass accepted) of str turned into interned exact strs, in list order.
[[nodiscard]] bool str_list(PyObject* value, std::vector<Ref>& out);

// The ASCII characters for which str.isspace() is true (those that str.strip(), int(), float() and
// Decimal() skip): '\t' to '\r', 0x1C to 0x1F and ' '.
constexpr bool is_py_ascii_space(unsigned char c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
}

// `text` without the leading and trailing characters for which str.isspace() is true.
std::string_view py_strip(std::string_view text) noexcept;

}  // namespace tools
