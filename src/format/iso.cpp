// ISO 8601 text of dates and datetimes, and utcoffset().
#include "format/iso.hpp"

#include <cstdint>

#include "tools/runtime.hpp"

namespace format {
namespace {

// Writes `value` as two decimal digits, so 7 gives "07". The value must be 0 to 99, or the first
// character goes past '9'.
inline char* two(char* out, unsigned value) noexcept {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
  return out + 2;
}

// Writes `value` as six zero-padded digits, filling from the right, so 500 gives "000500". Digits
// above the sixth are dropped.
inline char* six(char* out, uint32_t value) noexcept {
  for (int i = 5; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + 6;
}

}  // namespace

// The year is written as two pairs, so 2024 gives "20" "24" and 5 gives "00" "05" ("0005"). This
// needs a year from 0 to 9999.
char* push_date(char* out, int year, int month, int day) noexcept {
  auto y = static_cast<unsigned>(year);
  out = two(out, y / 100);
  out = two(out, y % 100);
  *out++ = '-';
  out = two(out, static_cast<unsigned>(month));
  *out++ = '-';
  return two(out, static_cast<unsigned>(day));
}

// The result is always kDateTextSize, since push_date writes fixed-width fields.
size_t date_iso(PyObject* date, char* out) noexcept {
  char* end = push_date(out, PyDateTime_GET_YEAR(date), PyDateTime_GET_MONTH(date), PyDateTime_GET_DAY(date));
  return static_cast<size_t>(end - out);
}

DateTimeFields datetime_fields(PyObject* datetime) noexcept {
  return {PyDateTime_GET_YEAR(datetime),
          PyDateTime_GET_MONTH(datetime),
          PyDateTime_GET_DAY(datetime),
          PyDateTime_DATE_GET_HOUR(datetime),
          PyDateTime_DATE_GET_MINUTE(datetime),
          PyDateTime_DATE_GET_SECOND(datetime),
          PyDateTime_DATE_GET_MICROSECOND(datetime)};
}

namespace {

constexpr int64_t kMicrosPerDay = 86400LL * 1000000;
// Days from 0000-03-01 of the proleptic Gregorian calendar to 0001-01-01.
constexpr int64_t kDayOfYearOne = 306;
// Days from 0001-01-01 to 10000-01-01.
constexpr int64_t kDaysToYear10000 = 3652059;

// Days since 0001-01-01 of a valid date (the civil-days method: years counted from March, so that the
// leap day ends a year, and whole 400-year eras of 146097 days).
int64_t day_number(int year, int month, int day) noexcept {
  // January and February count as months 10 and 11 of the previous year, so the leap day is the
  // last day of a year.
  const int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
  const int64_t era = y / 400;  // y >= 0 for the years 1..9999
  const int64_t year_of_era = y - era * 400;
  // Days since March 1 of year `y`. For 0001-01-01: y = 0 and the month index is 10, so (1530 + 2)
  // / 5 + 1 - 1 = 306.
  const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // Subtracting kDayOfYearOne makes 0001-01-01 day 0. In the trace above, day_of_era is 306,
  // giving 306 - 306 = 0.
  return era * 146097 + day_of_era - kDayOfYearOne;
}

}  // namespace

// For example, 0001-01-02T00:00:01 gives 1 * 86400000000 + 1000000.
int64_t wall_micros(const DateTimeFields& f) noexcept {
  const int64_t seconds = f.hour * 3600LL + f.minute * 60LL + f.second;
  return day_number(f.year, f.month, f.day) * kMicrosPerDay + seconds * 1000000 + f.microsecond;
}

bool wall_fields(int64_t micros, DateTimeFields& out) noexcept {
  // Checking the range first keeps the year within 1 to 9999 and leaves `out` untouched on false.
  if (micros < 0 || micros >= kDaysToYear10000 * kMicrosPerDay) return false;
  // Adding kDayOfYearOne moves the count back to the 0000-03-01 epoch that the era arithmetic
  // uses. With micros = 0, days is 306.
  const int64_t days = micros / kMicrosPerDay + kDayOfYearOne;
  int64_t rest = micros % kMicrosPerDay;
  const int64_t era = days / 146097;
  const int64_t day_of_era = days - era * 146097;
  // The three terms remove the leap days falling at era days 1460, 36524 and 146096, so the
  // division by 365 gives whole years. With day_of_era 306 this gives year_of_era 0.
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Continuing the trace, (5 * 306 + 2) / 153 = 10, which is January. The year is then 0 + 0 + 1 =
  // 1 and the day is 306 - 306 + 1 = 1.
  const int64_t month_index = (5 * day_of_year + 2) / 153;  // 0 is March
  const int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  out.year = static_cast<int>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
  out.month = static_cast<int>(month);
  out.day = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
  out.microsecond = static_cast<int>(rest % 1000000);
  rest /= 1000000;
  out.second = static_cast<int>(rest % 60);
  rest /= 60;
  out.minute = static_cast<int>(rest % 60);
  out.hour = static_cast<int>(rest / 60);
  return true;
}

// timedelta keeps seconds and microseconds non-negative with the sign in days, so -1 day plus
// 86399 seconds gives -1000000.
int64_t delta_micros(PyObject* delta) noexcept {
  return (static_cast<int64_t>(PyDateTime_DELTA_GET_DAYS(delta)) * 86400 + PyDateTime_DELTA_GET_SECONDS(delta)) *
             1000000 +
         PyDateTime_DELTA_GET_MICROSECONDS(delta);
}

// A zero microsecond field is left out, as isoformat() does.
size_t datetime_text(const DateTimeFields& f, const int64_t* offset_micros, char* out) noexcept {
  char* p = push_date(out, f.year, f.month, f.day);
  *p++ = 'T';
  p = two(p, static_cast<unsigned>(f.hour));
  *p++ = ':';
  p = two(p, static_cast<unsigned>(f.minute));
  *p++ = ':';
  p = two(p, static_cast<unsigned>(f.second));
  if (f.microsecond != 0) {
    *p++ = '.';
    p = six(p, static_cast<uint32_t>(f.microsecond));
  }
  if (offset_micros) {
    const int64_t total = *offset_micros;
    if (total == 0) {
      *p++ = 'Z';
    } else {
      *p++ = total > 0 ? '+' : '-';
      // Offsets are below one day, so the magnitude fits comfortably.
      uint64_t m = total > 0 ? static_cast<uint64_t>(total) : static_cast<uint64_t>(-total);
      // For +05:30:30.000500, m is 19830000500. That gives hours 5, minutes 330 % 60 = 30, seconds
      // 19830 % 60 = 30 and fraction 500.
      p = two(p, static_cast<unsigned>(m / 3600000000ULL));
      *p++ = ':';
      p = two(p, static_cast<unsigned>((m / 60000000ULL) % 60));
      auto seconds = static_cast<unsigned>((m / 1000000ULL) % 60);
      auto fraction = static_cast<uint32_t>(m % 1000000ULL);
      // The seconds field appears only when the offset has seconds or a fraction, so +05:30 stays
      // short.
      if (seconds != 0 || fraction != 0) {
        *p++ = ':';
        p = two(p, seconds);
        if (fraction != 0) {
          *p++ = '.';
          p = six(p, fraction);
        }
      }
    }
  }
  return static_cast<size_t>(p - out);
}

size_t datetime_iso(PyObject* datetime, PyObject* offset, char* out) noexcept {
  if (!offset) return datetime_text(datetime_fields(datetime), nullptr, out);
  const int64_t micros = delta_micros(offset);
  return datetime_text(datetime_fields(datetime), &micros, out);
}

// The UTC singleton is recognised by identity. For any other zone, utcoffset is called as
// lib->timezone_utcoffset(zone, None) when that entry is not None, else as zone.utcoffset(None).
bool timezone_offset(const PyDateTime_CAPI* api, PyObject* zone, int64_t& out) {
  if (zone == api->TimeZone_UTC) {
    out = 0;
    return true;
  }
  const tools::Stdlib* lib = tools::stdlib();
  const tools::Names* names = lib ? tools::names() : nullptr;
  if (!names) return false;
  tools::Ref offset;
  if (lib->timezone_utcoffset != Py_None) {
    PyObject* args[2] = {zone, Py_None};
    offset = tools::Ref::steal(PyObject_Vectorcall(lib->timezone_utcoffset, args, 2, nullptr));
  } else {
    offset = tools::Ref::steal(PyObject_CallMethodOneArg(zone, names->utcoffset, Py_None));
  }
  if (!offset) return false;
  // type_error's result is returned directly, so a non-timedelta result returns false with
  // TypeError set.
  if (!PyObject_TypeCheck(offset.get(), api->DeltaType)) return tools::type_error(offset.get(), "timedelta");
  out = delta_micros(offset.get());
  return true;
}

tools::Lookup utcoffset(PyObject* datetime, tools::Ref& out) {
  const tools::Names* names = tools::names();
  if (!names) return tools::Lookup::Error;
  // This goes through the tzinfo, so it may run arbitrary Python code. A naive value returns None
  // and gives Absent.
  tools::Ref result = tools::Ref::steal(PyObject_CallMethodNoArgs(datetime, names->utcoffset));
  if (!result) return tools::Lookup::Error;
  if (result.get() == Py_None) return tools::Lookup::Absent;
  const PyDateTime_CAPI* api = tools::datetime_api();
  if (!api) return tools::Lookup::Error;
  if (!PyObject_TypeCheck(result.get(), api->DeltaType)) {
    (void)tools::type_error(result.get(), "timedelta");
    return tools::Lookup::Error;
  }
  // `out` is written only on Present.
  out = std::move(result);
  return tools::Lookup::Present;
}

}  // namespace format
