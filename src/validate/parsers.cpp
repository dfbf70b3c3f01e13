// Input text recognisers and the direct UUID constructor.
#include "validate/parsers.hpp"

#include <cstring>

#include "compat.hpp"
#include "tools/once.hpp"
#include "tools/schema.hpp"

namespace validate {
namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Value of one hexadecimal digit, or -1.
constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

std::optional<U128> parse_uuid(std::string_view text) noexcept {
  char digits[32];
  if (text.size() == 32) {
    std::memcpy(digits, text.data(), 32);
  } else if (text.size() == 36) {
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return std::nullopt;
    size_t n = 0;
    for (size_t i = 0; i < 36; ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) continue;
      digits[n++] = text[i];
    }
  } else {
    return std::nullopt;
  }
  U128 value;
  for (size_t i = 0; i < 32; ++i) {
    int v = hex_value(digits[i]);
    if (v < 0) return std::nullopt;
    uint64_t& half = i < 16 ? value.hi : value.lo;
    half = (half << 4) | static_cast<uint64_t>(v);
  }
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
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != ' ') || text[13] != ':' ||
      text[16] != ':') {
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
  if (f.year < 1 || f.month < 1 || f.month > 12 || f.day < 1 || f.day > days_in_month(f.year, f.month) ||
      f.hour < 0 || f.hour > 23 || f.minute < 0 || f.minute > 59 || f.second < 0 || f.second > 59) {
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

tools::Ref new_uuid(U128 value) {
  static tools::OnceObject uuid_cell;
  static tools::OnceObject new_name_cell;
  static tools::OnceObject setattr_name_cell;
  static tools::OnceObject int_name_cell;
  static tools::OnceObject is_safe_name_cell;
  PyObject* uuid_type = uuid_cell.get([] { return tools::import_attr("uuid", "UUID").release(); });
  if (!uuid_type) return tools::Ref();
  PyObject* new_name = new_name_cell.get([] { return PyUnicode_InternFromString("__new__"); });
  PyObject* setattr_name = setattr_name_cell.get([] { return PyUnicode_InternFromString("__setattr__"); });
  PyObject* int_name = int_name_cell.get([] { return PyUnicode_InternFromString("int"); });
  PyObject* is_safe_name = is_safe_name_cell.get([] { return PyUnicode_InternFromString("is_safe"); });
  if (!new_name || !setattr_name || !int_name || !is_safe_name) return tools::Ref();

  tools::Ref instance = tools::Ref::steal(PyObject_CallMethodOneArg(uuid_type, new_name, uuid_type));
  if (!instance) return tools::Ref();
  tools::Ref setattr =
      tools::Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyBaseObject_Type), setattr_name));
  if (!setattr) return tools::Ref();
  unsigned char bytes[16];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<unsigned char>(value.lo >> (8 * i));
    bytes[8 + i] = static_cast<unsigned char>(value.hi >> (8 * i));
  }
  tools::Ref number = tools::Ref::steal(compat::long_from_native_bytes(
      bytes, sizeof bytes, Py_ASNATIVEBYTES_LITTLE_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER));
  if (!number) return tools::Ref();
  PyObject* args[3] = {instance.get(), int_name, number.get()};
  tools::Ref done = tools::Ref::steal(PyObject_Vectorcall(setattr.get(), args, 3, nullptr));
  if (!done) return tools::Ref();
  PyObject* unknown = tools::safe_uuid_unknown();
  if (!unknown) return tools::Ref();
  args[1] = is_safe_name;
  args[2] = unknown;
  done = tools::Ref::steal(PyObject_Vectorcall(setattr.get(), args, 3, nullptr));
  if (!done) return tools::Ref();
  return instance;
}

}  // namespace validate
