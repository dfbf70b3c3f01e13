// The output buffer's blocks, integer digits eight at a time in one machine word (short ones from a table
// of digit pairs), and Python's float repr from the shortest digits (the Schubfach search over a table of
// 126-bit powers of ten).
#include "json/writer.hpp"

#include <bit>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "compat.hpp"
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

constexpr uint64_t kMask63 = (uint64_t{1} << 63) - 1;
constexpr int kMinBinaryExponent = -1074;

// floor(q * log10(2)), floor(q * log10(2) + log10(3/4)) and floor(e * log2(10)) for the exponent
// ranges of doubles, in fixed point (exact over those ranges).
constexpr int floor_log10_pow2(int q) noexcept { return static_cast<int>((int64_t{q} * 661971961083) >> 41); }
constexpr int floor_log10_three_quarters_pow2(int q) noexcept {
  return static_cast<int>((int64_t{q} * 661971961083 - 274743187321) >> 41);
}
constexpr int floor_log2_pow10(int e) noexcept { return static_cast<int>((int64_t{e} * 913124641741) >> 38); }

// g * cp / 2**127 rounded to odd, where g = entry.hi * 2**63 + entry.lo approximates a power of ten:
// the low bit is set when the product has any fraction, so comparisons with exact multiples stay exact.
inline uint64_t round_to_odd(const Pow10Entry& g, uint64_t cp) noexcept {
  const uint64_t x1 = mul_high(g.lo, cp);
  const uint128 y = static_cast<uint128>(g.hi) * cp;
  const uint64_t z = (static_cast<uint64_t>(y) >> 1) + x1;
  const uint64_t vbp = static_cast<uint64_t>(y >> 64) + (z >> 63);
  return vbp | (((z & kMask63) + kMask63) >> 63);
}

// A decimal significand and exponent: the value is significand * 10**exponent.
struct Decimal {
  uint64_t significand;
  int exponent;
};

// The shortest decimal that reads back as the double c * 2**q (Schubfach: the rounding interval of the
// double is scaled by a power of ten and the candidates with one digit fewer, then the two neighbours
// of the scaled value, are tested for lying inside it; the closest one wins, ties to even). The significand
// may end in zeros.
inline Decimal shortest_decimal(uint64_t c, int q) noexcept {
  const uint64_t out = c & 1;  // an odd significand excludes the interval's ends (round-half-even reads)
  const uint64_t cb = c << 2;
  const uint64_t cbr = cb + 2;
  uint64_t cbl;
  int k;
  if (c != (uint64_t{1} << 52) || q == kMinBinaryExponent) {
    cbl = cb - 2;
    k = floor_log10_pow2(q);
  } else {
    // At a power of two the gap below is half the gap above.
    cbl = cb - 1;
    k = floor_log10_three_quarters_pow2(q);
  }
  const int h = q + floor_log2_pow10(-k) + 2;
  const Pow10Entry& g = kPow10[k - kPow10Min];
  const uint64_t vb = round_to_odd(g, cb << h);
  const uint64_t vbl = round_to_odd(g, cbl << h);
  const uint64_t vbr = round_to_odd(g, cbr << h);

  const uint64_t s = vb >> 2;
  if (s >= 10) {
    const uint64_t sp10 = 10 * mul_high(s, uint64_t{115292150460684698} << 4);  // 10 * floor(s / 10)
    const uint64_t tp10 = sp10 + 10;
    const bool upin = vbl + out <= sp10 << 2;
    const bool wpin = (tp10 << 2) + out <= vbr;
    if (upin != wpin) return {upin ? sp10 : tp10, k};
  }
  const uint64_t t = s + 1;
  const bool uin = vbl + out <= s << 2;
  const bool win = (t << 2) + out <= vbr;
  if (uin != win) return {uin ? s : t, k};
  // Both neighbours read back: the closer one, and the even one on a tie.
  const int64_t cmp = static_cast<int64_t>(vb - ((s + t) << 1));
  return {cmp < 0 || (cmp == 0 && (s & 1) == 0) ? s : t, k};
}

}  // namespace

Writer::~Writer() { Py_XDECREF(block_); }

void Writer::grow(size_t n) {
  const auto size = static_cast<size_t>(cursor_ - data_);
  const auto capacity = static_cast<size_t>(limit_ - data_);
  size_t wanted = capacity * 2;
  while (wanted - size < n) wanted *= 2;
  if (wanted > static_cast<size_t>(PY_SSIZE_T_MAX) - sizeof(PyBytesObject)) throw std::bad_alloc();
  if (block_ == nullptr) {
    block_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(wanted));
    if (!block_) throw std::bad_alloc();
    std::memcpy(PyBytes_AS_STRING(block_), inline_, size);
  } else if (compat::bytes_resize(&block_, static_cast<Py_ssize_t>(wanted)) < 0) {
    throw std::bad_alloc();  // the old object is released and block_ is null
  }
  data_ = PyBytes_AS_STRING(block_);
  cursor_ = data_ + size;
  limit_ = data_ + wanted;
}

PyObject* Writer::finish() {
  const auto size = static_cast<Py_ssize_t>(cursor_ - data_);
  if (block_ == nullptr) return PyBytes_FromStringAndSize(inline_, size);
  const auto capacity = static_cast<size_t>(limit_ - data_);
  PyObject* bytes = block_;
  block_ = nullptr;
  data_ = cursor_ = limit_ = inline_;
  // Room at most as large as the output stays with it (as after a doubling): shrinking would hand
  // the allocator back a smaller block than the next long output asks for, and a malloc that serves
  // large blocks by mmap would then map, fault in and unmap fresh pages at every call.
  if (capacity <= 2 * static_cast<size_t>(size)) {
    Py_SET_SIZE(bytes, size);
    PyBytes_AS_STRING(bytes)[size] = '\0';
    return bytes;
  }
  if (compat::bytes_resize(&bytes, size) < 0) return nullptr;
  return bytes;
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
    decimal = shortest_decimal(c, q);
  } else if (fraction == 0) {
    std::memcpy(out, "0.0", 3);
    return out + 3;
  } else {
    decimal = shortest_decimal(fraction, kMinBinaryExponent);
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
