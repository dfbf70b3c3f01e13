// The recursive walk of to_json(): type dispatch, string escaping in runs, numbers, mappings and the
// extra types of DRF's encoder (datetime, date, Decimal, UUID), all appended to one byte buffer.
#include "json/encoder.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "format/iso.hpp"
#include "format/uuid.hpp"
#include "json/api.hpp"
#include "json/writer.hpp"
#include "tools/errors.hpp"
#include "tools/hex.hpp"
#include "tools/runtime.hpp"

namespace json {
namespace {

using tools::Ref;

// Byte classes of the string scanner. Copy: part of a run copied as it is. Escape: an ASCII byte
// written as a short or \u00XX escape. Unicode: the lead byte of a character written as \uXXXX
// escapes (ensure_ascii). Separator: 0xE2, which may begin U+2028 or U+2029 (always escaped).
enum ByteClass : uint8_t { Copy = 0, Escape = 1, Unicode = 2, Separator = 3 };

constexpr std::array<uint8_t, 256> make_classes(bool ensure_ascii) {
  std::array<uint8_t, 256> classes{};
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20 || b == '"' || b == '\\') {
      classes[b] = Escape;
    } else if (ensure_ascii && b == 0x7F) {
      classes[b] = Escape;
    } else if (ensure_ascii && b >= 0x80) {
      classes[b] = Unicode;
    } else if (!ensure_ascii && b == 0xE2) {
      classes[b] = Separator;
    } else {
      classes[b] = Copy;
    }
  }
  return classes;
}

constexpr std::array<uint8_t, 256> kAsciiClasses = make_classes(true);
constexpr std::array<uint8_t, 256> kUtf8Classes = make_classes(false);

constexpr uint64_t repeat(uint8_t b) { return 0x0101010101010101ULL * b; }

// Nonzero when one of the eight bytes is zero (exact as a yes/no answer).
inline uint64_t zero_byte(uint64_t v) { return (v - repeat(0x01)) & ~v & repeat(0x80); }

// True when none of the eight bytes needs attention in the given mode.
inline bool clean_block(uint64_t x, bool ensure_ascii) {
  uint64_t hits = ((x - repeat(0x20)) & ~x & repeat(0x80)) | zero_byte(x ^ repeat('"')) | zero_byte(x ^ repeat('\\'));
  if (ensure_ascii) {
    hits |= (x & repeat(0x80)) | zero_byte(x ^ repeat(0x7F));
  } else {
    hits |= zero_byte(x ^ repeat(0xE2));
  }
  return hits == 0;
}

#if defined(__SSE2__)
// 0xFF in each of the sixteen bytes that needs attention in the given mode, else 0.
template <bool ensure_ascii>
inline __m128i needs_escape(__m128i block) {
  __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\\')));
  hits = _mm_or_si128(hits, _mm_cmpeq_epi8(_mm_subs_epu8(block, _mm_set1_epi8(0x1F)), _mm_setzero_si128()));
  if (ensure_ascii) {
    return _mm_or_si128(hits, _mm_cmpeq_epi8(_mm_max_epu8(block, _mm_set1_epi8(0x7F)), block));
  }
  return _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8(static_cast<char>(0xE2))));
}
#endif

inline char* write_u_escape(char* out, uint32_t unit) {
  out[0] = '\\';
  out[1] = 'u';
  out[2] = tools::kHexDigits[(unit >> 12) & 0xF];
  out[3] = tools::kHexDigits[(unit >> 8) & 0xF];
  out[4] = tools::kHexDigits[(unit >> 4) & 0xF];
  out[5] = tools::kHexDigits[unit & 0xF];
  return out + 6;
}

// Writes the escape of an ASCII byte of class Escape.
inline char* write_ascii_escape(char* out, unsigned char c) {
  char letter = 0;
  switch (c) {
    case '"':
      letter = '"';
      break;
    case '\\':
      letter = '\\';
      break;
    case '\b':
      letter = 'b';
      break;
    case '\t':
      letter = 't';
      break;
    case '\n':
      letter = 'n';
      break;
    case '\f':
      letter = 'f';
      break;
    case '\r':
      letter = 'r';
      break;
    default:
      return write_u_escape(out, c);
  }
  out[0] = '\\';
  out[1] = letter;
  return out + 2;
}

