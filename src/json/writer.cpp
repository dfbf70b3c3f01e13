// Integer digits from a table of two-digit pairs, and Python's float repr from shortest digits.
#include "json/writer.hpp"

#include <charconv>
#include <cmath>

namespace json {
namespace {

constexpr char kDigitPairs[201] =
    "00010203040506070809"
    "10111213141516171819"
    "20212223242526272829"
    "30313233343536373839"
    "40414243444546474849"
    "50515253545556575859"
    "60616263646566676869"
    "70717273747576777879"
    "80818283848586878889"
    "90919293949596979899";

inline void write_pair(char* out, uint32_t v) noexcept { std::memcpy(out, kDigitPairs + 2 * v, 2); }

// Exactly four digits of v < 10000, with leading zeros.
inline void write4(char* out, uint32_t v) noexcept {
  write_pair(out, v / 100);
  write_pair(out + 2, v % 100);
}

// Exactly eight digits of v < 10**8, with leading zeros; the two halves have no dependency.
inline void write8(char* out, uint32_t v) noexcept {
  write4(out, v / 10000);
  write4(out + 4, v % 10000);
}

// The digits of v < 10000 without leading zeros; returns the end.
inline char* write_upto4(char* out, uint32_t v) noexcept {
  if (v < 10) {
    *out = static_cast<char>('0' + v);
    return out + 1;
  }
  if (v < 100) {
    write_pair(out, v);
    return out + 2;
  }
  if (v < 1000) {
    *out = static_cast<char>('0' + v / 100);
    write_pair(out + 1, v % 100);
    return out + 3;
  }
  write4(out, v);
  return out + 4;
}

// The digits of v < 10**8 without leading zeros; returns the end.
inline char* write_upto8(char* out, uint32_t v) noexcept {
  if (v < 10000) return write_upto4(out, v);
  out = write_upto4(out, v / 10000);
  write4(out, v % 10000);
  return out + 4;
}

// Writes the digits of v at `out` in independent groups of at most eight; returns the end.
char* write_uint64(char* out, uint64_t v) noexcept {
  constexpr uint64_t k8 = 100000000;
  if (v < k8) return write_upto8(out, static_cast<uint32_t>(v));
  if (v < k8 * k8) {
    out = write_upto8(out, static_cast<uint32_t>(v / k8));
    write8(out, static_cast<uint32_t>(v % k8));
    return out + 8;
  }
  const uint64_t low16 = v % (k8 * k8);
  out = write_upto8(out, static_cast<uint32_t>(v / (k8 * k8)));
  write8(out, static_cast<uint32_t>(low16 / k8));
  write8(out + 8, static_cast<uint32_t>(low16 % k8));
  return out + 16;
}

}  // namespace

char* write_int64(char* out, int64_t value) noexcept {
  uint64_t magnitude = static_cast<uint64_t>(value);
  if (value < 0) {
    *out++ = '-';
    magnitude = 0 - magnitude;
  }
  return write_uint64(out, magnitude);
}

char* write_double(char* out, double value) noexcept {
  if (std::signbit(value)) {
    *out++ = '-';
    value = -value;
  }
  if (value == 0.0) {
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  // Integral values below 2**53 are below 1e16, so repr() writes them in fixed form with ".0".
  if (value < 9007199254740992.0) {
    const auto whole = static_cast<uint64_t>(value);
    if (static_cast<double>(whole) == value) {
      out = write_uint64(out, whole);
      std::memcpy(out, ".0", 2);
      return out + 2;
    }
  }
  // Shortest round-tripping digits (libstdc++ uses Ryu), in the form d[.ddd]e(+|-)xx[x]. The
  // fixed-size copies below may read scratch bytes past the text and write past the result; both
  // buffers have room for that, and the caller's room is kFloatTextMax bytes.
  char sci[48] = {};
  const std::to_chars_result r = std::to_chars(sci, sci + 32, value, std::chars_format::scientific);
  const int length = static_cast<int>(r.ptr - sci);
  const int e_at = sci[length - 4] == 'e' ? length - 4 : length - 5;
  int exponent = (sci[e_at + 2] - '0') * 10 + (sci[e_at + 3] - '0');
  if (e_at == length - 5) exponent = exponent * 10 + (sci[e_at + 4] - '0');
  if (sci[e_at + 1] == '-') exponent = -exponent;
  char digits[40] = {};
  digits[0] = sci[0];
  std::memcpy(digits + 1, sci + 2, 16);
  const int n = e_at == 1 ? 1 : e_at - 1;

  const int decpt = exponent + 1;  // the value is 0.d1d2...dn * 10**decpt
  if (decpt <= -4 || decpt > 16) {
    *out++ = digits[0];
    if (n > 1) {
      *out++ = '.';
      std::memcpy(out, digits + 1, 16);
      out += n - 1;
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude >= 100) {
      *out++ = static_cast<char>('0' + magnitude / 100);
    }
    const int pair = (magnitude % 100) * 2;
    *out++ = kDigitPairs[pair];
    *out++ = kDigitPairs[pair + 1];
    return out;
  }
  if (decpt <= 0) {
    *out++ = '0';
    *out++ = '.';
    for (int i = 0; i < -decpt; ++i) *out++ = '0';
    std::memcpy(out, digits, 17);
    return out + n;
  }
  if (n <= decpt) {
    std::memcpy(out, digits, 17);
    out += n;
    for (int i = n; i < decpt; ++i) *out++ = '0';
    std::memcpy(out, ".0", 2);
    return out + 2;
  }
  std::memcpy(out, digits, 17);
  out += decpt;
  *out++ = '.';
  std::memcpy(out, digits + decpt, 16);
  return out + (n - decpt);
}

}  // namespace json
