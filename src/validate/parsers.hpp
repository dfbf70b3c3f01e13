// Recognisers for the common, unambiguous spellings of integers, UUIDs, e-mail addresses, dates, times
// of day and durations in incoming text, and the direct construction of uuid.UUID objects.
#pragma once

#include <Python.h>

#include <compare>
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

struct IsoTime {
  int hour;
  int minute;
  int second;
  int microsecond;
};

// A timedelta's normalised fields (0 <= seconds < 86400, 0 <= microseconds < 10^6, days within
// timedelta's range); ordered as the durations they stand for.
struct DeltaFields {
  int64_t days;
  int64_t seconds;
  int64_t microseconds;
  friend auto operator<=>(const DeltaFields&, const DeltaFields&) = default;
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
// H:M, H:M:S or H:M:S then '.' or ',' and 1 to 6 digits, each of H, M and S one or two digits; the
// numbers are returned without range checks (a fraction is scaled to microseconds). On every supported
// CPython, Django's parse_time reads such a text as exactly these numbers: time.fromisoformat either
// reads it so or refuses it, and then Django's own pattern reads it so.
std::optional<IsoTime> parse_iso_time(std::string_view text) noexcept;
// True for an ASCII text that Django's parse_time certainly refuses (gives None or raises ValueError
// for) on every supported CPython and Django, whatever its numbers: see the definition.
bool time_text_refused(std::string_view text) noexcept;
// The timedelta that Django's parse_duration reads from a text of its first pattern, the spelling
// str(timedelta) gives: [-]D[ days,] then [-][[H:]M:]S[(.|,)F], with ASCII digits and no final
// newline. No value for any other text, and for one whose numbers Django reads through float() inexactly
// (above 10^15) or whose timedelta overflows (Django raises OverflowError).
std::optional<DeltaFields> parse_duration_text(std::string_view text) noexcept;
// True for an ASCII text that none of parse_duration's patterns matches, whatever its numbers.
bool duration_text_refused(std::string_view text) noexcept;

// A uuid.UUID equal to uuid.UUID(int=value) with is_safe set to SafeUUID.unknown, built without
// UUID.__init__. An empty Ref means an exception is set.
tools::Ref new_uuid(U128 value);

}  // namespace validate