// Copies a text of 1 to 16 bytes that needs no escape at all to `out` (room for 16 bytes) and returns
// the end, or returns nullptr when some byte needs an escape. The text is looked at as two possibly
// overlapping words (its first and last eight or four bytes, or three single bytes), so one test and at
// most two stores cover it.
template <bool ensure_ascii>
inline char* copy_short_clean(char* out, const unsigned char* p, size_t n) {
  if (n < 4) {
    const std::array<uint8_t, 256>& classes = ensure_ascii ? kAsciiClasses : kUtf8Classes;
    const unsigned char first = p[0];
    const unsigned char middle = p[n >> 1];
    const unsigned char last = p[n - 1];
    if ((classes[first] | classes[middle] | classes[last]) != Copy) return nullptr;
    out[0] = static_cast<char>(first);
    out[n >> 1] = static_cast<char>(middle);
    out[n - 1] = static_cast<char>(last);
    return out + n;
  }
  uint64_t head;
  uint64_t tail;
  if (n >= 8) {
    std::memcpy(&head, p, 8);
    std::memcpy(&tail, p + n - 8, 8);
  } else {
    uint32_t head4;
    uint32_t tail4;
    std::memcpy(&head4, p, 4);
    std::memcpy(&tail4, p + n - 4, 4);
    head = head4 | (static_cast<uint64_t>(tail4) << 32);
    tail = head;
  }
#if defined(__SSE2__)
  const __m128i block = _mm_set_epi64x(static_cast<long long>(tail), static_cast<long long>(head));
  if (_mm_movemask_epi8(needs_escape<ensure_ascii>(block)) != 0) return nullptr;
#else
  if (!clean_block(head, ensure_ascii) || !clean_block(tail, ensure_ascii)) return nullptr;
#endif
  if (n >= 8) {
    std::memcpy(out, &head, 8);
    std::memcpy(out + n - 8, &tail, 8);
  } else {
    std::memcpy(out, p, 4);
    std::memcpy(out + n - 4, p + n - 4, 4);
  }
  return out + n;
}

// Strings are escaped in slices of at most this many bytes of input.
constexpr size_t kStringSlice = 16384;

// Writes the escaped form of n bytes of valid UTF-8 (whole characters) at `out`, which has room for
// 6 * n bytes; returns the end. Runs that need no escape are copied sixteen (or eight) bytes at a time.
template <bool ensure_ascii>
char* escape_into(char* out, const unsigned char* p, size_t n) {
  const std::array<uint8_t, 256>& classes = ensure_ascii ? kAsciiClasses : kUtf8Classes;
  const unsigned char* const end = p + n;
  const unsigned char* run = p;  // bytes from here to p were copied unchanged
  for (;;) {
#if defined(__SSE2__)
    // Sixteen bytes at a time: they are stored whole, and the output advances past the clean ones.
    while (end - p >= 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(needs_escape<ensure_ascii>(block)));
      if (mask != 0) {
        const int clean = __builtin_ctz(mask);
        p += clean;
        out += clean;
        break;
      }
      p += 16;
      out += 16;
    }
    // A tail shorter than sixteen bytes is tested at once: as the last sixteen bytes of the text when
    // the ones before p among them were copied unchanged, or else as a short text of its own.
    const auto rest = static_cast<size_t>(end - p);
    if (rest > 0 && rest < 16) {
      if (end - run >= 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
        if (_mm_movemask_epi8(needs_escape<ensure_ascii>(block)) == 0) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out - (16 - rest)), block);
          return out + rest;
        }
      } else if (char* copied = copy_short_clean<ensure_ascii>(out, p, rest)) {
        return copied;
      }
    }
