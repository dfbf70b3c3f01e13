// The shortest decimal digits that read back as a double: Dragonbox (Junekey Jeon, "Dragonbox: A New
// Floating-Point Binary-to-Decimal Conversion Algorithm", 2020), written here for this writer: the search
// over a table of 128-bit powers of ten (pow10_table.hpp) for a double whose neighbours are equally far,
// with its common cases inline and the exact checks out of line, and the boundary case of a power of two
// whose gap below is half the gap above.
#pragma once

#include <array>
#include <cstdint>

#include "json/pow10_table.hpp"

namespace json::shortest {

// 10**i for i = 0..17.
inline constexpr auto kPowersOf10 = [] {
  std::array<uint64_t, 18> powers{};
  uint64_t power = 1;
  for (auto& entry : powers) {
    entry = power;
    power *= 10;
  }
  return powers;
}();

// The count of decimal digits of 0 < v < 10**17: from the bit length (times log10(2) in fixed point,
// which is either the count or one less) and one comparison.
inline int decimal_length(uint64_t v) noexcept {
  const int guess = ((64 - __builtin_clzll(v)) * 1233) >> 12;
  return guess + (v >= kPowersOf10[guess] ? 1 : 0);
}

__extension__ typedef unsigned __int128 uint128;

inline uint64_t mul_high(uint64_t a, uint64_t b) noexcept {
  return static_cast<uint64_t>((static_cast<uint128>(a) * b) >> 64);
}

inline constexpr int kMinBinaryExponent = -1074;

// floor(q * log10(2)), floor(q * log10(2) + log10(3/4)) and floor(e * log2(10)) for the exponent
// ranges of doubles, in fixed point (exact over those ranges: |q| < 1100, |e| < 400).
constexpr int floor_log10_pow2(int q) noexcept { return (q * 315653) >> 20; }
constexpr int floor_log10_three_quarters_pow2(int q) noexcept { return (q * 315653 - 131237) >> 20; }
constexpr int floor_log2_pow10(int e) noexcept { return (e * 1741647) >> 19; }

// A decimal significand, its count of digits and its exponent: the value is significand * 10**exponent.
struct Decimal {
  uint64_t significand;
  int length;
  int exponent;
};

// The power of ten and the shift for the double's binary exponent q in shortest_normal: the interval
// is scaled by 10**k with k = 2 - floor(q * log10(2)), and beta = q + floor(k * log2(10)) is 6 to 9.
struct Scale {
  int k;
  int beta;
};
constexpr Scale normal_scale(int q) noexcept {
  const int k = 2 - floor_log10_pow2(q);
  return {k, q + floor_log2_pow10(k)};
}

// A decimal of `significand`: for a normal double (kNormal) its digit count is `shortest` or one more
// (see shortest_normal_exact), otherwise it is counted.
template <bool kNormal>
inline Decimal decimal_of(uint64_t significand, int shortest, int exponent) noexcept {
  if (!kNormal) return {significand, decimal_length(significand), exponent};
  return {significand, shortest + (significand >= kPowersOf10[shortest] ? 1 : 0), exponent};
}

// The parity of floor(x * 2**(q - 1) * 10**k) and whether that product is an integer, with the power of
// ten and the shift of normal_scale(q): from the low 128 bits of the 192-bit product of x and the table
// entry (the bits above them are not needed). Rarely needed, so kept out of the common path.
struct Fraction {
  bool parity;
  bool integer;
};
[[gnu::noinline]] inline Fraction fraction_of(uint64_t x, int q) noexcept {
  const Scale scale = normal_scale(q);
  const Pow10Entry& g = kPow10[scale.k - kPow10Min];
  const int beta = scale.beta;
  const uint128 low_product = static_cast<uint128>(x) * g.lo;
  const uint64_t high = x * g.hi + static_cast<uint64_t>(low_product >> 64);
  const auto low = static_cast<uint64_t>(low_product);
  return {((high >> (64 - beta)) & 1) != 0, ((high << beta) | (low >> (64 - beta))) == 0};
}

// The shortest decimal that reads back as the double fc * 2**q whose neighbours are equally far
// (Dragonbox: the rounding interval scaled by 10**k is [z - delta, z] with delta between 100 and 1000,
// so one 128-bit product gives z and the candidate floor(z / 1000); only when no multiple of 1000 lies
// inside does the closest multiple of 100 get computed, from the remainder, with the exact fractions
// checked by a second product in the rare cases where it matters). The significand may end in zeros.
// For a normal double (fc >= 2**52, kNormal) z lies in [4.5e17, 9.1e18), so the significand has 15 or
// 16 digits when taken from floor(z / 1000) and 16 or 17 otherwise: one comparison gives its length.
template <bool kNormal>
[[gnu::noinline]] inline Decimal shortest_normal_exact(uint64_t fc, int q) noexcept {
  const bool even = (fc & 1) == 0;  // round-half-even reads include the interval's ends for an even significand
  const uint64_t two_fc = fc << 1;
  const Scale scale = normal_scale(q);
  const int minus_k = -scale.k;
  const Pow10Entry& g = kPow10[scale.k - kPow10Min];
  const int beta = scale.beta;
  const auto delta = static_cast<uint32_t>(g.hi >> (63 - beta));

  // z = (fc + 1/2) * 2**q * 10**k, the upper end of the interval: its integer part and whether it has a fraction.
  const uint64_t upper = (two_fc | 1) << beta;
  const uint128 z = static_cast<uint128>(upper) * g.hi + mul_high(upper, g.lo);
  const auto zi = static_cast<uint64_t>(z >> 64);
  const bool z_integer = static_cast<uint64_t>(z) == 0;

  uint64_t significand = zi / 1000;
  auto r = static_cast<uint32_t>(zi - 1000 * significand);
  if (r < delta) {
    if (r != 0 || !z_integer || even) return decimal_of<kNormal>(significand, 15, minus_k + 3);
    // The upper end itself is excluded: the multiple of 1000 below it is the next candidate.
    --significand;
    r = 1000;
  } else if (r == delta) {
    // The multiple of 1000 is within one unit of the lower end: the exact product of the lower end
    // decides whether it lies inside (above that end, or on it when the end is included).
    const Fraction x = fraction_of(two_fc - 1, q);
    if (x.parity || (x.integer && even)) return decimal_of<kNormal>(significand, 15, minus_k + 3);
  }

  // The closest multiple of 100 to the scaled value y = z - delta / 2, from the remainder; on a tie
  // (y is an integer ending in 50) the even one.
  significand *= 10;
  uint32_t dist = r - (delta / 2) + 50;
  const bool approx_y_parity = ((dist ^ 50) & 1) != 0;
  const bool divisible = dist % 100 == 0;
  significand += dist / 100;
  if (divisible) {
    const Fraction y = fraction_of(two_fc, q);
    if (y.parity != approx_y_parity) {
      --significand;
    } else if ((significand & 1) != 0 && y.integer) {
      --significand;
    }
  }
  return decimal_of<kNormal>(significand, 16, minus_k + 2);
}

// shortest_normal_exact's result with only its common cases inline: the candidate floor(z / 1000) when
// the remainder lies strictly inside (0, delta), else the closest multiple of 100 when it is not on a
// possible tie. The rare cases that need the exact products (the remainder zero or on the lower end, a
// multiple of 100 on a possible tie) go to shortest_normal_exact, which keeps them out of this
// function's registers.
template <bool kNormal>
inline Decimal shortest_normal(uint64_t fc, int q) noexcept {
  const uint64_t two_fc = fc << 1;
  const Scale scale = normal_scale(q);
  const Pow10Entry& g = kPow10[scale.k - kPow10Min];
  const int beta = scale.beta;
  const auto delta = static_cast<uint32_t>(g.hi >> (63 - beta));
  const uint64_t upper = (two_fc | 1) << beta;
  const auto zi = static_cast<uint64_t>((static_cast<uint128>(upper) * g.hi + mul_high(upper, g.lo)) >> 64);

  const uint64_t thousands = zi / 1000;
  const auto r = static_cast<uint32_t>(zi - 1000 * thousands);
  const uint32_t dist = r - (delta / 2) + 50;  // wraps when r < delta / 2 - 50; then unused
  const bool in_thousands = r < delta;
  if (r == 0 || r == delta || (!in_thousands && dist % 100 == 0)) return shortest_normal_exact<kNormal>(fc, q);
  const uint64_t significand = in_thousands ? thousands : 10 * thousands + dist / 100;
  return decimal_of<kNormal>(significand, in_thousands ? 15 : 16, in_thousands ? 3 - scale.k : 2 - scale.k);
}

// The shortest decimal that reads back as the double 2**52 * 2**q (q above the smallest exponent),
// whose gap below is half the gap above: the interval's ends come straight from the power of ten.
[[gnu::noinline]] inline Decimal shortest_power_of_two(int q) noexcept {
  const int minus_k = floor_log10_three_quarters_pow2(q);
  const int beta = q + floor_log2_pow10(-minus_k);  // 0 to 3
  const uint64_t g = kPow10[-minus_k - kPow10Min].hi;
  // The interval's ends scaled by 10**k, rounded inward: both ends are included (2**52 is even), and
  // the lower end is an integer only for q = 2 and 3.
  uint64_t xi = (g - (g >> 54)) >> (11 - beta);
  const uint64_t zi = (g + (g >> 53)) >> (11 - beta);
  if (q < 2 || q > 3) ++xi;
  const uint64_t shorter = zi / 10;
  if (shorter * 10 >= xi) return {shorter, decimal_length(shorter), minus_k + 1};
  // The value itself rounded to the nearest integer, halves up except at the one exponent where a
  // half occurs, which goes to even.
  uint64_t significand = ((g >> (10 - beta)) + 1) / 2;
  if ((significand & 1) != 0 && q == -77) {
    --significand;
  } else if (significand < xi) {
    ++significand;
  }
  return {significand, decimal_length(significand), minus_k};
}

}  // namespace json::shortest
