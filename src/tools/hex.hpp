// Hexadecimal digits, written and read: the digit characters, the two digits of every byte and the value
// of every byte as a digit, shared by the JSON escapes and the UUID text and parser.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tools {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// The value of one hexadecimal digit (either case), or -1.
constexpr int hex_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The two lowercase hex digits of every byte value, at 2 * byte.
inline constexpr auto kHexPairs = [] {
  std::array<char, 512> pairs{};
  for (size_t i = 0; i < 256; ++i) {
    pairs[2 * i] = kHexDigits[i >> 4];
    pairs[2 * i + 1] = kHexDigits[i & 0xF];
  }
  return pairs;
}();

// hex_value of every byte; 0xFF for the bytes that are not a digit.
inline constexpr auto kHexValues = [] {
  std::array<uint8_t, 256> values{};
  for (size_t c = 0; c < 256; ++c) {
    const int v = hex_value(static_cast<unsigned char>(c));
    values[c] = v < 0 ? 0xFF : static_cast<uint8_t>(v);
  }
  return values;
}();

}  // namespace tools