#else
    while (end - p >= 8) {
      uint64_t block;
      std::memcpy(&block, p, 8);
      if (!clean_block(block, ensure_ascii)) break;
      std::memcpy(out, &block, 8);
      p += 8;
      out += 8;
    }
    // A tail shorter than eight bytes is tested in one word: the last eight bytes of the text when
    // the ones before p among them were copied unchanged, or else two overlapping halves.
    const auto rest = static_cast<size_t>(end - p);
    if (rest > 0 && rest < 8) {
      if (end - run >= 8) {
        uint64_t block;
        std::memcpy(&block, end - 8, 8);
        if (clean_block(block, ensure_ascii)) {
          std::memcpy(out - (8 - rest), end - 8, 8);
          return out + rest;
        }
      } else if (rest >= 4) {
        uint32_t head;
        uint32_t tail;
        std::memcpy(&head, p, 4);
        std::memcpy(&tail, end - 4, 4);
        if (clean_block(head | (static_cast<uint64_t>(tail) << 32), ensure_ascii)) {
          std::memcpy(out, p, 4);
          std::memcpy(out + rest - 4, end - 4, 4);
          return out + rest;
        }
      }
    }
#endif
    while (p < end && classes[*p] == Copy) *out++ = static_cast<char>(*p++);
    if (p == end) return out;
    const unsigned char c = *p;
    if (!ensure_ascii && classes[c] == Separator) {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; other characters starting with E2 are copied.
      if (p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        out = write_u_escape(out, p[2] == 0xA8 ? 0x2028 : 0x2029);
      } else {
        std::memcpy(out, p, 3);
        out += 3;
      }
      p += 3;
      run = p;
      continue;
    }
    if (c < 0x80) {
      out = write_ascii_escape(out, c);
      ++p;
      run = p;
      continue;
    }
    // ensure_ascii: the lead byte of a multi-byte character.
    uint32_t cp;
    if (c < 0xE0) {
      cp = (static_cast<uint32_t>(c & 0x1F) << 6) | (p[1] & 0x3F);
      p += 2;
    } else if (c < 0xF0) {
      cp = (static_cast<uint32_t>(c & 0x0F) << 12) | (static_cast<uint32_t>(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      p += 3;
    } else {
      cp = (static_cast<uint32_t>(c & 0x07) << 18) | (static_cast<uint32_t>(p[1] & 0x3F) << 12) |
           (static_cast<uint32_t>(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      p += 4;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out = write_u_escape(out, 0xD800 + (cp >> 10));
      out = write_u_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      out = write_u_escape(out, cp);
    }
    run = p;
  }
}

// The written form of exact str member names seen in one call (the quotes, the escaped text and the key
// separator), looked up by the key object's address: a list of rows repeats the same (usually interned)
// key objects. A str is immutable, and every key entered is held until the call ends, so no other object
// can take its address while its entry stands; subclasses never come here (their encoding is read
// through the type). Direct-mapped: a colliding key replaces the entry. After kMaxHeld entries no more
// are made, which bounds what a document of many distinct keys keeps alive. The table is set up only once
// a call has written kWarmUp names, so a small output (one row) pays nothing for it.
class NameCache {
 public:
  static constexpr size_t kSlots = 512;
  static constexpr size_t kWarmUp = 64;
  static constexpr size_t kTextMax = 32;  // longer written forms are not cached
  static constexpr size_t kMaxHeld = 4096;

  static size_t slot(PyObject* key) noexcept {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(key) * 0x9E3779B97F4A7C15ULL) >> 55);
  }
  // True once the call has written enough names for the table to pay (it is cleared then).
  bool active() noexcept {
    if (active_) return true;
    if (++seen_ < kWarmUp) return false;
    keys_.fill(nullptr);
    active_ = true;
    return true;
  }
  [[nodiscard]] bool holds(size_t slot, PyObject* key) const noexcept { return keys_[slot] == key; }
  // The kTextMax bytes of the slot's entry, of which the first text_size(slot) are the written form.
  [[nodiscard]] const char* text(size_t slot) const noexcept { return texts_[slot].bytes; }
  [[nodiscard]] size_t text_size(size_t slot) const noexcept { return texts_[slot].size; }
  // Enters `key` (borrowed; held from now on) with its written form of at most kTextMax bytes. May throw
  // std::bad_alloc.
  void store(size_t slot, PyObject* key, const char* text, size_t size) {
    if (held_.size() >= kMaxHeld) return;
    held_.push_back(Ref::borrow(key));
    std::memcpy(texts_[slot].bytes, text, size);
    texts_[slot].size = static_cast<uint8_t>(size);
    keys_[slot] = key;
  }

 private:
  struct Text {
    uint8_t size;
    char bytes[kTextMax];
  };
  bool active_ = false;
  size_t seen_ = 0;
  std::array<PyObject*, kSlots> keys_;  // compared only (once active); held_ owns them
  std::array<Text, kSlots> texts_;      // read only where keys_ holds a key
  std::vector<Ref> held_;
};
static_assert(NameCache::kSlots == size_t{1} << 9, "slot() keeps the top nine bits of the product");

