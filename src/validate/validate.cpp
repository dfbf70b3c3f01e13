// Val::validate: the native counterpart of a DRF field's to_internal_value and built-in checks for the
// scalar kinds. A value is accepted only when the result equals what the DRF field returns; anything
// else is declined, and the field's own Python code then judges it.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "format/iso.hpp"
#include "json/decoder.hpp"
#include "tools/compat.hpp"
#include "tools/errors.hpp"
#include "tools/runtime.hpp"
#include "tools/schema.hpp"
#include "validate/kinds.hpp"
#include "validate/parsers.hpp"
#include "validate/plan.hpp"

namespace validate {
namespace {

using tools::Ref;

// UTF-8 text of an exact str. False (with no exception left set) when the str holds a lone surrogate.
bool utf8_text(PyObject* str, std::string_view& out) noexcept {
  // An ASCII str's own characters are its UTF-8 text.
  if (PyUnicode_IS_ASCII(str)) {
    out =
        std::string_view(static_cast<const char*>(PyUnicode_DATA(str)), static_cast<size_t>(PyUnicode_GET_LENGTH(str)));
    return true;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (!data) {
    PyErr_Clear();
    return false;
  }
  out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

// The value of an exact int when it fits in 64 bits.
bool exact_int64(PyObject* value, int64_t& out) noexcept {
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow != 0) return false;
  if (n == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  out = n;
  return true;
}

size_t count_code_points(std::string_view text) noexcept {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// True when an exact str is ASCII and certainly not a number that the interpreter's reading accepts:
// it holds a character other than whitespace, an ASCII digit or one of `allowed`, or it holds no digit
// but something other than whitespace. Texts that are not ASCII are never judged (their digits and
// spaces are the interpreter's to read).
bool ascii_not_number(PyObject* str, std::string_view allowed) noexcept {
  if (!PyUnicode_IS_ASCII(str)) return false;
  std::string_view text(static_cast<const char*>(PyUnicode_DATA(str)), static_cast<size_t>(PyUnicode_GET_LENGTH(str)));
  bool digit = false;
  bool other = false;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (!tools::is_py_ascii_space(c)) {
      if (allowed.find(ch) == std::string_view::npos) return true;
      other = true;
    }
  }
  return !digit && other;
}

// True when an exact ASCII str may be one of float()'s spellings of NaN or an infinity: after optional
// ASCII space and a sign, "nan", "inf" or "infinity" in any case (then space). Conservative: anything
// that could be one of them answers true.
bool ascii_may_be_non_finite(PyObject* str) noexcept {
  if (!PyUnicode_IS_ASCII(str)) return true;
  std::string_view text(static_cast<const char*>(PyUnicode_DATA(str)), static_cast<size_t>(PyUnicode_GET_LENGTH(str)));
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && tools::is_py_ascii_space(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && tools::is_py_ascii_space(static_cast<unsigned char>(text[end - 1]))) --end;
  if (begin < end && (text[begin] == '+' || text[begin] == '-')) ++begin;
  constexpr size_t kLongest = 8;  // "infinity"
  if (end - begin > kLongest) return false;
  char word[kLongest];
  for (size_t i = begin; i < end; ++i) {
    char c = text[i];
    word[i - begin] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view lower(word, end - begin);
  return lower == "nan" || lower == "inf" || lower == "infinity";
}

// True when an exact str is ASCII and holds no ASCII digit.
bool ascii_no_digit(PyObject* str) noexcept {
  if (!PyUnicode_IS_ASCII(str)) return false;
  std::string_view text(static_cast<const char*>(PyUnicode_DATA(str)), static_cast<size_t>(PyUnicode_GET_LENGTH(str)));
  return text.find_first_of("0123456789") == std::string_view::npos;
}

// DRF's MAX_STRING_LENGTH of the number fields: a longer str fails before it is read.
constexpr Py_ssize_t kMaxNumberText = 1000;

bool is_json_container(PyObject* value) noexcept { return PyList_CheckExact(value) || PyDict_CheckExact(value); }

Outcome validate_char(const CharSpec& spec, PyObject* value) {
  if (!PyUnicode_CheckExact(value)) {
    // DRF's CharField refuses booleans and containers before anything else; IPAddressField every
    // value that is not a str.
    if (PyBool_Check(value) || is_json_container(value)) {
      return spec.ip_address ? Outcome::reject(ErrorKey::Invalid, "value", value) : Outcome::reject(ErrorKey::Invalid);
    }
    return Outcome::decline();
  }
  std::string_view text;
  if (!utf8_text(value, text)) return Outcome::decline();
  if (spec.ip_address && text.find(':') != std::string_view::npos) return Outcome::decline();
  std::string_view t = spec.trim_whitespace ? tools::py_strip(text) : text;
  if (text.empty() || t.empty()) {
    return spec.allow_blank ? Outcome::accept(Ref::steal(PyUnicode_New(0, 0))) : Outcome::reject(ErrorKey::Blank);
  }
  bool passes = t.find('\0') == std::string_view::npos && (!spec.email || is_plain_email(t));
  if (passes && (spec.max_length || spec.min_length)) {
    uint64_t length = t.size() == text.size() ? static_cast<uint64_t>(PyUnicode_GET_LENGTH(value))
                                              : static_cast<uint64_t>(count_code_points(t));
    passes = !(spec.max_length && length > *spec.max_length) && !(spec.min_length && length < *spec.min_length);
  }
  Ref result = t.size() == text.size()
                   ? Ref::borrow(value)
                   : Ref::steal(PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size())));
  // A text that fails a check is still DRF's converted value: the validators say how it fails.
  return passes ? Outcome::accept(std::move(result)) : Outcome::convert(std::move(result));
}

// Floats with an integral value below this magnitude are exactly representable and print without an
// exponent, so DRF's str()-based conversion reads them as the same integer.
constexpr double kMaxIntegralFloat = 1e15;

Outcome validate_int(const IntSpec& spec, PyObject* value) {
  int64_t n = 0;
  bool same = false;
  if (PyLong_CheckExact(value)) {
    if (!exact_int64(value, n)) return Outcome::decline();
    same = true;
  } else if (PyUnicode_CheckExact(value)) {
    if (PyUnicode_GET_LENGTH(value) > kMaxNumberText) return Outcome::reject(ErrorKey::MaxStringLength);
    std::string_view text;
    if (!utf8_text(value, text)) return Outcome::decline();
    std::optional<int64_t> parsed = parse_int_str(text);
    if (!parsed) return ascii_not_number(value, "+-_.") ? Outcome::reject(ErrorKey::Invalid) : Outcome::decline();
    n = *parsed;
  } else if (PyFloat_CheckExact(value)) {
    double x = PyFloat_AS_DOUBLE(value);
    // str() of a float that is not finite or not integral never reads as an integer.
    if (!std::isfinite(x) || std::trunc(x) != x) return Outcome::reject(ErrorKey::Invalid);
    if (std::fabs(x) >= kMaxIntegralFloat) return Outcome::decline();
    n = static_cast<int64_t>(x);
  } else if (PyBool_Check(value)) {
    return Outcome::reject(ErrorKey::Invalid);  // str() gives 'True' or 'False'
  } else {
    return Outcome::decline();
  }
  Ref result = same ? Ref::borrow(value) : Ref::steal(PyLong_FromLongLong(n));
  if ((spec.max_value && n > *spec.max_value) || (spec.min_value && n < *spec.min_value)) {
    return Outcome::convert(std::move(result));
  }
  return Outcome::accept(std::move(result));
}

Outcome validate_float(const FloatSpec& spec, PyObject* value) {
  double x = 0;
  if (PyFloat_CheckExact(value)) {
    x = PyFloat_AS_DOUBLE(value);
    if (!std::isfinite(x)) return spec.non_finite_invalid ? Outcome::reject(ErrorKey::Invalid) : Outcome::decline();
  } else if (PyLong_CheckExact(value)) {
    int64_t n = 0;
    if (!exact_int64(value, n)) return Outcome::decline();
    x = static_cast<double>(n);
  } else if (PyUnicode_CheckExact(value)) {
    if (PyUnicode_GET_LENGTH(value) > kMaxNumberText) return Outcome::reject(ErrorKey::MaxStringLength);
    // A text with a letter other than an exponent is either no number at all or one of the infinite or
    // NaN spellings, which DRF refuses as well where it refuses non-finite numbers (else DRF reads them).
    if (!ascii_not_number(value, "+-_.eE")) return Outcome::decline();
    return spec.non_finite_invalid || !ascii_may_be_non_finite(value) ? Outcome::reject(ErrorKey::Invalid)
                                                                      : Outcome::decline();
  } else if (is_json_container(value)) {
    return Outcome::reject(ErrorKey::Invalid);
  } else {
    return Outcome::decline();
  }
  Ref result = Ref::steal(PyFloat_FromDouble(x));
  if ((spec.max_value && x > *spec.max_value) || (spec.min_value && x < *spec.min_value)) {
    return Outcome::convert(std::move(result));
  }
  return Outcome::accept(std::move(result));
}

bool text_in(std::string_view text, std::initializer_list<std::string_view> texts) noexcept {
  for (std::string_view t : texts) {
    if (text == t) return true;
  }
  return false;
}

Outcome validate_bool(const BoolSpec& spec, PyObject* value) {
  if (PyBool_Check(value)) return Outcome::accept_borrowed(value);
  if (PyLong_CheckExact(value)) {
    int64_t n = 0;
    if (!exact_int64(value, n) || (n != 0 && n != 1)) return Outcome::reject(ErrorKey::Invalid, "input", value);
    return Outcome::accept_borrowed(n ? Py_True : Py_False);
  }
  if (PyFloat_CheckExact(value)) {
    double x = PyFloat_AS_DOUBLE(value);
    return x == 0.0 || x == 1.0 ? Outcome::decline() : Outcome::reject(ErrorKey::Invalid, "input", value);
  }
  if (is_json_container(value)) return Outcome::reject(ErrorKey::Invalid, "input", value);
  if (!PyUnicode_CheckExact(value)) return Outcome::decline();
  // A text that cannot be encoded is not one of the listed spellings; DRF rejects it.
  std::string_view text;
  if (!utf8_text(value, text)) return Outcome::decline();
  if (text_in(text, {"1", "t", "T", "y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
    return Outcome::accept_borrowed(Py_True);
  }
  if (text_in(text, {"0", "f", "F", "n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
    return Outcome::accept_borrowed(Py_False);
  }
  if (spec.allow_null && text_in(text, {"", "null", "Null", "NULL"})) return Outcome::accept_borrowed(Py_None);
  // DRF compares the lower-cased text (older releases the listed spellings only): a text that matches
  // no spelling in any case is refused by both.
  if (!PyUnicode_IS_ASCII(value) || text.size() > 5) {
    return PyUnicode_IS_ASCII(value) ? Outcome::reject(ErrorKey::Invalid, "input", value) : Outcome::decline();
  }
  char lower[6] = {};
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view folded(lower, text.size());
  if (text_in(folded, {"t", "y", "yes", "true", "on", "1", "f", "n", "no", "false", "off", "0", "null", ""})) {
    return Outcome::decline();
  }
  return Outcome::reject(ErrorKey::Invalid, "input", value);
}

constexpr size_t kMaxDecimalText = 1000;  // DRF's MAX_STRING_LENGTH
// Plans asking for more decimal places than this are left to DRF rather than building huge texts.
constexpr uint64_t kMaxDecimalPlaces = 1000;

// The whitespace that the native decimal reading trims from a text's ends: fewer characters than
// str.strip() removes, so that a text with any other space at an end is declined to DRF.
constexpr bool is_trimmed_decimal_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Decimal(text). For a type that cannot be changed and has no __init__ of its own (the C decimal type),
// calling the type comes down to its tp_new: calling that directly skips the generic call machinery.
Ref new_decimal(PyObject* text) {
  const tools::Stdlib* lib = tools::stdlib();
  if (!lib) return Ref();
  PyObject* decimal = lib->decimal_type;
  auto* type = reinterpret_cast<PyTypeObject*>(decimal);
  if (PyType_Check(decimal) && (type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) && type->tp_new &&
      type->tp_init == PyBaseObject_Type.tp_init) {
    Ref args = Ref::steal(PyTuple_Pack(1, text));
    if (!args) return Ref();
    return Ref::steal(type->tp_new(type, args.get(), nullptr));
  }
  return Ref::steal(PyObject_CallOneArg(decimal, text));
}

Outcome validate_decimal(const DecimalSpec& spec, PyObject* value) {
  std::string_view text;
  char int_text[24];
  if (PyUnicode_CheckExact(value)) {
    if (!utf8_text(value, text)) return Outcome::decline();
  } else if (PyBool_Check(value)) {
    return Outcome::reject(ErrorKey::Invalid);  // str() gives 'True' or 'False'
  } else if (PyLong_CheckExact(value)) {
    int64_t n = 0;
    if (!exact_int64(value, n)) return Outcome::decline();
    auto written = std::to_chars(int_text, int_text + sizeof int_text, n);
    text = std::string_view(int_text, static_cast<size_t>(written.ptr - int_text));
  } else {
    return Outcome::decline();
  }
  while (!text.empty() && is_trimmed_decimal_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_trimmed_decimal_space(text.back())) text.remove_suffix(1);
  if (text.empty() || text.size() > kMaxDecimalText) return Outcome::decline();
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  size_t dot = text.find('.');
  std::string_view whole_digits = text.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  bool digits_only = !(whole_digits.empty() && fraction.empty());
  for (char c : whole_digits) digits_only = digits_only && c >= '0' && c <= '9';
  for (char c : fraction) digits_only = digits_only && c >= '0' && c <= '9';
  if (!digits_only) {
    // A letter other than an exponent is no number, or an infinite or NaN one, which DRF refuses too.
    return PyUnicode_CheckExact(value) && ascii_not_number(value, "+-._eE") ? Outcome::reject(ErrorKey::Invalid)
                                                                            : Outcome::decline();
  }

  // The digit counts of DRF's precision check, taken from Decimal.as_tuple() there.
  size_t zeros = 0;
  while (zeros < whole_digits.size() && whole_digits[zeros] == '0') ++zeros;
  if (zeros == whole_digits.size()) {
    size_t i = 0;
    while (i < fraction.size() && fraction[i] == '0') ++i;
    zeros += i;
  }
  const uint64_t significant = std::max<uint64_t>(whole_digits.size() + fraction.size() - zeros, 1);
  const uint64_t places = fraction.size();
  const uint64_t total = places == 0 ? significant : std::max(significant, places);
  const uint64_t whole = places == 0 ? significant : (significant > places ? significant - places : 0);

  const std::optional<uint64_t>& max_digits = spec.max_digits;
  const std::optional<uint64_t>& decimal_places = spec.decimal_places;
  // DRF's precision checks, in its order, with the numbers its messages get.
  if (max_digits && total > *max_digits) {
    return Outcome::reject_owned(ErrorKey::MaxDigits, "max_digits",
                                 Ref::steal(PyLong_FromUnsignedLongLong(*max_digits)));
  }
  if (decimal_places && places > *decimal_places) {
    return Outcome::reject_owned(ErrorKey::MaxDecimalPlaces, "max_decimal_places",
                                 Ref::steal(PyLong_FromUnsignedLongLong(*decimal_places)));
  }
  if (max_digits && decimal_places) {
    // DRF's limit on whole digits is max_digits - decimal_places, which may be negative.
    const auto limit = static_cast<long long>(*max_digits) - static_cast<long long>(*decimal_places);
    if (*max_digits > static_cast<uint64_t>(INT64_MAX) || *decimal_places > static_cast<uint64_t>(INT64_MAX)) {
      return Outcome::decline();
    }
    if (static_cast<long long>(whole) > limit) {
      return Outcome::reject_owned(ErrorKey::MaxWholeDigits, "max_whole_digits",
                                   Ref::steal(PyLong_FromLongLong(limit)));
    }
  }
  if (decimal_places) {
    if (*decimal_places > kMaxDecimalPlaces) return Outcome::decline();
    if (!max_digits) {
      // DRF quantizes in the thread's own decimal context, which refuses a result with more digits
      // than its precision (decimal.InvalidOperation): leave such values to DRF.
      Py_ssize_t prec = tools::decimal_context_precision();
      if (prec == -1 && PyErr_Occurred()) return Outcome::error();
      if (prec < 0 || std::max<uint64_t>(whole + *decimal_places, 1) > static_cast<uint64_t>(prec)) {
        return Outcome::decline();
      }
    }
  }

  // The canonical text, written straight into one new str of the exact length.
  const size_t int_len = whole_digits.empty() ? 1 : whole_digits.size();
  size_t frac_len = 0;
  if (decimal_places) {
    frac_len = *decimal_places > 0 ? 1 + static_cast<size_t>(*decimal_places) : 0;
  } else if (!fraction.empty()) {
    frac_len = 1 + fraction.size();
  }
  const size_t length = (negative ? 1 : 0) + int_len + frac_len;
  Ref str = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
  if (!str) return Outcome::error();
  char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(str.get()));
  if (negative) *out++ = '-';
  if (whole_digits.empty()) {
    *out++ = '0';
  } else {
    std::memcpy(out, whole_digits.data(), whole_digits.size());
    out += whole_digits.size();
  }
  if (frac_len > 0) {
    *out++ = '.';
    if (!fraction.empty()) std::memcpy(out, fraction.data(), fraction.size());
    out += fraction.size();
    std::memset(out, '0', frac_len - 1 - fraction.size());
  }

  return Outcome::accept(new_decimal(str.get()));
}

// True when DRF's ISO reading certainly refuses `value` with every input format ISO 8601: a number,
// boolean or container (the readers raise TypeError), or an ASCII text holding no digit.
bool iso_certainly_invalid(PyObject* value) noexcept {
  if (PyUnicode_CheckExact(value)) return ascii_no_digit(value);
  return PyLong_CheckExact(value) || PyBool_Check(value) || PyFloat_CheckExact(value) || is_json_container(value);
}

Outcome reject_format(const Ref& invalid_format) {
  return Outcome::reject(ErrorKey::Invalid, "format", invalid_format.get());
}

Outcome validate_date(const DateSpec& spec, PyObject* value) {
  const PyDateTime_CAPI* api = tools::datetime_api();
  if (!api) return Outcome::error();
  if (Py_TYPE(value) == api->DateType) return Outcome::accept_borrowed(value);
  if (!PyUnicode_CheckExact(value)) {
    return spec.invalid_format && iso_certainly_invalid(value) ? reject_format(spec.invalid_format)
                                                               : Outcome::decline();
  }
  std::string_view text;
  if (!utf8_text(value, text)) return Outcome::decline();
  std::optional<IsoDate> parsed = parse_iso_date(text);
  if (!parsed) {
    // Django's parse_date reads date.fromisoformat's spellings (digits, '-', 'W') or
    // YYYY-M-D before an optional newline; any other ASCII character fails both.
    bool refused = spec.invalid_format && PyUnicode_IS_ASCII(value) &&
                   (ascii_no_digit(value) || text.find_first_not_of("0123456789-W\n") != std::string_view::npos);
    return refused ? reject_format(spec.invalid_format) : Outcome::decline();
  }
  Ref date = Ref::steal(api->Date_FromDate(parsed->year, parsed->month, parsed->day, api->DateType));
  if (!date) {
    // Out-of-range numbers: fromisoformat refuses them, and so does the date Django's pattern builds.
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return Outcome::error();
    PyErr_Clear();
    return spec.invalid_format ? reject_format(spec.invalid_format) : Outcome::decline();
  }
  return Outcome::accept(std::move(date));
}

Outcome validate_time(const TimeSpec& spec, PyObject* value) {
  const PyDateTime_CAPI* api = tools::datetime_api();
  if (!api) return Outcome::error();
  if (Py_TYPE(value) == api->TimeType) return Outcome::accept_borrowed(value);
  if (!PyUnicode_CheckExact(value)) {
    return spec.invalid_format && iso_certainly_invalid(value) ? reject_format(spec.invalid_format)
                                                               : Outcome::decline();
  }
  std::string_view text;
  if (!utf8_text(value, text)) return Outcome::decline();
  std::optional<IsoTime> parsed = parse_iso_time(text);
  if (!parsed) {
    bool refused = spec.invalid_format && PyUnicode_IS_ASCII(value) && time_text_refused(text);
    return refused ? reject_format(spec.invalid_format) : Outcome::decline();
  }
  const IsoTime& t = *parsed;
  // 24:00 is left to the interpreter, whose ISO reading may take it for midnight.
  if (t.hour == 24) return Outcome::decline();
  if (t.hour > 23 || t.minute > 59 || t.second > 59) {
    // Refused by fromisoformat and by the time Django's pattern builds.
    return spec.invalid_format ? reject_format(spec.invalid_format) : Outcome::decline();
  }
  return Outcome::accept(
      Ref::steal(api->Time_FromTime(t.hour, t.minute, t.second, t.microsecond, Py_None, api->TimeType)));
}

// A datetime of the wall time `f` carrying `tzinfo`, with fold 0 (as datetime arithmetic makes them).
Ref new_datetime(const PyDateTime_CAPI* api, const format::DateTimeFields& f, PyObject* tzinfo) {
  return Ref::steal(api->DateTime_FromDateAndTime(f.year, f.month, f.day, f.hour, f.minute, f.second, f.microsecond,
                                                  tzinfo, api->DateTimeType));
}

// py_call: zone.fromutc(utc), where `utc` is a UTC wall time that already carries `zone`; the call
// datetime.astimezone makes. A cached method of the exact zoneinfo.ZoneInfo class skips the look-up.
Ref py_fromutc(PyObject* zone, PyObject* utc) {
  const tools::Stdlib* lib = tools::stdlib();
  const tools::Names* names = lib ? tools::names() : nullptr;
  if (!names) return Ref();
  PyObject* zoneinfo_type = lib->zoneinfo_type;
  if (zoneinfo_type && reinterpret_cast<PyObject*>(Py_TYPE(zone)) == zoneinfo_type &&
      lib->zoneinfo_fromutc != Py_None) {
    PyObject* args[2] = {zone, utc};
    return Ref::steal(PyObject_Vectorcall(lib->zoneinfo_fromutc, args, 2, nullptr));
  }
  return Ref::steal(PyObject_CallMethodOneArg(zone, names->fromutc, utc));
}

// The converted value of a text read natively: what fromisoformat(text).astimezone(zone) gives.
Outcome convert_datetime(const PyDateTime_CAPI* api, const IsoDateTime& parsed, PyObject* zone) {
  // astimezone refuses a zone that is not a tzinfo (TypeError), and a UTC time outside the years 1 to
  // 9999 (OverflowError): DRF reports both.
  if (!PyObject_TypeCheck(zone, api->TZInfoType)) return Outcome::decline();
  const int64_t utc = format::wall_micros(parsed.wall) - static_cast<int64_t>(parsed.offset_seconds) * 1000000;
  format::DateTimeFields fields{};
  if (!format::wall_fields(utc, fields)) return Outcome::decline();
  if (Py_IS_TYPE(zone, Py_TYPE(api->TimeZone_UTC))) {
    // A fixed-offset zone's fromutc adds its offset, with the same range limit.
    int64_t offset = 0;
    if (!format::timezone_offset(api, zone, offset)) return Outcome::error();
    if (!format::wall_fields(utc + offset, fields)) return Outcome::decline();
    return Outcome::accept(new_datetime(api, fields, zone));
  }
  Ref utc_time = new_datetime(api, fields, zone);
  if (!utc_time) return Outcome::error();
  Ref converted = py_fromutc(zone, utc_time.get());
  if (!converted) {
    PyErr_Clear();
    return Outcome::decline();
  }
  return Outcome::accept(std::move(converted));
}

Outcome validate_datetime(const DateTimeSpec& spec, PyObject* value, PyObject* current_tz) {
  if (spec.invalid_format && iso_certainly_invalid(value)) return reject_format(spec.invalid_format);
  if (!PyUnicode_CheckExact(value)) return Outcome::decline();
  const repr::DateTimeTz& tz = spec.tz;
  PyObject* zone = nullptr;
  switch (tz.state) {
    case repr::DateTimeTz::State::Naive:
      return Outcome::decline();
    case repr::DateTimeTz::State::Current:
      zone = current_tz;
      break;
    case repr::DateTimeTz::State::Fixed:
      zone = tz.zone.get();
      break;
  }
  if (!zone) return Outcome::decline();
  const PyDateTime_CAPI* api = tools::datetime_api();
  if (!api) return Outcome::error();
  std::string_view text;
  if (utf8_text(value, text)) {
    if (std::optional<IsoDateTime> parsed = parse_iso_datetime(text)) return convert_datetime(api, *parsed, zone);
  }
  // Every other spelling goes through the interpreter's own reading and conversion.
  const tools::Names* names = tools::names();
  if (!names) return Outcome::error();
  PyObject* fromisoformat = names->fromisoformat;
  PyObject* astimezone = names->astimezone;
  Ref parsed =
      Ref::steal(PyObject_CallMethodOneArg(reinterpret_cast<PyObject*>(api->DateTimeType), fromisoformat, value));
  if (!parsed) {
    PyErr_Clear();
    return Outcome::decline();
  }
  Ref offset;
  switch (format::utcoffset(parsed.get(), offset)) {
    case tools::Lookup::Error:
      return Outcome::error();
    case tools::Lookup::Absent:
      return Outcome::decline();
    case tools::Lookup::Present:
      break;
  }
  Ref converted = Ref::steal(PyObject_CallMethodOneArg(parsed.get(), astimezone, zone));
  if (!converted) {
    PyErr_Clear();
    return Outcome::decline();
  }
  return Outcome::accept(std::move(converted));
}

// The length of the hex digits that uuid.UUID(hex=text) keeps of an ASCII text: 'urn:' and then
// 'uuid:' removed, braces stripped from both ends, hyphens removed.
size_t uuid_hex_length(std::string_view text) {
  auto remove_all = [](std::string in, std::string_view what) {
    std::string out;
    size_t at = 0;
    for (size_t found; (found = in.find(what, at)) != std::string::npos; at = found + what.size()) {
      out.append(in, at, found - at);
    }
    out.append(in, at, std::string::npos);
    return out;
  };
  std::string hex = remove_all(remove_all(std::string(text), "urn:"), "uuid:");
  size_t first = hex.find_first_not_of("{}");
  if (first == std::string::npos) return 0;
  size_t last = hex.find_last_not_of("{}");
  size_t length = 0;
  for (size_t i = first; i <= last; ++i) length += hex[i] != '-';
  return length;
}

Outcome validate_uuid(PyObject* value) {
  if (!PyUnicode_CheckExact(value)) {
    if (PyFloat_CheckExact(value) || is_json_container(value))
      return Outcome::reject(ErrorKey::Invalid, "value", value);
    return Outcome::decline();
  }
  std::string_view text;
  if (!utf8_text(value, text)) return Outcome::decline();
  std::optional<U128> parsed = parse_uuid(text);
  if (!parsed) {
    // UUID(hex=...) refuses any text that does not leave exactly 32 characters.
    if (PyUnicode_IS_ASCII(value) && uuid_hex_length(text) != 32)
      return Outcome::reject(ErrorKey::Invalid, "value", value);
    return Outcome::decline();
  }
  return Outcome::accept(new_uuid(*parsed));
}

Outcome validate_choice(const ChoiceSpec& spec, PyObject* value) {
  Ref key;
  if (PyUnicode_CheckExact(value)) {
    if (spec.allow_blank && PyUnicode_GET_LENGTH(value) == 0) return Outcome::accept_borrowed(value);
    key = Ref::borrow(value);
  } else if (PyLong_CheckExact(value) || PyBool_Check(value) || PyFloat_CheckExact(value)) {
    key = Ref::steal(PyObject_Str(value));
    if (!key) return Outcome::error();
  } else {
    return Outcome::decline();
  }
  PyObject* found = nullptr;
  int status = compat::dict_get_item_ref(spec.map.get(), key.get(), &found);
  if (status < 0) return Outcome::error();
  if (status == 0) return Outcome::reject(ErrorKey::InvalidChoice, "input", value);
  Ref choice = Ref::steal(found);
  if (!PyUnicode_CheckExact(value) && !PyLong_CheckExact(value)) return Outcome::decline();
  return Outcome::accept(std::move(choice));
}

// Deeper JSON values are left to DRF (json.dumps then decides, with the interpreter's own limits).
constexpr int kMaxJsonDepth = 64;

// True when DRF's json.dumps(value) (default encoder, allow_nan false) certainly succeeds: exact dicts
// with str keys, lists, str, int within 64 bits, finite float, bool and None, nested at most
// kMaxJsonDepth levels (so no cycle).
bool plain_json(PyObject* value, int depth) {
  if (value == Py_None || PyBool_Check(value) || PyUnicode_CheckExact(value)) return true;
  if (PyFloat_CheckExact(value)) return std::isfinite(PyFloat_AS_DOUBLE(value));
  if (PyLong_CheckExact(value)) {
    int64_t n = 0;
    return exact_int64(value, n);
  }
  if (depth >= kMaxJsonDepth) return false;
  if (PyList_CheckExact(value)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
      if (!plain_json(PyList_GET_ITEM(value, i), depth + 1)) return false;
    }
    return true;
  }
  if (PyDict_CheckExact(value)) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(value, &pos, &key, &item)) {
      if (!PyUnicode_CheckExact(key) || !plain_json(item, depth + 1)) return false;
    }
    return true;
  }
  return false;
}

// DRF's binary JSONField: its json.loads(value) (default decoder; NaN and the infinities spelled out are
// refused) of an exact str. Text the native decoder does not parse as json.loads would (malformed JSON,
// what it refuses that json accepts) goes to the field.
Outcome binary_json(PyObject* value) {
  if (!PyUnicode_CheckExact(value)) return Outcome::decline();
  Ref parsed = json::decode(value, /*allow_nan=*/false);
  if (!parsed) {
    PyErr_Clear();
    return Outcome::decline();
  }
  return Outcome::accept(std::move(parsed));
}

DeltaFields delta_fields(PyObject* delta) noexcept {
  return DeltaFields{PyDateTime_DELTA_GET_DAYS(delta), PyDateTime_DELTA_GET_SECONDS(delta),
                     PyDateTime_DELTA_GET_MICROSECONDS(delta)};
}

// `value` (the timedelta of `fields`) accepted when it is within the bounds, else converted: the
// field's validators then fail it in Python.
Outcome duration_within(const DurationSpec& spec, const DeltaFields& fields, Ref value) {
  bool passes = !(spec.max_value && fields > *spec.max_value) && !(spec.min_value && fields < *spec.min_value);
  return passes ? Outcome::accept(std::move(value)) : Outcome::convert(std::move(value));
}

// DRF's parse_duration(str(value)) for the text of str(value) (ASCII when `ascii`).
Outcome duration_of_text(const DurationSpec& spec, const PyDateTime_CAPI* api, std::string_view text, bool ascii) {
  std::optional<DeltaFields> parsed = parse_duration_text(text);
  if (!parsed) {
    bool refused = spec.invalid_format && ascii && duration_text_refused(text);
    return refused ? reject_format(spec.invalid_format) : Outcome::decline();
  }
  // The parser keeps the fields within timedelta's range, so the making fails only for memory.
  Ref delta = Ref::steal(api->Delta_FromDelta(static_cast<int>(parsed->days), static_cast<int>(parsed->seconds),
                                              static_cast<int>(parsed->microseconds), 1, api->DeltaType));
  if (!delta) return Outcome::error();
  return duration_within(spec, *parsed, std::move(delta));
}

// Longest text of a signed 64-bit integer.
constexpr size_t kInt64Text = 20;

Outcome validate_duration(const DurationSpec& spec, PyObject* value) {
  const PyDateTime_CAPI* api = tools::datetime_api();
  if (!api) return Outcome::error();
  if (Py_TYPE(value) == api->DeltaType) return duration_within(spec, delta_fields(value), Ref::borrow(value));
  // DRF reads every other value as parse_duration(str(value)).
  if (PyUnicode_CheckExact(value)) {
    std::string_view text;
    if (!utf8_text(value, text)) return Outcome::decline();
    return duration_of_text(spec, api, text, PyUnicode_IS_ASCII(value));
  }
  if (PyLong_CheckExact(value)) {
    int64_t n = 0;
    if (!exact_int64(value, n)) return Outcome::decline();
    char digits[kInt64Text];
    std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, n);
    if (written.ec != std::errc()) return Outcome::decline();
    return duration_of_text(spec, api, std::string_view(digits, static_cast<size_t>(written.ptr - digits)), true);
  }
  if (PyFloat_CheckExact(value)) {
    // A float's str() is its repr: ASCII, and made without Python code.
    Ref text_object = Ref::steal(PyObject_Str(value));
    if (!text_object) return Outcome::error();
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text_object.get(), &size);
    if (!data) return Outcome::error();
    return duration_of_text(spec, api, std::string_view(data, static_cast<size_t>(size)), true);
  }
  // str() gives 'True' or 'False', or a text opening with '[' or '{' (of plain JSON values, so that
  // their repr cannot raise): no pattern matches.
  if (spec.invalid_format && (PyBool_Check(value) || (is_json_container(value) && plain_json(value, 0)))) {
    return reject_format(spec.invalid_format);
  }
  return Outcome::decline();
}

}  // namespace

