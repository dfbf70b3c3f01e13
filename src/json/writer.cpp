// The output buffer's blocks, integer digits eight at a time in one machine word (short ones from a table
// of digit pairs), and Python's float repr from the shortest digits (the Schubfach search over a table of
// 126-bit powers of ten).
#include "json/writer.hpp"

#include <bit>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/pow10_table.hpp"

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

constexpr uint64_t kAsciiZeros = 0x3030303030303030;

// Stores the eight bytes of `v` at `out` lowest byte first, whatever the machine's byte order.
inline void store_le64(char* out, uint64_t v) noexcept {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(out, &v, 8);
}

// The eight decimal digits of x < 10**8 (with leading zeros) as byte values 0..9, the most
// significant digit in the lowest byte: the halves, quarters and digits are split in parallel lanes
// of one word (x / 100 and x / 10 by multiply and shift, exact for the lane values that occur).
inline uint64_t digit_bytes8(uint32_t x) noexcept {
  const uint64_t halves = (x / 10000) | (static_cast<uint64_t>(x % 10000) << 32);
  const uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007F0000007F;
  const uint64_t pairs = hundreds | ((halves - 100 * hundreds) << 16);
  const uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000F;
  return tens | ((pairs - 10 * tens) << 8);
}

// Exactly eight digits of x < 10**8, with leading zeros.
inline void write8(char* out, uint32_t x) noexcept { store_le64(out, digit_bytes8(x) + kAsciiZeros); }

inline void write_pair(char* out, uint32_t v) noexcept { std::memcpy(out, kDigitPairs + 2 * v, 2); }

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
  write_pair(out, v / 100);
  write_pair(out + 2, v % 100);
  return out + 4;
}

// The digits of x < 10**8 without leading zeros; returns the end. Short numbers are the common case
// (counts, small ids, the head of a longer number), so they take the branches, not the word.
inline char* write_upto8(char* out, uint32_t x) noexcept {
  if (x < 10000) return write_upto4(out, x);
  const uint64_t digits = digit_bytes8(x);
  const int lead = __builtin_ctzll(digits) / 8;
  store_le64(out, (digits + kAsciiZeros) >> (8 * lead));
  return out + 8 - lead;
}

// Writes the digits of v at `out` in independent groups of eight (and up to 24 bytes); returns the end.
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

#if defined(__SSE2__)
alignas(16) constexpr uint16_t kLaneDivisors[8] = {8389, 5243, 13108, 32768, 8389, 5243, 13108, 32768};
alignas(16) constexpr uint16_t kLaneShifts[8] = {1 << 7, 1 << 11, 1 << 13, 1 << 15, 1 << 7, 1 << 11, 1 << 13, 1 << 15};

// The eight decimal digits of x < 10**8 as eight 16-bit lanes 0..9, most significant first: x / 10**4
// and x % 10**4 by multiply and shift, then each half divided by 1000, 100, 10 and 1 in parallel lanes
// (16-bit reciprocal multiplies, exact for every x < 10**8) and the tens taken off.
inline __m128i digit_lanes8(uint32_t x) noexcept {
  const __m128i value = _mm_cvtsi32_si128(static_cast<int>(x));
  const __m128i high = _mm_srli_epi64(_mm_mul_epu32(value, _mm_set1_epi32(static_cast<int>(0xD1B71759))), 45);
  const __m128i low = _mm_sub_epi32(value, _mm_mul_epu32(high, _mm_set1_epi32(10000)));
  const __m128i halves = _mm_slli_epi64(_mm_unpacklo_epi16(high, low), 2);
  const __m128i spread = _mm_unpacklo_epi32(_mm_unpacklo_epi16(halves, halves), _mm_unpacklo_epi16(halves, halves));
  const __m128i divided = _mm_mulhi_epu16(
      _mm_mulhi_epu16(spread, _mm_load_si128(reinterpret_cast<const __m128i*>(kLaneDivisors))),
      _mm_load_si128(reinterpret_cast<const __m128i*>(kLaneShifts)));
  return _mm_sub_epi16(divided, _mm_slli_epi64(_mm_mullo_epi16(divided, _mm_set1_epi16(10)), 16));
}
#endif