tools::Raised raise_fallback(const char* reason) {
  PyObject* type = json_fallback_type();
  return type ? tools::raise(type, reason) : tools::Raised{};
}

// One walk of to_json(). The separators and the escaping mode are template arguments, so that the
// per-value paths test neither.
template <bool kCompact, bool kAscii>
class Encoder {
 public:
  explicit Encoder(const EncodeOptions& options) : options_(options) {}

  // Encodes a value the caller keeps alive for the whole call.
  [[nodiscard]] bool encode(PyObject* value, int depth);
  [[nodiscard]] Writer& output() noexcept { return out_; }

 private:
  [[nodiscard]] bool encode_item(PyObject* item, int depth, bool first);
  // Writes a str as a JSON string, preceded by the item separator unless it is `first`; as a member
  // name (kName), followed by the key separator.
  template <bool kName = false>
  [[nodiscard]] bool write_string(PyObject* value, bool first = true);
  template <bool kName = false>
  void write_text(const char* text, size_t size, bool first);
  [[nodiscard]] bool write_int(PyObject* value);
  [[nodiscard]] bool write_float(double value);
  [[nodiscard]] bool write_sequence(PyObject* value, int depth);
  [[nodiscard]] bool write_sequence_copy(PyObject* value, int depth);
  [[nodiscard]] bool write_dict(PyObject* value, int depth);
  [[nodiscard]] bool write_dict_snapshot(PyObject* value, int depth);
  [[nodiscard]] bool write_name(PyObject* key, bool first);
  [[nodiscard]] bool write_key(PyObject* key);
  [[nodiscard]] bool write_other(PyObject* value, int depth);

  // The item (',') or key (':') separator, with its blank when not compact, at `out`; returns the end.
  static constexpr size_t kSeparatorSize = kCompact ? 1 : 2;
  template <char kSeparator>
  static char* put_separator(char* out) {
    out[0] = kSeparator;
    if constexpr (!kCompact) out[1] = ' ';
    return out + kSeparatorSize;
  }

  void write_literal(const char* text, size_t size, bool first) {
    char* out = out_.reserve(kSeparatorSize + size);
    if (!first) out = put_separator<','>(out);
    std::memcpy(out, text, size);
    out_.commit(out + size);
  }

  template <char kSeparator>
  void separator() {
    out_.commit(put_separator<kSeparator>(out_.reserve(kSeparatorSize)));
  }

  const EncodeOptions& options_;
  Writer out_;
  NameCache names_;
};

