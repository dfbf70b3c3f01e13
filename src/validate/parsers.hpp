// Recognisers for the common, unambiguous spellings of integers, UUIDs, e-mail addresses and dates in
// incoming text, and the direct construction of uuid.UUID objects.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "format/iso.hpp"
#include "tools/ref.hpp"

namespace validate {

// Unsigned 128-bit value as two halves (the interpreter's int conversion takes bytes anyway).
struct U128 {
  uint64_t hi = 0;
  uint64_t lo = 0;
  friend bool operator==(const U128&, const U128&) = default;
};

struct IsoDate {
  int year;
  int month;
  int day;
};

// An aware datetime as written: the wall time and its UTC offset.
struct IsoDateTime {
  format::DateTimeFields wall;
  int offset_seconds;  // "Z" is 0
};

// The recognisers read only the bytes of `text`, allocate nothing and never raise: a text they
// do not recognise gives no value (or false).

// [+-]?[0-9]{1,18}(\.0*)?
std::optional<int64_t> parse_int_str(std::string_view text) noexcept;
// 32 hexadecimal digits, bare or in the 8-4-4-4-12 grouping; either case.
std::optional<U128> parse_uuid(std::string_view text) noexcept;
// A plain dot-atom address with an ASCII host name of at least two labels, at most 254 bytes.
bool is_plain_email(std::string_view text) noexcept;
// Exactly YYYY-MM-DD; the numbers are returned without range checks.
std::optional<IsoDate> parse_iso_date(std::string_view text) noexcept;
// YYYY-MM-DD, 'T' or ' ', HH:MM:SS, optionally '.' and 1 to 6 digits, then 'Z' or [+-]HH:MM; every
// number in range (a real calendar day of the years 1 to 9999, a time of day, an offset below 24
// hours with minutes below 60). datetime.fromisoformat reads such a text as exactly these fields with
// a fixed offset, so the result can be built without it.
std::optional<IsoDateTime> parse_iso_datetime(std::string_view text) noexcept;

// A uuid.UUID equal to uuid.UUID(int=value) with is_safe set to SafeUUID.unknown, built without
// UUID.__init__. An empty Ref means an exception is set.
tools::Ref new_uuid(U128 value);

}  // namespace validate