Outcome Val::validate(PyObject* value, PyObject* current_tz) const {
  switch (kind_) {
    case ValKind::Char:
      return validate_char(char_spec(), value);
    case ValKind::Int:
      return validate_int(int_spec(), value);
    case ValKind::Float:
      return validate_float(float_spec(), value);
    case ValKind::Bool:
      return validate_bool(bool_spec(), value);
    case ValKind::Decimal:
      return validate_decimal(decimal_spec(), value);
    case ValKind::Date:
      return validate_date(date_spec(), value);
    case ValKind::DateTime:
      return validate_datetime(datetime_spec(), value, current_tz);
    case ValKind::Uuid:
      return validate_uuid(value);
    case ValKind::Choice:
      return validate_choice(choice_spec(), value);
    case ValKind::List:
      return kinds::validate_list(list_spec(), value, current_tz);
    case ValKind::Dict:
      return kinds::validate_dict(list_spec(), value, current_tz);
    case ValKind::Nested:
      return kinds::validate_nested(nested_spec(), value, current_tz);
    case ValKind::NestedMany:
      return kinds::validate_nested_many(nested_spec(), value, current_tz);
    case ValKind::Json:
      if (json_spec().binary) return binary_json(value);
      // DRF's JSONField (not binary, default encoder) returns the value itself once json.dumps took it.
      return plain_json(value, 0) ? Outcome::accept_borrowed(value) : Outcome::decline();
    case ValKind::Time:
      return validate_time(time_spec(), value);
    case ValKind::Duration:
      return validate_duration(duration_spec(), value);
    case ValKind::Python:
      return Outcome::decline();
  }
  return Outcome::decline();
}

}  // namespace validate