template <bool kCompact, bool kAscii>
bool Encoder<kCompact, kAscii>::encode(PyObject* value, int depth) {
  if (depth > kMaxEncodeDepth) return raise_fallback("nesting too deep");
  PyTypeObject* type = Py_TYPE(value);
  // Exact built-in types first; the general tests below keep the order of json.dumps for subclasses.
  if (type == &PyUnicode_Type) return write_string(value);
  if (type == &PyLong_Type) return write_int(value);
  if (type == &PyDict_Type) return write_dict(value, depth);
  if (type == &PyList_Type) return write_sequence(value, depth);
  if (type == &PyFloat_Type) return write_float(PyFloat_AS_DOUBLE(value));
  if (value == Py_None) {
    out_.append("null", 4);
    return true;
  }
  if (type == &PyBool_Type) {
    if (value == Py_True) {
      out_.append("true", 4);
    } else {
      out_.append("false", 5);
    }
    return true;
  }
  if (PyUnicode_Check(value)) return write_string(value);
  if (PyLong_Check(value)) return write_int(value);
  if (PyFloat_Check(value)) return write_float(PyFloat_AS_DOUBLE(value));
  if (PyList_Check(value) || PyTuple_Check(value)) return write_sequence(value, depth);
  if (PyDict_Check(value)) return write_dict(value, depth);
  return write_other(value, depth);
}

// Encodes an item borrowed from a list, tuple or dictionary, preceded by the item separator unless it
// is the first. Exact strings, ints, floats, None and booleans run no Python code while written, so
// they are written as borrowed (with the separator in the same reservation); anything else may run
// code that drops the container's reference, so it is held while encoded.
template <bool kCompact, bool kAscii>
[[gnu::always_inline]] inline bool Encoder<kCompact, kAscii>::encode_item(PyObject* item, int depth, bool first) {
  PyTypeObject* type = Py_TYPE(item);
  if (depth <= kMaxEncodeDepth) {
    if (type == &PyUnicode_Type) return write_string(item, first);
    if (type == &PyFloat_Type) {
      const double number = PyFloat_AS_DOUBLE(item);
      if (std::isfinite(number)) {
        char* out = out_.reserve(kSeparatorSize + kFloatTextMax);
        if (!first) out = put_separator<','>(out);
        out_.commit(write_double(out, number));
        return true;
      }
    } else if (type == &PyLong_Type) {
      auto* number = reinterpret_cast<PyLongObject*>(item);
      if (compat::long_is_compact(number)) {
        char* out = out_.reserve(kSeparatorSize + kIntTextMax);
        if (!first) out = put_separator<','>(out);
        out_.commit(write_int64(out, compat::long_compact_value(number)));
        return true;
      }
    } else if (item == Py_None) {
      write_literal("null", 4, first);
      return true;
    } else if (type == &PyBool_Type) {
      if (item == Py_True) {
        write_literal("true", 4, first);
      } else {
        write_literal("false", 5, first);
      }
      return true;
    }
  }
  if (!first) separator<','>();
  const Ref held = Ref::borrow(item);
  if (depth <= kMaxEncodeDepth) {
    if (type == &PyList_Type) return write_sequence(held.get(), depth);
    if (type == &PyDict_Type) return write_dict(held.get(), depth);
  }
  return encode(held.get(), depth);
}

template <bool kCompact, bool kAscii>
template <bool kName>
bool Encoder<kCompact, kAscii>::write_string(PyObject* value, bool first) {
  const char* text;
  Py_ssize_t size;
  if (PyUnicode_IS_COMPACT_ASCII(value)) {
    text = static_cast<const char*>(PyUnicode_DATA(value));
    size = PyUnicode_GET_LENGTH(value);
  } else {
    text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) {
      PyErr_Clear();
      return raise_fallback("string with surrogates");
    }
  }
  write_text<kName>(text, static_cast<size_t>(size), first);
  return true;
}

