// ISO 8601 text of dates and datetimes, written from the objects' fields without isoformat(); wall-clock
// arithmetic in microseconds for conversions between fixed offsets.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "tools/errors.hpp"
#include "tools/ref.hpp"
#include "tools/runtime.hpp"

namespace format {

// Room for the longest text: 2024-03-07T09:05:00.000001+05:30:30.000500 is 42 bytes.
constexpr size_t kDateTextSize = 10;
constexpr size_t kDateTimeTextMax = 48;

// Writes YYYY-MM-DD (exactly kDateTextSize bytes) at `out`; returns the end.
char* push_date(char* out, int year, int month, int day) noexcept;

// The text of a datetime.date (exact type checked by the caller) into `out` (kDateTextSize bytes).
size_t date_iso(PyObject* date, char* out) noexcept;

// The wall-clock fields of a datetime, without zone or fold.
struct DateTimeFields {
  int year;
  int month;
  int day;
  int hour;
  int minute;
  int second;
  int microsecond;
};

// The fields of a datetime.datetime (or subclass) object.
DateTimeFields datetime_fields(PyObject* datetime) noexcept;

// Microseconds from 0001-01-01T00:00:00 to the wall time `fields`.
int64_t wall_micros(const DateTimeFields& fields) noexcept;

// The wall time `micros` microseconds after 0001-01-01T00:00:00 into `out`; false (and `out` unchanged)
// when it falls outside the years 1 to 9999 that datetime can hold.
[[nodiscard]] bool wall_fields(int64_t micros, DateTimeFields& out) noexcept;

// A timedelta's length in microseconds: (days * 86400 + seconds) * 1000000 + microseconds.
int64_t delta_micros(PyObject* delta) noexcept;

// True when a timedelta of `micros` is strictly between -24 hours and 24 hours, the range datetime
// accepts from utcoffset().
constexpr bool offset_in_range(int64_t micros) noexcept {
  return micros > -86400LL * 1000000 && micros < 86400LL * 1000000;
}

// The text of `fields` into `out` (kDateTimeTextMax bytes), with the suffix of an offset of
// `*offset_micros` microseconds, or none when `offset_micros` is nullptr; a zero offset is written "Z".
size_t datetime_text(const DateTimeFields& fields, const int64_t* offset_micros, char* out) noexcept;

// The text of a datetime.datetime into `out` (kDateTimeTextMax bytes). `offset` is the value's UTC
// offset as a timedelta, or nullptr for no zone suffix; a zero offset is written "Z".
size_t datetime_iso(PyObject* datetime, PyObject* offset, char* out) noexcept;

// The offset of an exact datetime.timezone in microseconds; false with an exception set. The UTC
// singleton needs no call; a timezone's utcoffset() ignores its argument and returns its offset.
[[nodiscard]] bool timezone_offset(const PyDateTime_CAPI* api, PyObject* zone, int64_t& out);

// The value's utcoffset() through Python: Present with `out` a timedelta, Absent for None, or Error
// (the call's exception, or the conversion TypeError for a result that is not a timedelta).
tools::Lookup utcoffset(PyObject* datetime, tools::Ref& out);

}  // namespace format
