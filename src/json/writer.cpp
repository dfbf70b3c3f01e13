// The output buffer's blocks, integer digits eight at a time in one machine word (short ones from a table
// of digit pairs), and Python's float repr from the shortest digits (Dragonbox's search over a table of
// 128-bit powers of ten, the digits sixteen at a time in SSE2 lanes, the text laid out by word stores).
#include "json/writer.hpp"

#include <array>
#include <bit>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/shortest.hpp"
#include "tools/compat.hpp"

namespace json {
namespace {

using namespace shortest;  // NOLINT: the digit search's types and functions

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
// The sixteen decimal digits of high * 10**8 + low (high, low < 10**8, with leading zeros) as byte
// values 0..9, the most significant in the lowest byte: each half split into groups of four digits by
// one 32-bit multiply, then the groups into pairs and the pairs into digits in parallel 16-bit lanes
// (multiplies by reciprocals, exact over these ranges).
inline __m128i digit_bytes16(uint32_t high, uint32_t low) noexcept {
  const __m128i value = _mm_set_epi64x(low, high);
  const __m128i quarters = _mm_srli_epi64(_mm_mul_epu32(value, _mm_set1_epi32(static_cast<int>(0xD1B71759))), 45);
  const __m128i rest = _mm_sub_epi32(value, _mm_mul_epu32(quarters, _mm_set1_epi32(10000)));
  const __m128i groups = _mm_or_si128(quarters, _mm_slli_epi64(rest, 32));  // 32-bit lanes, < 10**4
  // Each group g becomes g / 100 and g % 100 in two 16-bit lanes (the multiply-add takes 100 * (g / 100)
  // from the low 16 bits of each 32-bit lane, whose high 16 bits are zero).
  const __m128i hundreds = _mm_srli_epi16(_mm_mulhi_epu16(groups, _mm_set1_epi16(5243)), 3);
  const __m128i pairs =
      _mm_or_si128(hundreds, _mm_slli_epi32(_mm_sub_epi32(groups, _mm_madd_epi16(hundreds, _mm_set1_epi32(100))), 16));
  // Each pair p becomes the bytes p / 10 and p % 10: (p << 8) - (p / 10) * (10 * 256 - 1).
  const __m128i tens = _mm_mulhi_epu16(pairs, _mm_set1_epi16(6554));  // 16-bit lanes, < 100
  // One multiply, not the shifts and adds the compiler would make of a known constant.
  __m128i times = _mm_set1_epi16(2559);
  __asm__("" : "+x"(times));
  return _mm_sub_epi16(_mm_slli_epi16(pairs, 8), _mm_mullo_epi16(tens, times));
}
#endif

// The digits of an integral double below 2**53 and ".0" (kept out of write_double's registers).
[[gnu::noinline]] char* write_integral(char* out, uint64_t whole) noexcept {
  out = write_uint64(out, whole);
  std::memcpy(out, ".0", 2);
  return out + 2;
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
  *out = '-';  // kept only for a negative value
  out += bits >> 63;
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  Decimal decimal;
  if (biased != 0) {
    const uint64_t c = fraction | (uint64_t{1} << 52);
    const int q = biased - 1075;
    // Integral values below 2**53 (so below 1e16): repr() writes them in fixed form with ".0". (c has
    // at most 52 trailing zero bits, so this also bounds q from below.)
    if (q <= 0 && __builtin_ctzll(c) + q >= 0) return write_integral(out, c >> -q);
    decimal = fraction != 0 || biased == 1 ? shortest_normal<true>(c, q) : shortest_power_of_two(q);
  } else if (fraction == 0) {
    std::memcpy(out, "0.0", 3);
    return out + 3;
  } else {
    decimal = shortest_normal<false>(fraction, kMinBinaryExponent);
  }

  // The significand as exactly seventeen digits d0..d16 (scaled up by a power of ten; the value is
  // 0.d0d1...d16 * 10**decpt): d0 as a character, d1..d8 and d9..d16 as the characters of two words.
  // `n` counts the digits without the trailing zeros.
  const int decpt = decimal.length + decimal.exponent;
  const uint64_t normalized = decimal.significand * kPowersOf10[17 - decimal.length];
  const auto top = static_cast<uint32_t>(normalized / 100000000);  // d0..d8
  const auto low = static_cast<uint32_t>(normalized - uint64_t{top} * 100000000);
  const uint32_t lead = top / 100000000;
  const uint32_t high = top - lead * 100000000;
  const char d0 = static_cast<char>('0' + lead);
#if defined(__SSE2__)
  const __m128i digits = digit_bytes16(high, low);
  const __m128i text = _mm_add_epi8(digits, _mm_set1_epi8('0'));
  const auto store16 = [text](char* at) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), text); };
  const auto first = static_cast<uint64_t>(_mm_cvtsi128_si64(text));
  const auto second = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(text, text)));
  // Bit i set for a nonzero digit d(i + 1).
  const auto nonzero = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(digits, _mm_setzero_si128()))) ^ 0xFFFF;
  const int n = (31 ^ __builtin_clz((nonzero << 1) | 1)) + 1;
#else
  const uint64_t high_digits = digit_bytes8(high);
  const uint64_t low_digits = digit_bytes8(low);
  const uint64_t first = high_digits + kAsciiZeros;
  const uint64_t second = low_digits + kAsciiZeros;
  const auto store16 = [first, second](char* at) {
    store_le64(at, first);
    store_le64(at + 8, second);
  };
  const int n = low_digits != 0    ? 17 - __builtin_clzll(low_digits) / 8
                : high_digits != 0 ? 9 - __builtin_clzll(high_digits) / 8
                                   : 1;
#endif
  // The writes below are whole words at fixed places; bytes past the
  // result are scratch within the caller's room of kFloatTextMax bytes.

  if (decpt <= -4 || decpt > 16) {
    // d0[.d1...]e+XX
    const int exponent = decpt - 1;
    out[0] = d0;
    if (n > 1) {
      out[1] = '.';
      store16(out + 2);
      out += n + 1;
    } else {
      out += 1;
    }
    out[0] = 'e';
    out[1] = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude >= 100) {
      out[2] = static_cast<char>('0' + magnitude / 100);
      write_pair(out + 3, static_cast<uint32_t>(magnitude % 100));
      return out + 5;
    }
    write_pair(out + 2, static_cast<uint32_t>(magnitude));
    return out + 4;
  }
  if (decpt <= 0) {
    // 0.[000]ddd: at most three zeros after the point.
    std::memcpy(out, "0.000000", 8);
    out += 2 - decpt;
    out[0] = d0;
    store16(out + 1);
    return out + n;
  }
  out[0] = d0;
  store16(out + 1);
  if (n <= decpt) {
    // Integral: the digits and their zeros up to the point, then ".0".
    std::memcpy(out + decpt, ".0", 2);
    return out + decpt + 2;
  }
  // The digits from d[decpt] on move one place for the point.
  if (decpt <= 8) {
    store_le64(out + decpt + 1, first >> (8 * (decpt - 1)));
    store_le64(out + 10, second);
  } else {
    store_le64(out + decpt + 1, second >> (8 * (decpt - 9)));
  }
  out[decpt] = '.';
  return out + n + 1;
}

}  // namespace json