// Writes valid UTF-8 text as a JSON string (a member name with its separators, see write_string).
// The text goes in slices that end on character boundaries, each escaped into room reserved for its
// worst case (every byte six bytes long) and for the separators and quotes around it.
template <bool kCompact, bool kAscii>
template <bool kName>
void Encoder<kCompact, kAscii>::write_text(const char* text, size_t size, bool first) {
  constexpr size_t kAfter = kName ? 1 + kSeparatorSize : 1;  // the closing quote and key separator
  constexpr size_t kAround = kSeparatorSize + 1 + kAfter;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  char* out = out_.reserve(size <= kStringSlice ? size * 6 + kAround : kStringSlice * 6 + kAround);
  if (!first) out = put_separator<','>(out);
  *out++ = '"';
  if (size - 1 < 16) {
    char* end = copy_short_clean<kAscii>(out, p, size);
    if (end) {
      *end++ = '"';
      out_.commit(kName ? put_separator<':'>(end) : end);
      return;
    }
  }
  while (size > kStringSlice) {
    size_t cut = kStringSlice;
    while ((p[cut] & 0xC0) == 0x80) --cut;
    out = escape_into<kAscii>(out, p, cut);
    out_.commit(out);
    p += cut;
    size -= cut;
    out = out_.reserve(size <= kStringSlice ? size * 6 + kAfter : kStringSlice * 6 + kAfter);
  }
  out = escape_into<kAscii>(out, p, size);
  *out++ = '"';
  out_.commit(kName ? put_separator<':'>(out) : out);
}

template <bool kCompact, bool kAscii>
bool Encoder<kCompact, kAscii>::write_int(PyObject* value) {
  if (compat::long_is_compact(reinterpret_cast<PyLongObject*>(value))) {
    char* out = out_.reserve(kIntTextMax);
    out_.commit(write_int64(out, compat::long_compact_value(reinterpret_cast<PyLongObject*>(value))));
    return true;
  }
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow == 0 && !(number == -1 && PyErr_Occurred())) {
    char* out = out_.reserve(kIntTextMax);
    out_.commit(write_int64(out, number));
    return true;
  }
  PyErr_Clear();
  // int.__repr__ itself, as json.dumps uses it: the digits even for subclasses with their own
  // __repr__, and the interpreter's ValueError beyond its digit limit.
  Ref text = Ref::steal(PyLong_Type.tp_repr(value));
  if (!text) return false;
  if (!PyUnicode_Check(text.get())) return tools::type_error(text.get(), "str");
  Py_ssize_t size = 0;
  const char* digits = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (!digits) return false;
  out_.append(digits, static_cast<size_t>(size));
  return true;
}

template <bool kCompact, bool kAscii>
bool Encoder<kCompact, kAscii>::write_float(double value) {
  if (std::isfinite(value)) {
    char* out = out_.reserve(kFloatTextMax);
    out_.commit(write_double(out, value));
    return true;
  }
  if (options_.allow_nan) {
    if (std::isnan(value)) {
      out_.append("NaN", 3);
    } else if (value > 0) {
      out_.append("Infinity", 8);
    } else {
      out_.append("-Infinity", 9);
    }
    return true;
  }
  const char* name = std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
  return compat::json_out_of_range_float(name);
}

template <bool kCompact, bool kAscii>
bool Encoder<kCompact, kAscii>::write_sequence(PyObject* value, int depth) {
  // Read by index as json.dumps reads them: an exact list or tuple live (the length of a list is looked
  // at again before every item, so items that a `default` call adds or removes are seen), a subclass
  // through the list that PySequence_Fast makes of its items before the first one is written.
  if (!PyList_CheckExact(value) && !PyTuple_CheckExact(value)) return write_sequence_copy(value, depth);
  out_.put('[');
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(value); ++i) {
    if (!encode_item(PySequence_Fast_GET_ITEM(value, i), depth + 1, i == 0)) return false;
  }
  out_.put(']');
  return true;
}

template <bool kCompact, bool kAscii>
[[gnu::noinline]] bool Encoder<kCompact, kAscii>::write_sequence_copy(PyObject* value, int depth) {
  const Ref items = Ref::steal(PySequence_Fast(value, "_iterencode_list needs a sequence"));
  return items && write_sequence(items.get(), depth);
}

