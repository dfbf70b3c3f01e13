// ISO 8601 text of dates and datetimes, and utcoffset().
#include "format/iso.hpp"

#include <cstdint>

#include "tools/once.hpp"

namespace format {
namespace {

inline char* two(char* out, unsigned value) noexcept {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
  return out + 2;
}

inline char* six(char* out, uint32_t value) noexcept {
  for (int i = 5; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + 6;
}

}  // namespace

const PyDateTime_CAPI* datetime_api() {
  static tools::OnceObject cell;
  PyObject* capsule = cell.get([]() -> PyObject* {
    void* api = PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0);
    if (!api) return nullptr;
    // The table lives as long as the datetime module, which is never unloaded; keep it in a capsule
    // of our own so the cell holds an object.
    return PyCapsule_New(api, nullptr, nullptr);
  });
  return capsule ? static_cast<const PyDateTime_CAPI*>(PyCapsule_GetPointer(capsule, nullptr)) : nullptr;
}

char* push_date(char* out, int year, int month, int day) noexcept {
  auto y = static_cast<unsigned>(year);
  out = two(out, y / 100);
  out = two(out, y % 100);
  *out++ = '-';
  out = two(out, static_cast<unsigned>(month));
  *out++ = '-';
  return two(out, static_cast<unsigned>(day));
}

size_t date_iso(PyObject* date, char* out) noexcept {
  char* end = push_date(out, PyDateTime_GET_YEAR(date), PyDateTime_GET_MONTH(date), PyDateTime_GET_DAY(date));
  return static_cast<size_t>(end - out);
}

size_t datetime_iso(PyObject* datetime, PyObject* offset, char* out) noexcept {
  char* p = push_date(out, PyDateTime_GET_YEAR(datetime), PyDateTime_GET_MONTH(datetime),
                      PyDateTime_GET_DAY(datetime));
  *p++ = 'T';
  p = two(p, static_cast<unsigned>(PyDateTime_DATE_GET_HOUR(datetime)));
  *p++ = ':';
  p = two(p, static_cast<unsigned>(PyDateTime_DATE_GET_MINUTE(datetime)));
  *p++ = ':';
  p = two(p, static_cast<unsigned>(PyDateTime_DATE_GET_SECOND(datetime)));
  auto micro = static_cast<uint32_t>(PyDateTime_DATE_GET_MICROSECOND(datetime));
  if (micro != 0) {
    *p++ = '.';
    p = six(p, micro);
  }
  if (offset) {
    int64_t total = (static_cast<int64_t>(PyDateTime_DELTA_GET_DAYS(offset)) * 86400 +
                     PyDateTime_DELTA_GET_SECONDS(offset)) *
                        1000000 +
                    PyDateTime_DELTA_GET_MICROSECONDS(offset);
    if (total == 0) {
      *p++ = 'Z';
    } else {
      *p++ = total > 0 ? '+' : '-';
      // Offsets are below one day, so the magnitude fits comfortably.
      uint64_t m = total > 0 ? static_cast<uint64_t>(total) : static_cast<uint64_t>(-total);
      p = two(p, static_cast<unsigned>(m / 3600000000ULL));
      *p++ = ':';
      p = two(p, static_cast<unsigned>((m / 60000000ULL) % 60));
      auto seconds = static_cast<unsigned>((m / 1000000ULL) % 60);
      auto fraction = static_cast<uint32_t>(m % 1000000ULL);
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

tools::Lookup utcoffset(PyObject* datetime, tools::Ref& out) {
  static tools::OnceObject name_cell;
  PyObject* name = name_cell.get([] { return PyUnicode_InternFromString("utcoffset"); });
  if (!name) return tools::Lookup::Error;
  tools::Ref result = tools::Ref::steal(PyObject_CallMethodNoArgs(datetime, name));
  if (!result) return tools::Lookup::Error;
  if (result.get() == Py_None) return tools::Lookup::Absent;
  const PyDateTime_CAPI* api = datetime_api();
  if (!api) return tools::Lookup::Error;
  if (!PyObject_TypeCheck(result.get(), api->DeltaType)) {
    (void)tools::type_error(result.get(), "timedelta");
    return tools::Lookup::Error;
  }
  out = std::move(result);
  return tools::Lookup::Present;
}

}  // namespace format
