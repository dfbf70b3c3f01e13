// Input text recognisers and the direct UUID constructor.
#include "validate/parsers.hpp"

#include <cstring>

#include "tools/compat.hpp"
#include "tools/errors.hpp"
#include "tools/hex.hpp"
#include "tools/runtime.hpp"

namespace validate {
namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr bool is_atom_char(char c) noexcept {
  if (is_alpha(c) || is_digit(c)) return true;
  constexpr std::string_view specials = "!#$%&'*+/=?^_`{|}~-";
  return specials.find(c) != std::string_view::npos;
}

constexpr size_t kMaxEmailBytes = 254;
constexpr size_t kMaxLabel = 63;

bool is_dot_atom(std::string_view local) noexcept {
  if (local.empty()) return false;
  size_t atom = 0;  // length of the current atom
  for (char c : local) {
    if (c == '.') {
      if (atom == 0) return false;
      atom = 0;
    } else if (is_atom_char(c)) {
      ++atom;
    } else {
      return false;
    }
  }
  return atom != 0;
}

bool is_host_label(std::string_view label) noexcept {
  if (label.empty() || label.size() > kMaxLabel) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!is_alpha(c) && !is_digit(c) && c != '-') return false;
  }
  return true;
}

bool is_top_label(std::string_view label) noexcept {
  if (label.size() < 2 || label.size() > kMaxLabel) return false;
  for (char c : label) {
    if (!is_alpha(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<int64_t> parse_int_str(std::string_view text) noexcept {
  size_t dot = text.find('.');
  if (dot != std::string_view::npos) {
    for (size_t i = dot + 1; i < text.size(); ++i) {
      if (text[i] != '0') return std::nullopt;
    }
    text = text.substr(0, dot);
  }
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // 18 digits always fit in 63 bits, so no overflow check is needed.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

namespace {

// The 16 hexadecimal digits at `digits` as one half; false when one is not a digit.
inline bool hex_half(const char* digits, uint64_t& out) noexcept {
  uint64_t value = 0;
  uint8_t bad = 0;
  for (int i = 0; i < 16; ++i) {
    uint8_t v = tools::kHexValues[static_cast<unsigned char>(digits[i])];
    bad |= v;
    value = (value << 4) | (v & 0xF);
  }
  out = value;
  return (bad & 0xF0) == 0;
}

}  // namespace

std::optional<U128> parse_uuid(std::string_view text) noexcept {
  char digits[32];
  if (text.size() == 32) {
    std::memcpy(digits, text.data(), 32);
  } else if (text.size() == 36) {
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return std::nullopt;
    std::memcpy(digits, text.data(), 8);
    std::memcpy(digits + 8, text.data() + 9, 4);
    std::memcpy(digits + 12, text.data() + 14, 4);
    std::memcpy(digits + 16, text.data() + 19, 4);
    std::memcpy(digits + 20, text.data() + 24, 12);
  } else {
    return std::nullopt;
  }
  U128 value;
  if (!hex_half(digits, value.hi) || !hex_half(digits + 16, value.lo)) return std::nullopt;
  return value;
}

bool is_plain_email(std::string_view text) noexcept {
  if (text.size() > kMaxEmailBytes) return false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  size_t at = text.rfind('@');
  if (at == std::string_view::npos) return false;
  if (!is_dot_atom(text.substr(0, at))) return false;
  std::string_view domain = text.substr(at + 1);
  size_t last_dot = domain.rfind('.');
  if (last_dot == std::string_view::npos) return false;
  if (!is_top_label(domain.substr(last_dot + 1))) return false;
  std::string_view rest = domain.substr(0, last_dot);
  for (;;) {
    size_t dot = rest.find('.');
    if (!is_host_label(rest.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

std::optional<IsoDate> parse_iso_date(std::string_view text) noexcept {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (size_t i = 0; i < 10; ++i) {
    if (i != 4 && i != 7 && !is_digit(text[i])) return std::nullopt;
  }
  auto num = [&](size_t from, size_t len) {
    int v = 0;
    for (size_t i = from; i < from + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  return IsoDate{num(0, 4), num(5, 2), num(8, 2)};
}

namespace {

constexpr bool is_leap_year(int year) noexcept { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

constexpr int days_in_month(int year, int month) noexcept {
  constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

// The value of `count` digits at `at`, or -1 when one of them is not a digit.
int digits_at(std::string_view text, size_t at, size_t count) noexcept {
  int v = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (!is_digit(text[i])) return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<IsoDateTime> parse_iso_datetime(std::string_view text) noexcept {
  // The shortest text is YYYY-MM-DDTHH:MM:SSZ (20 bytes), the longest carries six fraction digits and
  // an offset: 32 bytes.
  if (text.size() < 20 || text.size() > 32) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != ' ') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  IsoDateTime out{};
  format::DateTimeFields& f = out.wall;
  f.year = digits_at(text, 0, 4);
  f.month = digits_at(text, 5, 2);
  f.day = digits_at(text, 8, 2);
  f.hour = digits_at(text, 11, 2);
  f.minute = digits_at(text, 14, 2);
  f.second = digits_at(text, 17, 2);
  if (f.year < 1 || f.month < 1 || f.month > 12 || f.day < 1 || f.day > days_in_month(f.year, f.month) || f.hour < 0 ||
      f.hour > 23 || f.minute < 0 || f.minute > 59 || f.second < 0 || f.second > 59) {
    return std::nullopt;
  }
  size_t at = 19;
  f.microsecond = 0;
  if (text[at] == '.') {
    ++at;
    size_t count = 0;
    while (at < text.size() && is_digit(text[at])) {
      if (++count > 6) return std::nullopt;
      f.microsecond = f.microsecond * 10 + (text[at] - '0');
      ++at;
    }
    if (count == 0) return std::nullopt;
    for (; count < 6; ++count) f.microsecond *= 10;
  }
  std::string_view zone = text.substr(at);
  if (zone == "Z") {
    out.offset_seconds = 0;
    return out;
  }
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
  int hours = digits_at(zone, 1, 2);
  int minutes = digits_at(zone, 4, 2);
  if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return std::nullopt;
  out.offset_seconds = (zone[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  return out;
}

namespace {

// Reads one or two digits at `at`; -1 when there is none.
int one_or_two_digits(std::string_view text, size_t& at) noexcept {
  if (at >= text.size() || !is_digit(text[at])) return -1;
  int v = text[at++] - '0';
  if (at < text.size() && is_digit(text[at])) v = v * 10 + (text[at++] - '0');
  return v;
}

// True when `text` holds an ASCII digit.
bool has_digit(std::string_view text) noexcept { return text.find_first_of("0123456789") != std::string_view::npos; }

}  // namespace

std::optional<IsoTime> parse_iso_time(std::string_view text) noexcept {
  IsoTime out{0, 0, 0, 0};
  size_t at = 0;
  // Three digits in a row never reach the ':' expected after them.
  out.hour = one_or_two_digits(text, at);
  if (out.hour < 0 || at >= text.size() || text[at] != ':') return std::nullopt;
  ++at;
  out.minute = one_or_two_digits(text, at);
  if (out.minute < 0) return std::nullopt;
  if (at == text.size()) return out;
  if (text[at] != ':') return std::nullopt;
  ++at;
  out.second = one_or_two_digits(text, at);
  if (out.second < 0) return std::nullopt;
  if (at == text.size()) return out;
  if (text[at] != '.' && text[at] != ',') return std::nullopt;
  ++at;
  size_t count = text.size() - at;
  if (count == 0 || count > 6) return std::nullopt;
  for (size_t i = 0; i < 6; ++i) {
    if (i < count && !is_digit(text[at + i])) return std::nullopt;
    out.microsecond = out.microsecond * 10 + (i < count ? text[at + i] - '0' : 0);
  }
  return out;
}

bool time_text_refused(std::string_view text) noexcept {
  // Both readings need digits. time.fromisoformat reads digits, ':', '.', ',', a leading 'T' and an
  // offset that starts at 'Z', '+' or '-' (before which CPython 3.11+ skips one character of any
  // kind); Django's pattern reads digits, ':', '.', ',' and a final newline. So without an offset sign
  // any other character is refused by both ('t' and 'z' are let through too).
  if (!has_digit(text)) return true;
  if (text.find_first_of("Z+-") != std::string_view::npos) return false;
  return text.find_first_not_of("0123456789:.,Ttz\n") != std::string_view::npos;
}

namespace {

// timedelta's limit on the magnitude of days.
constexpr int64_t kMaxDeltaDays = 999999999;
// parse_duration reads each number with float(), which is exact below 2^53: larger ones are left to it.
constexpr int64_t kMaxExactNumber = 1000000000000000;  // 10^15
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kMicrosPerSecond = 1000000;

// Reads a run of ASCII digits at `at` as a value of at most `limit`; false when there is no digit or
// the value is larger.
bool read_number(std::string_view text, size_t& at, int64_t limit, int64_t& out) noexcept {
  const size_t start = at;
  int64_t v = 0;
  for (; at < text.size() && is_digit(text[at]); ++at) {
    v = v * 10 + (text[at] - '0');
    if (v > limit) return false;
  }
  out = v;
  return at > start;
}

}  // namespace

std::optional<DeltaFields> parse_duration_text(std::string_view text) noexcept {
  // The pattern: ^(?:(-?\d+) (days?, )?)?(-?)((?:(\d+):)(?=\d+:\d+))?(?:(\d+):)?(\d+)(?:[.,](\d{1,6})\d{0,6})?$
  size_t at = 0;
  int64_t days = 0;
  if (const size_t space = text.find(' '); space != std::string_view::npos) {
    const bool negative_days = text[0] == '-';
    at = negative_days ? 1 : 0;
    if (!read_number(text, at, kMaxDeltaDays, days) || at != space) return std::nullopt;
    if (negative_days) days = -days;
    at = space + 1;
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("days, ")) {
      at += 6;
    } else if (rest.starts_with("day, ")) {
      at += 5;
    }
  }
  const bool negative = at < text.size() && text[at] == '-';
  if (negative) ++at;
  // One to three numbers separated by ':': seconds, minutes:seconds or hours:minutes:seconds.
  int64_t parts[3] = {0, 0, 0};
  int count = 0;
  for (;;) {
    if (count == 3 || !read_number(text, at, kMaxExactNumber, parts[count])) return std::nullopt;
    ++count;
    if (at == text.size() || text[at] != ':') break;
    ++at;
  }
  int64_t microseconds = 0;
  if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
    ++at;
    const size_t start = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    const size_t digits = at - start;
    if (digits == 0 || digits > 12) return std::nullopt;  // 1 to 6 digits read, up to 6 more ignored
    for (size_t i = 0; i < 6; ++i) microseconds = microseconds * 10 + (i < digits ? text[start + i] - '0' : 0);
  }
  if (at != text.size()) return std::nullopt;
  const int64_t hours = count == 3 ? parts[0] : 0;
  const int64_t minutes = count >= 2 ? parts[count - 2] : 0;
  const int64_t seconds = parts[count - 1];
  // At most 3.66 * 10^18: no overflow.
  const int64_t total = hours * 3600 + minutes * 60 + seconds;
  // days + sign * timedelta(hours=..., minutes=..., seconds=..., microseconds=...), each step within
  // timedelta's range as Python checks it.
  DeltaFields out{total / kSecondsPerDay, total % kSecondsPerDay, microseconds};
  if (out.days > kMaxDeltaDays) return std::nullopt;
  if (negative) {
    const int64_t borrow = out.microseconds > 0 ? 1 : 0;
    out.microseconds = borrow ? kMicrosPerSecond - out.microseconds : 0;
    out.seconds = -out.seconds - borrow;
    out.days = -out.days;
    if (out.seconds < 0) {
      out.seconds += kSecondsPerDay;
      out.days -= 1;
    }
    if (out.days < -kMaxDeltaDays) return std::nullopt;
  }
  out.days += days;
  if (out.days < -kMaxDeltaDays || out.days > kMaxDeltaDays) return std::nullopt;
  return out;
}

bool duration_text_refused(std::string_view text) noexcept {
  // Characters of the three patterns: the standard one (digits, ' ', '-', ':', '.', ',', "days"), the
  // ISO 8601 one (a sign, 'P', 'D', 'T', 'H', 'M', 'S', 'W' for weeks, digits, '.', ','), PostgreSQL's
  // (digits, ' ', "days", a sign, ':', '.'), and a final newline before '$'.
  if (text.find_first_not_of("0123456789 -+:.,daysPDTHMSW\n") != std::string_view::npos) return true;
  // Without a digit only ISO 8601's empty durations ("P", "-PT", ...) and PostgreSQL's empty interval
  // ("" and "\n") match.
  return !has_digit(text) && text.find('P') == std::string_view::npos && text != "" && text != "\n";
}

namespace {

// The 128-bit value as a Python int.
tools::Ref uuid_int(U128 value) {
  unsigned char bytes[16];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<unsigned char>(value.lo >> (8 * i));
    bytes[8 + i] = static_cast<unsigned char>(value.hi >> (8 * i));
  }
  return tools::Ref::steal(compat::long_from_unsigned_le(bytes, sizeof bytes));
}

// UUID.__new__(UUID), then object.__setattr__ of both slots: the way that honours any change made to
// the class.
tools::Ref new_uuid_by_calls(PyObject* uuid_type, PyObject* number, PyObject* unknown) {
  const tools::Names* names = tools::names();
  if (!names) return tools::Ref();
  tools::Ref instance = tools::Ref::steal(PyObject_CallMethodOneArg(uuid_type, names->dunder_new, uuid_type));
  if (!instance) return tools::Ref();
  tools::Ref setattr =
      tools::Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyBaseObject_Type), names->dunder_setattr));
  if (!setattr) return tools::Ref();
  PyObject* args[3] = {instance.get(), names->int_attr, number};
  tools::Ref done = tools::Ref::steal(PyObject_Vectorcall(setattr.get(), args, 3, nullptr));
  if (!done) return tools::Ref();
  args[1] = names->is_safe;
  args[2] = unknown;
  done = tools::Ref::steal(PyObject_Vectorcall(setattr.get(), args, 3, nullptr));
  if (!done) return tools::Ref();
  return instance;
}

}  // namespace

tools::Ref new_uuid(U128 value) {
  const tools::Stdlib* lib = tools::stdlib();
  if (!lib) return tools::Ref();
  const tools::UuidLayout* layout = &lib->uuid_layout;
  PyObject* unknown = lib->uuid_safe_unknown;
  tools::Ref number = uuid_int(value);
  if (!number) return tools::Ref();
  auto* type = reinterpret_cast<PyTypeObject*>(lib->uuid_type);
  if (layout->version == 0 || compat::type_version_tag(type) != layout->version) {
    return new_uuid_by_calls(reinterpret_cast<PyObject*>(type), number.get(), unknown);
  }
  tools::Ref instance = tools::Ref::steal(type->tp_alloc(type, 0));
  if (!instance) return tools::Ref();
  char* base = reinterpret_cast<char*>(instance.get());
  if (PyMember_SetOne(base, layout->int_slot, number.get()) < 0 ||
      PyMember_SetOne(base, layout->is_safe_slot, unknown) < 0) {
    return tools::Ref();
  }
  return instance;
}

}  // namespace validate