template <bool kCompact, bool kAscii>
bool Encoder<kCompact, kAscii>::write_dict(PyObject* value, int depth) {
  // json.dumps writes an empty mapping without asking a subclass for its items().
  if (PyDict_GET_SIZE(value) == 0) {
    out_.append("{}", 2);
    return true;
  }
  if constexpr (!compat::json_walks_dicts_live) {
    if (PyDict_CheckExact(value)) return write_dict_snapshot(value, depth);
  }
  out_.put('{');
  if (PyDict_CheckExact(value)) {
    // Walked live, as json.dumps walks an exact dict where the interpreter's json does: entries that a
    // `default` call adds later in the order are written, removed ones are not, and no size check is
    // made. The key is written before any Python code can run; the value is held by encode_item when
    // encoding it may run code that removes the entry.
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    for (bool first = true; PyDict_Next(value, &pos, &key, &item); first = false) {
      if (!write_name(key, first) || !encode_item(item, depth + 1, true)) return false;
    }
  } else {
    // A subclass gives its items() as a list taken whole before the first member is written, as
    // json.dumps takes them, so changes made while the members are encoded are not seen.
    const tools::Names* names = tools::names();
    if (!names) return false;
    PyObject* self = value;
    Ref items = Ref::steal(PyObject_VectorcallMethod(names->items, &self, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!items) return false;
    Ref iterator = Ref::steal(PyObject_GetIter(items.get()));
    if (!iterator) return false;
    Ref pairs = Ref::steal(PySequence_List(iterator.get()));
    if (!pairs) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
      PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
      if (!PyTuple_Check(pair)) return tools::type_error(pair, "tuple");
      if (PyTuple_GET_SIZE(pair) != 2) {
        return tools::raise_format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd",
                                   PyTuple_GET_SIZE(pair));
      }
      if (!write_name(PyTuple_GET_ITEM(pair, 0), i == 0)) return false;
      if (!encode(PyTuple_GET_ITEM(pair, 1), depth + 1)) return false;
    }
  }
  out_.put('}');
  return true;
}

template <bool kCompact, bool kAscii>
[[gnu::noinline]] bool Encoder<kCompact, kAscii>::write_dict_snapshot(PyObject* value, int depth) {
  // An exact dict whose keys and values are taken (and held) before the first member is written, as
  // the list of its items that json.dumps takes where the interpreter's json does not walk it live:
  // what a `default` call adds, removes or replaces meanwhile is not seen.
  std::vector<Ref> items;
  items.reserve(2 * static_cast<size_t>(PyDict_GET_SIZE(value)));
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  while (PyDict_Next(value, &pos, &key, &item)) {
    items.push_back(Ref::borrow(key));
    items.push_back(Ref::borrow(item));
  }
  out_.put('{');
  for (size_t i = 0; i < items.size(); i += 2) {
    if (!write_name(items[i].get(), i == 0) || !encode_item(items[i + 1].get(), depth + 1, true)) return false;
  }
  out_.put('}');
  return true;
}

// A member's key with the separators around it: the item separator unless it is the first, then the
// key separator.
template <bool kCompact, bool kAscii>
bool Encoder<kCompact, kAscii>::write_name(PyObject* key, bool first) {
  if (PyUnicode_CheckExact(key) && names_.active()) {
    const size_t slot = NameCache::slot(key);
    if (names_.holds(slot, key)) {
      char* out = out_.reserve(kSeparatorSize + NameCache::kTextMax);
      if (!first) out = put_separator<','>(out);
      std::memcpy(out, names_.text(slot), NameCache::kTextMax);
      out_.commit(out + names_.text_size(slot));
      return true;
    }
    const size_t start = out_.size() + (first ? 0 : kSeparatorSize);
    if (!write_string<true>(key, first)) return false;
    const size_t size = out_.size() - start;
    if (size <= NameCache::kTextMax) names_.store(slot, key, out_.at(start), size);
    return true;
  }
  if (!first) separator<','>();
  if (!write_key(key)) return false;
  separator<':'>();
  return true;
}

