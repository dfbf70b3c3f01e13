// ISO 8601 text of dates and datetimes, written from the objects' fields without isoformat().
#pragma once

#include <Python.h>

#include <cstddef>

#include "format/datetime_api.hpp"
#include "tools/errors.hpp"
#include "tools/ref.hpp"

namespace format {

// Room for the longest text: 2024-03-07T09:05:00.000001+05:30:30.000500 is 42 bytes.
constexpr size_t kDateTextSize = 10;
constexpr size_t kDateTimeTextMax = 48;

// Writes YYYY-MM-DD (exactly kDateTextSize bytes) at `out`; returns the end.
char* push_date(char* out, int year, int month, int day) noexcept;

// The text of a datetime.date (exact type checked by the caller) into `out` (kDateTextSize bytes).
size_t date_iso(PyObject* date, char* out) noexcept;

// The text of a datetime.datetime into `out` (kDateTimeTextMax bytes). `offset` is the value's UTC
// offset as a timedelta, or nullptr for no zone suffix; a zero offset is written "Z".
size_t datetime_iso(PyObject* datetime, PyObject* offset, char* out) noexcept;

// The value's utcoffset() through Python: Present with `out` a timedelta, Absent for None, or Error
// (the call's exception, or the conversion TypeError for a result that is not a timedelta).
tools::Lookup utcoffset(PyObject* datetime, tools::Ref& out);

}  // namespace format