// Writes v < 10**17 + 10 as eighteen digits with leading zeros at `text` (64 bytes) and sets `lead`
// to the count of leading and `trailing` to the count of trailing zero digits (v is not zero).
inline void write_significand(char* text, uint64_t v, int& lead, int& trailing) noexcept {
  constexpr uint64_t k8 = 100000000;
  const auto top = static_cast<uint32_t>(v / (k8 * k8));
  const uint64_t rest = v % (k8 * k8);
  std::memcpy(text, kDigitPairs + 2 * top, 2);
#if defined(__SSE2__)
  const __m128i digits = _mm_packus_epi16(digit_lanes8(static_cast<uint32_t>(rest / k8)),
                                          digit_lanes8(static_cast<uint32_t>(rest % k8)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(text + 2), _mm_add_epi8(digits, _mm_set1_epi8('0')));
  const auto nonzero =
      static_cast<uint32_t>(~_mm_movemask_epi8(_mm_cmpeq_epi8(digits, _mm_setzero_si128())) & 0xFFFF);
  if (top != 0) {
    lead = top < 10 ? 1 : 0;
  } else {
    lead = 2 + __builtin_ctz(nonzero);
  }
  trailing = nonzero != 0 ? __builtin_clz(nonzero) - 16 : 16 + (top == 10 ? 1 : 0);
#else
  const uint64_t mid = digit_bytes8(static_cast<uint32_t>(rest / k8));
  const uint64_t low = digit_bytes8(static_cast<uint32_t>(rest % k8));
  store_le64(text + 2, mid + kAsciiZeros);
  store_le64(text + 10, low + kAsciiZeros);
  if (top != 0) {
    lead = top < 10 ? 1 : 0;
  } else if (mid != 0) {
    lead = 2 + __builtin_ctzll(mid) / 8;
  } else {
    lead = 10 + __builtin_ctzll(low) / 8;
  }
  if (low != 0) {
    trailing = __builtin_clzll(low) / 8;
  } else if (mid != 0) {
    trailing = 8 + __builtin_clzll(mid) / 8;
  } else {
    trailing = 16 + (top == 10 ? 1 : 0);
  }
#endif
}

__extension__ typedef unsigned __int128 uint128;

inline uint64_t mul_high(uint64_t a, uint64_t b) noexcept {
  return static_cast<uint64_t>((static_cast<uint128>(a) * b) >> 64);
}

constexpr int kMinBinaryExponent = -1074;

// floor(q * log10(2)), floor(q * log10(2) + log10(3/4)) and floor(e * log2(10)) for the exponent
// ranges of doubles, in fixed point (exact over those ranges).
constexpr int floor_log10_pow2(int q) noexcept { return static_cast<int>((int64_t{q} * 661971961083) >> 41); }
constexpr int floor_log10_three_quarters_pow2(int q) noexcept {
  return static_cast<int>((int64_t{q} * 661971961083 - 274743187321) >> 41);
}
constexpr int floor_log2_pow10(int e) noexcept { return static_cast<int>((int64_t{e} * 913124641741) >> 38); }

// A decimal significand and exponent: the value is significand * 10**exponent.
struct Decimal {
  uint64_t significand;
  int exponent;
};

// The integer part and the parity and integrality of x * g / 2**(128 - beta) for the power of ten g,
// read from the low 128 bits of the 192-bit product (the bits above them are not needed).
struct Fraction {
  bool parity;
  bool integer;
};
inline Fraction fraction_of(uint64_t x, const Pow10Entry& g, int beta) noexcept {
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
inline Decimal shortest_normal(uint64_t fc, int q) noexcept {
  const bool even = (fc & 1) == 0;  // round-half-even reads include the interval's ends for an even significand
  const uint64_t two_fc = fc << 1;
  const int minus_k = floor_log10_pow2(q) - 2;
  const Pow10Entry& g = kPow10[-minus_k - kPow10Min];
  const int beta = q + floor_log2_pow10(-minus_k);  // 6 to 9
  const auto delta = static_cast<uint32_t>(g.hi >> (63 - beta));

  // z = (fc + 1/2) * 2**q * 10**k, the upper end of the interval: its integer part and whether it has a fraction.
  const uint64_t upper = (two_fc | 1) << beta;
  const uint128 z = static_cast<uint128>(upper) * g.hi + mul_high(upper, g.lo);
  const auto zi = static_cast<uint64_t>(z >> 64);
  const bool z_integer = static_cast<uint64_t>(z) == 0;

  uint64_t significand = zi / 1000;
  auto r = static_cast<uint32_t>(zi - 1000 * significand);
  if (r < delta) {
    if (r != 0 || !z_integer || even) return {significand, minus_k + 3};
    // The upper end itself is excluded: the multiple of 1000 below it is the next candidate.
    --significand;
    r = 1000;
  } else if (r == delta) {
    // The multiple of 1000 sits on the lower end, inside when that end is included or has a fraction.
    const Fraction x = fraction_of(two_fc - 1, g, beta);
    if (x.parity || (x.integer && even)) return {significand, minus_k + 3};
  }

  // The closest multiple of 100 to the scaled value y = z - delta / 2, from the remainder; on a tie
  // (y is an integer ending in 50) the even one.
  significand *= 10;
  uint32_t dist = r - (delta / 2) + 50;
  const bool approx_y_parity = ((dist ^ 50) & 1) != 0;
  const bool divisible = dist % 100 == 0;
  significand += dist / 100;
  if (divisible) {
    const Fraction y = fraction_of(two_fc, g, beta);
    if (y.parity != approx_y_parity) {
      --significand;
    } else if ((significand & 1) != 0 && y.integer) {
      --significand;
    }
  }
  return {significand, minus_k + 2};
}

// The shortest decimal that reads back as the double 2**52 * 2**q (q above the smallest exponent),
// whose gap below is half the gap above: the interval's ends come straight from the power of ten.
inline Decimal shortest_power_of_two(int q) noexcept {
  const int minus_k = floor_log10_three_quarters_pow2(q);
  const int beta = q + floor_log2_pow10(-minus_k);  // 0 to 3
  const uint64_t g = kPow10[-minus_k - kPow10Min].hi;
  // Both ends are included (2**52 is even); the lower end is an integer only for q = 2 and 3.
  uint64_t xi = (g - (g >> 54)) >> (11 - beta);
  const uint64_t zi = (g + (g >> 53)) >> (11 - beta);
  if (q < 2 || q > 3) ++xi;
  const uint64_t shorter = zi / 10;
  if (shorter * 10 >= xi) return {shorter, minus_k + 1};
  // The value itself rounded to the nearest integer, halves up except at the one exponent where a
  // half occurs, which goes to even.
  uint64_t significand = ((g >> (10 - beta)) + 1) / 2;
  if ((significand & 1) != 0 && q == -77) {
    --significand;
  } else if (significand < xi) {
    ++significand;
  }
  return {significand, minus_k};
}

}  // namespace

Writer::~Writer() { std::free(block_); }

void Writer::grow(size_t n) {
  constexpr size_t kQuadrupleBelow = size_t{1} << 20;
  const auto size = static_cast<size_t>(cursor_ - data_);
  const auto capacity = static_cast<size_t>(limit_ - data_);
  size_t wanted = capacity < kQuadrupleBelow ? capacity * 4 : capacity * 2;
  while (wanted - size < n) wanted *= 2;
  const bool was_inline = block_ == nullptr;
  // realloc keeps the output written so far in the block (and allocates when there is none yet).
  char* grown = static_cast<char*>(std::realloc(block_, wanted));
  if (!grown) throw std::bad_alloc();
  block_ = grown;
  if (was_inline) std::memcpy(block_, inline_, size);
  data_ = block_;
  cursor_ = block_ + size;
  limit_ = block_ + wanted;
}

char* write_int64(char* out, int64_t value) noexcept {
  uint64_t magnitude = static_cast<uint64_t>(value);
  if (value < 0) {
    *out++ = '-';
    magnitude = 0 - magnitude;
  }
  return write_uint64(out, magnitude);
}

char* write_double(char* out, double value) noexcept {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  if (bits >> 63) *out++ = '-';
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  Decimal decimal;
  if (biased != 0) {
    const uint64_t c = fraction | (uint64_t{1} << 52);
    const int q = biased - 1075;
    // Integral values below 2**53 (so below 1e16): repr() writes them in fixed form with ".0".
    if (q <= 0 && q > -53) {
      const uint64_t whole = c >> -q;
      if ((whole << -q) == c) {
        out = write_uint64(out, whole);
        std::memcpy(out, ".0", 2);
        return out + 2;
      }
    }
    decimal = fraction != 0 || biased == 1 ? shortest_normal(c, q) : shortest_power_of_two(q);
  } else if (fraction == 0) {
    std::memcpy(out, "0.0", 3);
    return out + 3;
  } else {
    decimal = shortest_normal(fraction, kMinBinaryExponent);
  }

  // The significand (below 10**17 + 10) as eighteen digits: two for v / 10**16, then sixteen.
  // `digits` points at the first nonzero one; `length` counts them all, `n` without the trailing
  // zeros. The fixed-size copies below may read past the digits and write scratch bytes past the
  // result (the caller's room is kFloatTextMax bytes).
  char text[64] = {};
  int lead;
  int trailing;
  write_significand(text, decimal.significand, lead, trailing);
  const char* digits = text + lead;
  const int length = 18 - lead;
  const int n = length - trailing;
  const int decpt = length + decimal.exponent;  // the value is 0.d1d2...dn * 10**decpt

  if (decpt <= -4 || decpt > 16) {
    const int exponent = decpt - 1;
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