template <bool kCompact, bool kAscii>
bool Encoder<kCompact, kAscii>::write_key(PyObject* key) {
  if (PyUnicode_Check(key)) return write_string(key);
  if (key == Py_None) {
    out_.append("\"null\"", 6);
    return true;
  }
  if (key == Py_True) {
    out_.append("\"true\"", 6);
    return true;
  }
  if (key == Py_False) {
    out_.append("\"false\"", 7);
    return true;
  }
  if (PyLong_Check(key)) {
    out_.put('"');
    if (!write_int(key)) return false;
    out_.put('"');
    return true;
  }
  if (PyFloat_Check(key)) {
    out_.put('"');
    if (!write_float(PyFloat_AS_DOUBLE(key))) return false;
    out_.put('"');
    return true;
  }
  Ref name = Ref::steal(compat::type_name(Py_TYPE(key)));
  if (!name) return false;
  return tools::raise_format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %U", name.get());
}

template <bool kCompact, bool kAscii>
bool Encoder<kCompact, kAscii>::write_other(PyObject* value, int depth) {
  PyTypeObject* type = Py_TYPE(value);
  // The exact types that DRF's encoder converts in its `default`, written as it writes them; without
  // drf_types every one of them goes to `default` as json.dumps hands it over.
  if (options_.drf_types) {
    const tools::Stdlib* lib = tools::stdlib();
    if (!lib) return false;
    const PyDateTime_CAPI* api = lib->datetime_api;
    if (type == api->DateTimeType) {
      Ref offset;
      const tools::Lookup found = format::utcoffset(value, offset);
      if (found == tools::Lookup::Error) return false;
      char text[format::kDateTimeTextMax];
      const size_t size = format::datetime_iso(value, found == tools::Lookup::Present ? offset.get() : nullptr, text);
      char* out = out_.reserve(size + 2);
      out[0] = '"';
      std::memcpy(out + 1, text, size);
      out[size + 1] = '"';
      out_.commit(out + size + 2);
      return true;
    }
    if (type == api->DateType) {
      char* out = out_.reserve(format::kDateTextSize + 2);
      out[0] = '"';
      out = format::push_date(out + 1, PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value),
                              PyDateTime_GET_DAY(value));
      *out++ = '"';
      out_.commit(out);
      return true;
    }
    if (reinterpret_cast<PyObject*>(type) == lib->decimal_type) {
      Ref number = Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyFloat_Type), value));
      if (!number) return false;
      double d;
      if (PyFloat_CheckExact(number.get())) {
        d = PyFloat_AS_DOUBLE(number.get());
      } else {
        d = PyFloat_AsDouble(number.get());
        if (d == -1.0 && PyErr_Occurred()) return false;
      }
      return write_float(d);
    }
    if (reinterpret_cast<PyObject*>(type) == lib->uuid_type) {
      Ref text = format::uuid_str(value);
      if (!text) return false;
      return write_string(text.get());
    }
  }
  if (options_.default_fn) {
    Ref replaced = Ref::steal(PyObject_CallOneArg(options_.default_fn, value));
    if (!replaced) return false;
    return encode(replaced.get(), depth + 1);
  }
  Ref name = Ref::steal(compat::type_name(type));
  if (!name) return false;
  return tools::raise_format(PyExc_TypeError, "Object of type %U is not JSON serializable", name.get());
}

template <bool kCompact, bool kAscii>
Ref encode_with(PyObject* obj, const EncodeOptions& options) {
  Encoder<kCompact, kAscii> encoder(options);
  if (!encoder.encode(obj, 0)) return Ref();
  return Ref::steal(encoder.output().finish());
}

}  // namespace

tools::Ref encode(PyObject* obj, const EncodeOptions& options) {
  if (options.compact) {
    return options.ensure_ascii ? encode_with<true, true>(obj, options) : encode_with<true, false>(obj, options);
  }
  return options.ensure_ascii ? encode_with<false, true>(obj, options) : encode_with<false, false>(obj, options);
}

}  // namespace json
