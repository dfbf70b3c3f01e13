// The recursive-descent parser of from_json(), the process-wide cache of key strings, exact integers
// of any size and correctly rounded floats.
#include "json/decoder.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tools/compat.hpp"
#include "tools/errors.hpp"
#include "tools/hex.hpp"
#include "tools/runtime.hpp"

namespace json {
namespace {

using tools::Ref;

constexpr uint64_t repeat(uint8_t b) { return 0x0101010101010101ULL * b; }

inline bool is_digit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10u; }
inline bool is_space(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

using tools::hex_value;

// Index of the first byte of `s` that is not part of valid UTF-8 (surrogates and overlong forms
// refused), or n when all of it is valid.
size_t invalid_utf8_at(const unsigned char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {
      uint64_t block;
      std::memcpy(&block, s + i, 8);
      if ((block & repeat(0x80)) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return i;
    }
    if (n - i <= extra) return i;
    if (s[i + 1] < low || s[i + 1] > high) return i;
    for (size_t k = 2; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
    }
    i += extra + 1;
  }
  return n;
}

inline bool is_continuation(uint32_t c) { return (c & 0xC0) == 0x80; }

// Decodes UTF-8 text into code points at `out` (room for `n` of them) in one pass. Returns the number
// of code points, or SIZE_MAX when the text is not valid UTF-8 (the same rules as invalid_utf8_at);
// `bits` receives the OR of all code points, which tells the narrowest str kind. A sequence with at
// least four bytes left from its start is read as one little-endian word.
size_t decode_utf8(const unsigned char* s, size_t n, uint32_t* out, uint32_t& bits) {
  const unsigned char* const end = s + n;
  uint32_t* const first = out;
  uint32_t all = 0;
  while (s < end) {
    const uint32_t c = *s;
    if (c < 0x80) {
      if (end - s >= 8) {
        uint64_t block;
        std::memcpy(&block, s, 8);
        if ((block & repeat(0x80)) == 0) {
          for (int k = 0; k < 8; ++k) out[k] = s[k];
          s += 8;
          out += 8;
          continue;
        }
      }
      *out++ = c;
      ++s;
      continue;
    }
    uint32_t cp;
    if (end - s >= 4) {
      uint32_t w;
      std::memcpy(&w, s, 4);
      if (c >= 0xE0 && c <= 0xEF) {
        if ((w & 0x00C0C000u) != 0x00808000u) return SIZE_MAX;
        cp = ((c & 0x0F) << 12) | ((w >> 2) & 0xFC0u) | ((w >> 16) & 0x3Fu);
        if (cp < 0x800 || cp - 0xD800 < 0x800) return SIZE_MAX;
        s += 3;
      } else if (c >= 0xC2 && c <= 0xDF) {
        if ((w & 0xC000u) != 0x8000u) return SIZE_MAX;
        cp = ((c & 0x1F) << 6) | ((w >> 8) & 0x3Fu);
        s += 2;
      } else if (c >= 0xF0 && c <= 0xF4) {
        if ((w & 0xC0C0C000u) != 0x80808000u) return SIZE_MAX;
        cp = ((c & 0x07) << 18) | ((w << 4) & 0x3F000u) | ((w >> 10) & 0xFC0u) | ((w >> 24) & 0x3Fu);
        if (cp < 0x10000 || cp > 0x10FFFF) return SIZE_MAX;
        s += 4;
      } else {
        return SIZE_MAX;
      }
    } else if (c < 0xE0) {
      if (c < 0xC2 || end - s < 2 || !is_continuation(s[1])) return SIZE_MAX;
      cp = ((c & 0x1F) << 6) | (s[1] & 0x3Fu);
      s += 2;
    } else if (c < 0xF0) {
      if (end - s < 3 || !is_continuation(s[1]) || !is_continuation(s[2])) return SIZE_MAX;
      cp = ((c & 0x0F) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
      if (cp < 0x800 || cp - 0xD800 < 0x800) return SIZE_MAX;
      s += 3;
    } else {
      return SIZE_MAX;  // a four-byte sequence needs four bytes
    }
    all |= cp;
    *out++ = cp;
  }
  bits = all;
  return static_cast<size_t>(out - first);
}

// A new str of ASCII text, copied straight into a one-byte str.
PyObject* make_ascii_str(const char* text, size_t size) {
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
  if (str) std::memcpy(PyUnicode_1BYTE_DATA(str), text, size);
  return str;
}

template <typename T>
void narrow(const uint32_t* from, size_t count, T* to) {
  for (size_t i = 0; i < count; ++i) to[i] = static_cast<T>(from[i]);
}

// A new str of `count` code points, not all ASCII, whose OR is `bits`, in the narrowest kind (the
// kind the interpreter's own decoder would choose).
PyObject* make_wide_str(const uint32_t* cps, size_t count, uint32_t bits) {
  const Py_UCS4 widest = bits > 0xFFFF ? 0x10FFFF : bits > 0xFF ? 0xFFFF : 0xFF;
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(count), widest);
  if (!str) return nullptr;
  if (widest == 0xFF) {
    narrow(cps, count, PyUnicode_1BYTE_DATA(str));
  } else if (widest == 0xFFFF) {
    narrow(cps, count, PyUnicode_2BYTE_DATA(str));
  } else {
    std::memcpy(PyUnicode_4BYTE_DATA(str), cps, count * sizeof(uint32_t));
  }
  return str;
}

// Guards the process-wide key cache below: held only to compare and swap slots, never while Python code
// could run or objects are allocated. compat::Mutex is one atomic operation when uncontended, and
// detaches from the interpreter if it ever has to wait.
class Lock {
 public:
  explicit Lock(compat::Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
  ~Lock() { mutex_.unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  compat::Mutex& mutex_;
};

// Process-wide cache of dictionary key strings, shared by all calls and threads. Each slot holds a
// strong reference to an exact str whose hash is already computed, so that dict insertions never hash
// it again.
class KeyCache {
 public:
  static constexpr size_t kSlots = 16384;
  static constexpr size_t kMinSize = 2;
  static constexpr size_t kMaxSize = 63;

  // A multiply-xor hash of 2..63 bytes, read in whole words (the last word may overlap the one
  // before it) so that no byte-wise copy stalls the loads.
  static uint64_t hash_bytes(const char* text, size_t size) {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
    uint64_t h = size * kMul;
    uint64_t word;
    if (size >= 8) {
      const char* const last = text + size - 8;
      for (; text < last; text += 8) {
        std::memcpy(&word, text, 8);
        h = (h ^ word) * kMul;
        h ^= h >> 29;
      }
      std::memcpy(&word, last, 8);
    } else if (size >= 4) {
      word = (static_cast<uint64_t>(load<uint32_t>(text)) << 32) | load<uint32_t>(text + size - 4);
    } else {
      word = (static_cast<uint64_t>(static_cast<unsigned char>(text[0])) << 16) |
             (static_cast<uint64_t>(static_cast<unsigned char>(text[size / 2])) << 8) |
             static_cast<unsigned char>(text[size - 1]);
    }
    h = (h ^ word) * kMul;
    h ^= h >> 32;
    return h;
  }

  // The cached str for the text of `size` bytes (2..63) whose hash_bytes is `hash`, as a new
  // reference, or nullptr when it is not cached.
  PyObject* find(const char* text, size_t size, uint64_t hash) {
    const size_t first = hash & (kSlots - 1);
    Lock lock(mutex_);
    for (size_t index : {first, (first + 1) & (kSlots - 1)}) {
      const Slot& slot = slots_[index];
      if (slot.hash == hash && slot.size == size && slot.str && same_text(slot.text, text, size)) {
        Py_INCREF(slot.str);
        return slot.str;
      }
    }
    return nullptr;
  }

  // Keeps a reference to `str` (borrowed, exact, hash computed) for the text, in the first of its two
  // slots unless only the second is free; the str it replaces is released.
  void store(const char* text, size_t size, uint64_t hash, PyObject* str) {
    const size_t first = hash & (kSlots - 1);
    const size_t second = (first + 1) & (kSlots - 1);
    PyObject* evicted;
    {
      Lock lock(mutex_);
      Slot& slot = slots_[slots_[first].str && !slots_[second].str ? second : first];
      evicted = slot.str;
      Py_INCREF(str);
      slot.str = str;
      slot.hash = hash;
      slot.size = static_cast<uint8_t>(size);
      std::memcpy(slot.text, text, size);
    }
    static_cast<void>(Ref::steal(evicted));  // released outside the lock
  }

 private:
  struct Slot {
    PyObject* str;
    uint64_t hash;
    uint8_t size;
    char text[kMaxSize];
  };

  template <typename T>
  static T load(const char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
  }

  // Whether two texts of `size` bytes (2..63) are equal, compared in whole words that may overlap.
  static bool same_text(const char* a, const char* b, size_t size) {
    if (size >= 8) {
      for (size_t i = 0; i + 8 < size; i += 8) {
        if (load<uint64_t>(a + i) != load<uint64_t>(b + i)) return false;
      }
      return load<uint64_t>(a + size - 8) == load<uint64_t>(b + size - 8);
    }
    if (size >= 4) {
      return load<uint32_t>(a) == load<uint32_t>(b) && load<uint32_t>(a + size - 4) == load<uint32_t>(b + size - 4);
    }
    return load<uint16_t>(a) == load<uint16_t>(b) && load<uint16_t>(a + size - 2) == load<uint16_t>(b + size - 2);
  }

  compat::Mutex mutex_;
  Slot slots_[kSlots] = {};
};

// Zero-initialised static storage, so that no call pays for a first-use check. Never destroyed: its
// strings outlive the interpreter's use.
constinit KeyCache key_cache;

// The errors that json.loads reports for malformed text (CPython's Modules/_json.c scanner and
// Lib/json/decoder.py), recorded beside the decoder's own error where json stops at the same place.
// `none`: json would not stop there (it accepts what this decoder refuses, or reads other text);
// `after_value`: json ended a value there, and what it reports depends on the container around it.
enum class JsonKind : uint8_t {
  none,
  after_value,
  expecting_value,
  expecting_comma,
  expecting_colon,
  expecting_name,
  comma_before_bracket,
  comma_before_brace,
  extra_data,
  unterminated_string,
  control_character,
  invalid_escape,
  invalid_u_escape,
  bom,
};

// json's message for each kind (the text before ": line L column C (char P)").
const char* json_message(JsonKind kind) {
  switch (kind) {
    case JsonKind::expecting_value:
      return "Expecting value";
    case JsonKind::expecting_comma:
      return "Expecting ',' delimiter";
    case JsonKind::expecting_colon:
      return "Expecting ':' delimiter";
    case JsonKind::expecting_name:
      return "Expecting property name enclosed in double quotes";
    case JsonKind::comma_before_bracket:
      return "Illegal trailing comma before end of array";
    case JsonKind::comma_before_brace:
      return "Illegal trailing comma before end of object";
    case JsonKind::extra_data:
      return "Extra data";
    case JsonKind::unterminated_string:
      return "Unterminated string starting at";
    case JsonKind::control_character:
      return "Invalid control character at";
    case JsonKind::invalid_escape:
      return "Invalid \\escape";
    case JsonKind::invalid_u_escape:
      return "Invalid \\uXXXX escape";
    case JsonKind::bom:
      return "Unexpected UTF-8 BOM (decode using utf-8-sig)";
    case JsonKind::none:
    case JsonKind::after_value:
      break;
  }
  return nullptr;
}

// The number of characters that the UTF-8 text [s, s + n) holds: its bytes less the continuation bytes.
size_t count_chars(const unsigned char* s, size_t n) {
  size_t continuation = 0;
  size_t i = 0;
  for (; n - i >= 8; i += 8) {
    uint64_t block;
    std::memcpy(&block, s + i, 8);
    continuation += static_cast<size_t>(std::popcount(block & ~(block << 1) & repeat(0x80)));
  }
  for (; i < n; ++i) continuation += (s[i] & 0xC0) == 0x80;
  return n - continuation;
}

// Reads one document. The text must be followed by a NUL byte (bytes objects, the UTF-8 of a str and
// the decoder's private copies all are): every byte test may read the one at end_, which matches no
// token, so that the end of the text is only looked for where a token did not match. `source` is the
// str whose UTF-8 the text is (borrowed), or nullptr for bytes.
class Parser {
 public:
  Parser(const char* text, size_t size, bool allow_nan, PyObject* source)
      : begin_(reinterpret_cast<const unsigned char*>(text)),
        end_(begin_ + size),
        p_(begin_),
        allow_nan_(allow_nan),
        source_(source) {}
  ~Parser() {
    for (PyObject* item : stack_) Py_DECREF(item);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  Ref parse_document() {
    skip_space();
    Ref value = parse_value();
    if (!value) {
      if (json_kind_ == JsonKind::after_value) json_kind_ = JsonKind::extra_data;
      return finish_error();
    }
    skip_space();
    if (p_ != end_) {
      fail("trailing characters", p_, JsonKind::extra_data, p_);
      return finish_error();
    }
    return value;
  }

 private:
  [[gnu::always_inline]] void skip_space() {
    if (*p_ > ' ') return;            // compact text: nothing to skip
    if (*p_ == ' ' && p_[1] > ' ') {  // one space, as after ':' and ',' in pretty-printed text
      ++p_;
      return;
    }
    skip_space_run();
  }

  // Whitespace runs such as a line break and indentation, sixteen bytes at a time. The first blocks
  // look for spaces and line feeds only; a tab or carriage return moves on to blocks that look for all
  // four kinds.
  [[gnu::noinline]] void skip_space_run() {
#if defined(__SSE2__)
    const __m128i spaces = _mm_set1_epi8(' ');
    const __m128i feeds = _mm_set1_epi8('\n');
    while (end_ - p_ >= 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      const __m128i space = _mm_or_si128(_mm_cmpeq_epi8(block, spaces), _mm_cmpeq_epi8(block, feeds));
      const unsigned other = static_cast<unsigned>(_mm_movemask_epi8(space)) ^ 0xFFFFu;
      if (other != 0) {
        p_ += __builtin_ctz(other);
        if (*p_ > ' ') return;
        break;
      }
      p_ += 16;
    }
    while (end_ - p_ >= 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      const __m128i space = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(block, spaces), _mm_cmpeq_epi8(block, feeds)),
          _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\t'))));
      const unsigned other = static_cast<unsigned>(_mm_movemask_epi8(space)) ^ 0xFFFFu;
      if (other != 0) {
        p_ += __builtin_ctz(other);
        return;
      }
      p_ += 16;
    }
#endif
    while (p_ < end_ && is_space(*p_)) ++p_;
  }

  // Records a syntax error, and json's error at the same point (at `json_at`), if json stops there;
  // always returns an empty Ref.
  Ref fail(const char* kind, const unsigned char* at, JsonKind json = JsonKind::none,
           const unsigned char* json_at = nullptr) {
    kind_ = kind;
    at_ = static_cast<size_t>(at - begin_);
    json_kind_ = json;
    json_at_ = json_at ? static_cast<size_t>(json_at - begin_) : 0;
    return Ref();
  }

  // A comma at `comma` followed (after any whitespace) by the closing bracket or brace at p_. json names
  // the trailing comma (`named`, at the comma) where its version does, else it reports what it expected
  // after the comma (`expected`: a value or a member name) at the bracket or brace.
  Ref trailing_comma(const unsigned char* comma, JsonKind named, JsonKind expected) {
    if constexpr (compat::json_trailing_comma_messages) return fail("trailing comma", p_, named, comma);
    return fail("trailing comma", p_, expected, p_);
  }

  // A value inside an array or object failed: a value that json would have ended there is followed
  // by what json then reports, the missing delimiter. Always returns an empty Ref.
  Ref item_failed() {
    if (json_kind_ == JsonKind::after_value) json_kind_ = JsonKind::expecting_comma;
    return Ref();
  }

  // Raises the recorded syntax error (unless a Python exception is already set): json's own
  // JSONDecodeError where json reports the text's first error in the same way, else the decoder's.
  Ref finish_error() {
    if (PyErr_Occurred() || !kind_) return Ref();
    raise_json_error();
    if (PyErr_Occurred()) return Ref();
    const size_t size = static_cast<size_t>(end_ - begin_);
    const size_t last = at_ < size ? at_ + 1 : size;  // bytes [0, last) are looked at
    size_t line = 1;
    size_t start = 0;
    for (size_t i = 0; i < last; ++i) {
      if (begin_[i] == '\n') {
        ++line;
        start = i + 1;
      }
    }
    const size_t column = at_ < size ? at_ + 1 - start : size - start;
    return tools::raise_format(PyExc_ValueError, "%s at line %zu column %zu", kind_, line, column);
  }

  // Raises json.JSONDecodeError(msg, doc, pos) as json.loads(doc) does, doc being the str of the text,
  // when json reports the recorded error; sets nothing when it does not, or when bytes are not UTF-8
  // text (json.loads of a str never sees them; a reader that decodes them fails first).
  void raise_json_error() {
    const size_t size = static_cast<size_t>(end_ - begin_);
    JsonKind kind = json_kind_;
    size_t at = json_at_;
    if (size >= 3 && std::memcmp(begin_, "\xEF\xBB\xBF", 3) == 0) {  // json.loads(str) looks at this first
      kind = JsonKind::bom;
      at = 0;
    }
    const char* message = json_message(kind);
    if (!message) return;
    Ref doc = source_ ? Ref::borrow(source_)
                      : Ref::steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(begin_),
                                                        static_cast<Py_ssize_t>(size), "strict"));
    if (!doc) {
      if (PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) PyErr_Clear();
      return;
    }
    const size_t pos = PyUnicode_IS_ASCII(doc.get()) ? at : count_chars(begin_, at);
    const tools::Stdlib* lib = tools::stdlib();
    if (!lib) return;
    PyObject* type = lib->json_decode_error;
    Ref error = Ref::steal(PyObject_CallFunction(type, "sOn", message, doc.get(), static_cast<Py_ssize_t>(pos)));
    if (error) PyErr_SetObject(type, error.get());
  }

  Ref parse_value() {
    switch (*p_) {
      case '"':
        ++p_;
        return parse_string();
      case '{':
        return parse_object();
      case '[':
        return parse_array();
      case 't':
        return parse_word("true", Py_True, p_);
      case 'f':
        return parse_word("false", Py_False, p_);
      case 'n':
        return parse_word("null", Py_None, p_);
      case 'N':
        if (!allow_nan_) return fail("expected value", p_, constant_refused(p_, "NaN"), p_);
        return parse_word("NaN", nullptr, p_, std::numeric_limits<double>::quiet_NaN());
      case 'I':
        if (!allow_nan_) return fail("expected value", p_, constant_refused(p_, "Infinity"), p_);
        return parse_word("Infinity", nullptr, p_, std::numeric_limits<double>::infinity());
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return parse_number();
      default:
        return fail(p_ == end_ ? "EOF while parsing a value" : "expected value", p_, JsonKind::expecting_value, p_);
    }
  }

  // What json reports where this decoder refuses a NaN or infinity word at q (without allow_nan): json
  // reads the whole word as a constant, and otherwise expects a value.
  JsonKind constant_refused(const unsigned char* q, const char* word) const {
    const size_t size = std::strlen(word);
    const bool whole = static_cast<size_t>(end_ - q) >= size && std::memcmp(q, word, size) == 0;
    return whole ? JsonKind::none : JsonKind::expecting_value;
  }

  // An element or member value, one level deeper. Strings and numbers, the common scalars, are read
  // here without a call into parse_value.
  [[gnu::always_inline]] Ref parse_nested() {
    if (budget_ == 0) return fail("recursion limit exceeded", p_);
    if (*p_ == '"') {
      ++p_;
      return parse_string();
    }
    if (is_digit(*p_) || *p_ == '-') return parse_number();
    --budget_;
    Ref value = parse_value();
    ++budget_;
    return value;
  }

  // A literal word at p_; `constant` is the object it stands for, or nullptr for the float `number`;
  // `start` is where the value starts (a sign before the word).
  Ref parse_word(const char* word, PyObject* constant, const unsigned char* start, double number = 0.0) {
    const size_t size = std::strlen(word);
    if (static_cast<size_t>(end_ - p_) >= size && std::memcmp(p_, word, size) == 0) {
      p_ += size;
    } else {
      for (const char* w = word; *w; ++w, ++p_) {
        if (p_ == end_) return fail("EOF while parsing a value", p_, JsonKind::expecting_value, start);
        if (*p_ != static_cast<unsigned char>(*w)) return fail("expected ident", p_, JsonKind::expecting_value, start);
      }
    }
    if (constant) return Ref::borrow(constant);
    return Ref::steal(PyFloat_FromDouble(number));
  }

  Ref parse_array() {
    ++p_;
    skip_space();
    if (*p_ == ']') {
      ++p_;
      return Ref::steal(PyList_New(0));
    }
    if (p_ == end_) return fail("EOF while parsing a list", p_, JsonKind::expecting_value, p_);
    const size_t base = stack_.size();
    for (;;) {
      Ref item = parse_nested();
      if (!item) return item_failed();
      stack_.push_back(item.release());  // owned by the stack from here on
      skip_space();
      if (*p_ == ',') {
        const unsigned char* const comma = p_++;
        skip_space();
        if (*p_ == ']') return trailing_comma(comma, JsonKind::comma_before_bracket, JsonKind::expecting_value);
        if (p_ == end_) return fail("EOF while parsing a value", p_, JsonKind::expecting_value, p_);
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        break;
      }
      return fail(p_ == end_ ? "EOF while parsing a list" : "expected `,` or `]`", p_, JsonKind::expecting_comma, p_);
    }
    const size_t count = stack_.size() - base;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
    if (!list) return Ref();
    std::memcpy(compat::list_items(list), stack_.data() + base, count * sizeof(PyObject*));
    stack_.resize(base);
    return Ref::steal(list);
  }

  Ref parse_object() {
    ++p_;
    skip_space();
    if (*p_ == '}') {
      ++p_;
      return Ref::steal(PyDict_New());
    }
    // Keys and values go on the stack in turn; the dict is made once their number is known.
    const size_t base = stack_.size();
    for (;;) {
      if (*p_ != '"') {
        return fail(p_ == end_ ? "EOF while parsing an object" : "key must be a string", p_, JsonKind::expecting_name,
                    p_);
      }
      ++p_;
      Ref key = parse_key();
      if (!key) return Ref();
      stack_.push_back(key.release());
      skip_space();
      if (*p_ != ':') {
        return fail(p_ == end_ ? "EOF while parsing an object" : "expected `:`", p_, JsonKind::expecting_colon, p_);
      }
      ++p_;
      skip_space();
      Ref value = parse_nested();
      if (!value) return item_failed();
      stack_.push_back(value.release());
      skip_space();
      if (*p_ == ',') {
        const unsigned char* const comma = p_++;
        skip_space();
        if (*p_ == '}') return trailing_comma(comma, JsonKind::comma_before_brace, JsonKind::expecting_name);
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        break;
      }
      return fail(p_ == end_ ? "EOF while parsing an object" : "expected `,` or `}`", p_, JsonKind::expecting_comma,
                  p_);
    }
    Ref dict = make_dict(stack_.data() + base, (stack_.size() - base) / 2);
    for (size_t i = base; i < stack_.size(); ++i) Py_DECREF(stack_[i]);
    stack_.resize(base);
    return dict;
  }

  // Four hexadecimal digits at p_ (after "\u"); -1 after recording the error.
  int32_t parse_hex4() {
    if (end_ - p_ < 4) {
      fail("EOF while parsing a string", end_);
      return -1;
    }
    int32_t unit = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      const int32_t digit = hex_value(*p_);
      if (digit < 0) {
        fail("invalid escape", p_);
        return -1;
      }
      unit = unit * 16 + digit;
    }
    return unit;
  }

  // Appends the UTF-8 form of a code point (not a surrogate) to the scratch text.
  void push_code_point(uint32_t cp) {
    char bytes[4];
    size_t n;
    if (cp < 0x80) {
      bytes[0] = static_cast<char>(cp);
      n = 1;
    } else if (cp < 0x800) {
      bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
      bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 2;
    } else if (cp < 0x10000) {
      bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
      bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 3;
    } else {
      bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
      bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 4;
    }
    scratch_.append(bytes, n);
  }

  // The escape after a backslash (p_ at the letter); false after recording the error.
  bool parse_escape() {
    if (p_ == end_) {
      fail("EOF while parsing a string", p_);
      return false;
    }
    const unsigned char letter = *p_++;
    char plain;
    switch (letter) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        const int32_t unit = parse_hex4();
        if (unit < 0) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          fail("lone leading surrogate in hex escape", p_ - 1);
          return false;
        }
        if (unit < 0xD800 || unit > 0xDBFF) {
          push_code_point(static_cast<uint32_t>(unit));
          return true;
        }
        // A high surrogate must be followed by the escape of a low one.
        for (const char expected : {'\\', 'u'}) {
          if (p_ == end_) {
            fail("EOF while parsing a string", p_);
            return false;
          }
          if (*p_ != static_cast<unsigned char>(expected)) {
            fail("unexpected end of hex escape", p_);
            return false;
          }
          ++p_;
        }
        const int32_t low = parse_hex4();
        if (low < 0) return false;
        if (low < 0xDC00 || low > 0xDFFF) {
          fail("lone leading surrogate in hex escape", p_ - 1);
          return false;
        }
        push_code_point(0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                        (static_cast<uint32_t>(low) - 0xDC00));
        return true;
      }
      default:
        fail("invalid escape", p_ - 1);
        return false;
    }
    scratch_.push_back(plain);
    return true;
  }

  // The first quote, backslash or control character at or after q (or the end); `ascii` is cleared
  // when a byte before it is not ASCII.
  [[gnu::always_inline]] const unsigned char* scan_string(const unsigned char* q, bool& ascii) const {
    unsigned high = 0;
#if defined(__SSE2__)
    while (end_ - q >= 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      __m128i hits =
          _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\\')));
      hits = _mm_or_si128(hits, _mm_cmpeq_epi8(_mm_subs_epu8(block, _mm_set1_epi8(0x1F)), _mm_setzero_si128()));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
      const unsigned nonascii = static_cast<unsigned>(_mm_movemask_epi8(block));
      if (mask != 0) {
        high |= nonascii & ((1u << __builtin_ctz(mask)) - 1);
        if (high) ascii = false;
        return q + __builtin_ctz(mask);
      }
      high |= nonascii;
      q += 16;
    }
#endif
    while (q < end_ && *q != '"' && *q != '\\' && *q >= 0x20) {
      high |= *q & 0x80u;
      ++q;
    }
    if (high) ascii = false;
    return q;
  }

  // p_ just after the opening quote of a string value.
  [[gnu::always_inline]] Ref parse_string() {
    const unsigned char* const start = p_;
    bool ascii = true;
    const unsigned char* const q = scan_string(p_, ascii);
    if (*q == '"' && ascii) {
      p_ = q + 1;
      return Ref::steal(make_ascii_str(reinterpret_cast<const char*>(start), static_cast<size_t>(q - start)));
    }
    return parse_string_rest(start, q, ascii, false);
  }

  // p_ just after the opening quote of a key; the str may come from the key cache.
  [[gnu::always_inline]] Ref parse_key() {
    const unsigned char* const start = p_;
    bool ascii = true;
    const unsigned char* const q = scan_string(p_, ascii);
    if (*q == '"') {
      p_ = q + 1;
      return make_key(reinterpret_cast<const char*>(start), static_cast<size_t>(q - start), ascii, start, q);
    }
    return parse_string_rest(start, q, ascii, true);
  }

  // The rest of a string whose scan from `start` stopped at q: the closing quote of a value that needs
  // decoding (a key's closing quote is taken by parse_key), an escape, a control character or the end.
  // A malformed string is then read again as json reads it, for json's error.
  [[gnu::noinline]] Ref parse_string_rest(const unsigned char* start, const unsigned char* q, bool ascii_so_far,
                                          bool key) {
    Ref str = decode_string_rest(start, q, ascii_so_far, key);
    if (!str && kind_ && !PyErr_Occurred()) judge_string(start - 1);
    return str;
  }

  // Records what json's string scanner (scanstring) reports for the string whose opening quote is at
  // `quote`: the first control character, bad escape or missing end, or none when json accepts the
  // string (lone surrogate escapes, which this decoder refuses). json counts in characters: every one
  // it tests here is ASCII, so byte offsets stand for them until the report converts them, and where
  // it asks how many characters follow, they are counted from the UTF-8 (valid wherever the report is
  // used).
  void judge_string(const unsigned char* quote) {
    const unsigned char* p = quote + 1;
    for (;;) {
      while (p < end_ && *p != '"' && *p != '\\') {
        if (*p < 0x20) return judge(JsonKind::control_character, p);
        ++p;
      }
      if (p == end_) return judge(JsonKind::unterminated_string, quote);
      if (*p == '"') return judge(JsonKind::none, p);
      if (p + 1 == end_) return judge(JsonKind::unterminated_string, quote);
      switch (p[1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          p += 2;
          continue;
        case 'u':
          break;
        default:
          return judge(JsonKind::invalid_escape, p);
      }
      // json wants four hexadecimal digits and at least one more character after them; a high
      // surrogate takes the next escape as its low half only when six more characters and one
      // after them follow, and then only when it is a low surrogate.
      uint32_t unit = 0;
      if (chars_from(p + 2, 5) < 5 || !hex4(p + 2, unit)) return judge(JsonKind::invalid_u_escape, p + 1);
      p += 6;
      if (unit >= 0xD800 && unit <= 0xDBFF && chars_from(p, 7) >= 7 && p[0] == '\\' && p[1] == 'u') {
        uint32_t low = 0;
        if (!hex4(p + 2, low)) return judge(JsonKind::invalid_u_escape, p + 1);
        if (low >= 0xDC00 && low <= 0xDFFF) p += 6;
      }
    }
  }

  // Records json's error `kind` at `at` for the decoder's error already recorded.
  void judge(JsonKind kind, const unsigned char* at) {
    json_kind_ = kind;
    json_at_ = static_cast<size_t>(at - begin_);
  }

  // The number of characters from q to the end of the text, counted up to `limit`.
  size_t chars_from(const unsigned char* q, size_t limit) const {
    size_t count = 0;
    for (; q < end_ && count < limit; ++q) count += (*q & 0xC0) != 0x80;
    return count;
  }

  // Whether the four bytes at q are hexadecimal digits; their value goes to `unit`.
  static bool hex4(const unsigned char* q, uint32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int32_t digit = hex_value(q[i]);
      if (digit < 0) return false;
      unit = unit * 16 + static_cast<uint32_t>(digit);
    }
    return true;
  }

  Ref decode_string_rest(const unsigned char* start, const unsigned char* q, bool ascii_so_far, bool key) {
    if (*q == '"') {
      p_ = q + 1;
      return make(reinterpret_cast<const char*>(start), static_cast<size_t>(q - start), ascii_so_far, start, q);
    }
    if (q == end_) return fail("EOF while parsing a string", q);
    if (*q < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", q);
    // Escapes: decode into the scratch text.
    scratch_.assign(reinterpret_cast<const char*>(start), static_cast<size_t>(q - start));
    bool raw_ascii = ascii_so_far;
    p_ = q;
    for (;;) {
      if (p_ == end_) return fail("EOF while parsing a string", p_);
      const unsigned char c = *p_;
      if (c == '"') break;
      if (c == '\\') {
        ++p_;
        if (!parse_escape()) return Ref();
        continue;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", p_);
      const unsigned char* run = p_;
      p_ = scan_string(p_, raw_ascii);
      scratch_.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
    }
    const unsigned char* const raw_end = p_++;
    bool ascii = raw_ascii;
    if (ascii) {
      for (unsigned char c : scratch_) {
        if (c >= 0x80) {
          ascii = false;
          break;
        }
      }
    }
    return key ? make_key(scratch_.data(), scratch_.size(), ascii, start, raw_end)
               : make(scratch_.data(), scratch_.size(), ascii, start, raw_end);
  }

  // The str of a key's decoded text, from the key cache when it is there.
  [[gnu::always_inline]] Ref make_key(const char* text, size_t size, bool ascii, const unsigned char* raw,
                                      const unsigned char* raw_end) {
    if (size < KeyCache::kMinSize || size > KeyCache::kMaxSize) return make(text, size, ascii, raw, raw_end);
    const uint64_t hash = KeyCache::hash_bytes(text, size);
    if (PyObject* str = key_cache.find(text, size, hash)) return Ref::steal(str);
    return new_key(text, size, ascii, hash, raw, raw_end);
  }

  // The str of a key's decoded text that is not in the key cache (`hash` is its hash_bytes), stored
  // there with its str hash computed.
  [[gnu::noinline]] Ref new_key(const char* text, size_t size, bool ascii, uint64_t hash, const unsigned char* raw,
                                const unsigned char* raw_end) {
    Ref str = make(text, size, ascii, raw, raw_end);
    if (!str) return str;
    if (PyObject_Hash(str.get()) == -1) return Ref();
    key_cache.store(text, size, hash, str.get());
    return str;
  }

  // The str of decoded text; [raw, raw_end) are the string's bytes in the input, where the first
  // invalid UTF-8 is reported (text from a str is valid already).
  Ref make(const char* text, size_t size, bool ascii, const unsigned char* raw, const unsigned char* raw_end) {
    if (ascii) return Ref::steal(make_ascii_str(text, size));
    if (wide_.size() < size) wide_.resize(std::max(size, 2 * wide_.size()));
    uint32_t bits = 0;
    const size_t count = decode_utf8(reinterpret_cast<const unsigned char*>(text), size, wide_.data(), bits);
    if (count == SIZE_MAX) {
      const size_t length = static_cast<size_t>(raw_end - raw);
      const size_t bad = invalid_utf8_at(raw, length);
      return fail("invalid unicode code point", bad < length ? raw + bad : raw);
    }
    return Ref::steal(make_wide_str(wide_.data(), count, bits));
  }

  // A dict of the `count` keys and values that alternate at `items` (borrowed), in their order, the
  // last value of a repeated key winning at the place of its first.
  static Ref make_dict(PyObject* const* items, size_t count) {
    return Ref::steal(compat::dict_from_items(items, 2, items + 1, 2, static_cast<Py_ssize_t>(count)));
  }

  Ref parse_number() {
    const unsigned char* const start = p_;
    const unsigned char* q = p_;
    const bool negative = *q == '-';
    if (negative) {
      ++q;
      if (q == end_) return fail("EOF while parsing a value", q, JsonKind::expecting_value, start);
      if (*q == 'I' && allow_nan_) {
        p_ = q;
        return parse_word("Infinity", nullptr, start, -std::numeric_limits<double>::infinity());
      }
    }
    const unsigned char* const digits = q;
    uint64_t mantissa = 0;  // the number's digits without the point, exact while there are at most 19
    if (*q == '0') {
      ++q;
      if (is_digit(*q)) return number_ends(start, q, true, "invalid number", q);
    } else if (is_digit(*q)) {
      q = read_digits(q, mantissa);
    } else {
      return fail("invalid number", q, *q == 'I' ? constant_refused(q, "Infinity") : JsonKind::expecting_value, start);
    }
    const unsigned char* const int_end = q;
    if (*q != '.' && *q != 'e' && *q != 'E' && q - digits <= 18) {
      p_ = q;
      const auto magnitude = static_cast<int64_t>(mantissa);
      const int64_t value = negative ? -magnitude : magnitude;
      return Ref::steal(PyLong_FromLongLong(value));
    }
    const unsigned char* fraction = nullptr;
    const unsigned char* exponent = nullptr;
    if (*q == '.') {
      ++q;
      if (q == end_) return number_ends(start, int_end, true, "EOF while parsing a value", q);
      if (!is_digit(*q)) return number_ends(start, int_end, true, "invalid number", q);
      fraction = q;
      q = read_digits(q, mantissa);
    }
    const unsigned char* const fraction_end = q;
    int64_t scale = 0;  // the exponent's value, held at a bound once it is far out of any double's range
    if (*q == 'e' || *q == 'E') {
      const unsigned char* const marker = q;
      ++q;
      const bool below = *q == '-';
      if (*q == '+' || *q == '-') ++q;
      if (q == end_) return number_ends(start, marker, !fraction, "EOF while parsing a value", q);
      if (!is_digit(*q)) return number_ends(start, marker, !fraction, "invalid number", q);
      exponent = q;
      for (; is_digit(*q); ++q) {
        if (scale < 100000) scale = scale * 10 + (*q - '0');
      }
      if (below) scale = -scale;
    }
    p_ = q;
    if (!fraction && !exponent) return make_int(start, digits, int_end, negative);
    const int64_t fraction_digits = fraction ? fraction_end - fraction : 0;
    double value = 0.0;
    if ((int_end - digits) + fraction_digits <= 19) {  // the mantissa is exact in 64 bits
      if (exact_float(mantissa, scale - fraction_digits, value) ||
          exact_wide_float(mantissa, scale - fraction_digits, value)) {
        return Ref::steal(PyFloat_FromDouble(negative ? -value : value));
      }
    }
    const auto result = std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(q), value,
                                        std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
      value = beyond_range(digits, int_end, fraction, fraction_end, exponent, q);
      if (negative) value = -value;
    } else if (result.ec != std::errc() || result.ptr != reinterpret_cast<const char*>(q)) {
      return fail("invalid number", start);
    }
    return Ref::steal(PyFloat_FromDouble(value));
  }

  // A malformed number whose valid start [start, end) json reads as a number (an int when `is_int`),
  // leaving the container around it to report what follows; the decoder's own error is `kind` at
  // `at`. json converts that start first, so an int of more digits than the interpreter converts
  // unchecked is converted here too: beyond the interpreter's limit, its ValueError is json's error.
  Ref number_ends(const unsigned char* start, const unsigned char* end, bool is_int, const char* kind,
                  const unsigned char* at) {
    const size_t count = static_cast<size_t>(end - start) - (*start == '-');
    if (is_int && count > kIntCheckedDigits && !int_from_text(start, end)) return Ref();
    return fail(kind, at, JsonKind::after_value, end);
  }

  // Reads the digits at q (at least one), adding them to `value` (which wraps once it has more than 19
  // digits; callers count them). Returns the end of the digits.
  const unsigned char* read_digits(const unsigned char* q, uint64_t& value) const {
    while (end_ - q >= 8) {
      uint64_t block;
      std::memcpy(&block, q, 8);
      if (!all_digits(block)) break;
      value = value * 100000000 + eight_digits(block);
      q += 8;
    }
    if (end_ - q >= 8) {  // fewer than eight digits left: shifted to the top of a word padded with '0'
      uint64_t block;
      std::memcpy(&block, q, 8);
      const int count = __builtin_ctzll(not_digits(block)) >> 3;
      if (count <= 2) {
        for (int i = 0; i < count; ++i) value = value * 10 + static_cast<unsigned>(q[i] - '0');
        return q + count;
      }
      block = (block << (8 * (8 - count))) | (repeat('0') >> (8 * count));
      static constexpr uint64_t kScales[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
      value = value * kScales[count] + eight_digits(block);
      return q + count;
    }
    for (; is_digit(*q); ++q) value = value * 10 + static_cast<unsigned>(*q - '0');
    return q;
  }

  // A word whose bytes are non-zero from the first byte of a little-endian word that is not an ASCII
  // digit (bytes after it may be either: a carry out of a byte above 0xF9 reaches the next one).
  static uint64_t not_digits(uint64_t block) {
    return ((block & repeat(0xF0)) | (((block + repeat(0x06)) & repeat(0xF0)) >> 4)) ^ repeat(0x33);
  }

  static bool all_digits(uint64_t block) { return not_digits(block) == 0; }

  // The value of eight ASCII digits in a little-endian word, the first digit the most significant.
  static uint64_t eight_digits(uint64_t block) {
    constexpr uint64_t kMask = 0x000000FF000000FFULL;
    block -= repeat('0');
    block = block * 10 + (block >> 8);
    return (((block & kMask) * (100 + (1000000ULL << 32))) + (((block >> 16) & kMask) * (1 + (10000ULL << 32)))) >> 32;
  }

  // mantissa * 10^scale when both factors are exact doubles, so that the one multiplication or
  // division rounds correctly (Clinger's fast path); false when they are not.
  static bool exact_float(uint64_t mantissa, int64_t scale, double& value) {
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (mantissa > (uint64_t{1} << 53) || scale < -22 || scale > 22) return false;
    const auto m = static_cast<double>(mantissa);
    value = scale < 0 ? m / kPowers[-scale] : m * kPowers[scale];
    return true;
  }

  // mantissa * 10^scale rounded once (to even on ties) when |scale| <= 19, computed exactly in 128-bit
  // integers: the product, or a quotient of at least 64 bits and whether a remainder was left over;
  // false for other scales.
  static bool exact_wide_float(uint64_t mantissa, int64_t scale, double& value) {
    static constexpr uint64_t kPowers[] = {1ULL,
                                           10ULL,
                                           100ULL,
                                           1000ULL,
                                           10000ULL,
                                           100000ULL,
                                           1000000ULL,
                                           10000000ULL,
                                           100000000ULL,
                                           1000000000ULL,
                                           10000000000ULL,
                                           100000000000ULL,
                                           1000000000000ULL,
                                           10000000000000ULL,
                                           100000000000000ULL,
                                           1000000000000000ULL,
                                           10000000000000000ULL,
                                           100000000000000000ULL,
                                           1000000000000000000ULL,
                                           10000000000000000000ULL};
    using u128 = unsigned __int128;
    if (scale < -19 || scale > 19) return false;
    if (mantissa == 0) {
      value = 0.0;
      return true;
    }
    if (scale >= 0) {
      value = round_to_double(static_cast<u128>(mantissa) * kPowers[scale], 0, false);
      return true;
    }
    // The numerator's top bit is bit 127 and the divisor is below 2^64, so the quotient has 64 bits
    // or more: enough for 53 and the bits that round them.
    const int shift = __builtin_clzll(mantissa) + 64;
    const u128 numerator = static_cast<u128>(mantissa) << shift;
    const uint64_t divisor = kPowers[-scale];
    value = round_to_double(numerator / divisor, -shift, numerator % divisor != 0);
    return true;
  }

  // (bits + a fraction that is non-zero when `inexact`) * 2^exponent, rounded to the nearest double,
  // ties to even; for values far from the limits of doubles.
  static double round_to_double(unsigned __int128 bits, int exponent, bool inexact) {
    using u128 = unsigned __int128;
    const auto high = static_cast<uint64_t>(bits >> 64);
    const int length = high ? 128 - __builtin_clzll(high) : 64 - __builtin_clzll(static_cast<uint64_t>(bits));
    if (length <= 53) return std::ldexp(static_cast<double>(static_cast<uint64_t>(bits)), exponent);
    const int drop = length - 53;
    auto top = static_cast<uint64_t>(bits >> drop);
    const u128 rest = bits & ((u128{1} << drop) - 1);
    const u128 half = u128{1} << (drop - 1);
    if (rest > half || (rest == half && (inexact || (top & 1)))) ++top;
    int power = exponent + drop + 52;  // the value is 1.f * 2^power, f the low 52 bits of top
    if (top >> 53) {
      top >>= 1;
      ++power;
    }
    const uint64_t pattern = (static_cast<uint64_t>(power + 1023) << 52) | (top & ((uint64_t{1} << 52) - 1));
    return std::bit_cast<double>(pattern);
  }

  // The value of a number too large or too small for a double: infinity when its leading digit is
  // in the units place or above, else zero (the sign is applied by the caller).
  static double beyond_range(const unsigned char* digits, const unsigned char* int_end, const unsigned char* fraction,
                             const unsigned char* fraction_end, const unsigned char* exponent,
                             const unsigned char* end) {
    int64_t lead = 0;
    bool found = false;
    for (const unsigned char* d = digits; d < int_end; ++d) {
      if (*d != '0') {
        lead = int_end - d - 1;
        found = true;
        break;
      }
    }
    if (!found && fraction) {
      for (const unsigned char* d = fraction; d < fraction_end; ++d) {
        if (*d != '0') {
          lead = -(d - fraction) - 1;
          found = true;
          break;
        }
      }
    }
    if (!found) return 0.0;
    int64_t scale = 0;
    if (exponent) {
      const bool negative = exponent[-1] == '-';
      for (const unsigned char* d = exponent; d < end && scale < 1000000000; ++d) scale = scale * 10 + (*d - '0');
      if (negative) scale = -scale;
    }
    return lead + scale >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }

  // The int of the text [start, end), whose digits start at `digits` after an optional minus sign.
  Ref make_int(const unsigned char* start, const unsigned char* digits, const unsigned char* end, bool negative) {
    const size_t count = static_cast<size_t>(end - digits);
    if (count > kIntCheckedDigits) return int_from_text(start, end);
    if (count <= 18) {
      int64_t value = 0;
      for (const unsigned char* d = digits; d < end; ++d) value = value * 10 + (*d - '0');
      return Ref::steal(PyLong_FromLongLong(negative ? -value : value));
    }
    if (count <= 20) {
      uint64_t value = 0;
      bool overflow = false;
      for (const unsigned char* d = digits; d < end; ++d) {
        overflow |= __builtin_mul_overflow(value, 10u, &value);
        overflow |= __builtin_add_overflow(value, static_cast<uint64_t>(*d - '0'), &value);
      }
      if (!overflow) {
        if (!negative) {
          if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return Ref::steal(PyLong_FromLongLong(static_cast<long long>(value)));
          }
          return Ref::steal(PyLong_FromUnsignedLongLong(value));
        }
        if (value <= (uint64_t{1} << 63)) return Ref::steal(PyLong_FromLongLong(static_cast<long long>(0 - value)));
      }
    }
    return make_big_int(digits, end, negative);
  }

  // The int of the text [start, end) by the interpreter's own conversion, the one json.loads uses: it
  // reads the limit on digits in force now (sys.set_int_max_str_digits, 0 for none) and refuses more
  // digits with the ValueError that json.loads raises.
  static Ref int_from_text(const unsigned char* start, const unsigned char* end) {
    const std::string text(reinterpret_cast<const char*>(start), static_cast<size_t>(end - start));
    return Ref::steal(PyLong_FromString(text.c_str(), nullptr, 10));
  }

  // An int of 19 to kIntCheckedDigits digits: they are gathered into 64-bit limbs, 19 at a time.
  static Ref make_big_int(const unsigned char* digits, const unsigned char* end, bool negative) {
    std::vector<uint64_t> limbs;
    limbs.reserve(static_cast<size_t>(end - digits) / 19 + 2);
    for (const unsigned char* d = digits; d < end;) {
      const size_t take = std::min<size_t>(19, static_cast<size_t>(end - d));
      uint64_t chunk = 0;
      uint64_t scale = 1;
      for (size_t i = 0; i < take; ++i, ++d) {
        chunk = chunk * 10 + static_cast<uint64_t>(*d - '0');
        scale *= 10;
      }
      uint64_t carry = chunk;
      for (uint64_t& limb : limbs) {
        const unsigned __int128 product = static_cast<unsigned __int128>(limb) * scale + carry;
        limb = static_cast<uint64_t>(product);
        carry = static_cast<uint64_t>(product >> 64);
      }
      if (carry) limbs.push_back(carry);
    }
    if (limbs.empty()) limbs.push_back(0);
    std::vector<unsigned char> bytes(limbs.size() * 8);
    for (size_t i = 0; i < limbs.size(); ++i) {
      for (size_t b = 0; b < 8; ++b) bytes[i * 8 + b] = static_cast<unsigned char>(limbs[i] >> (8 * b));
    }
    Ref magnitude = Ref::steal(compat::long_from_unsigned_le(bytes.data(), bytes.size()));
    if (!magnitude || !negative) return magnitude;
    return Ref::steal(PyNumber_Negative(magnitude.get()));
  }

  const unsigned char* const begin_;
  const unsigned char* const end_;
  const unsigned char* p_;
  const bool allow_nan_;
  PyObject* const source_;
  int budget_ = kDecodeRecursionBudget;
  const char* kind_ = nullptr;
  size_t at_ = 0;
  JsonKind json_kind_ = JsonKind::none;
  size_t json_at_ = 0;
  std::vector<PyObject*> stack_;  // owned references: the elements of the arrays being parsed
  std::string scratch_;           // the decoded text of a string with escapes
  std::vector<uint32_t> wide_;    // the code points of a string that is not all ASCII
};

// Keeps the cycle collector from running while a document is parsed. Every container the parser
// makes ends up in the result, so a collection in between finds no garbage among them; it would only
// walk them, again at each collection the allocations schedule. Paused, they are walked at most once,
// by the first collection after the parse, and not at all when the result is freed before (freeing
// takes them off the allocation count again). With a GIL nothing else runs meanwhile (the parser runs
// no Python code and never releases the GIL), so no other thread sees the switch; without one other
// threads would, and the collector is left alone.
class CollectorPause {
 public:
#ifdef Py_GIL_DISABLED
  CollectorPause() = default;
#else
  CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }

 private:
  bool was_enabled_;
#endif
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;
};

}  // namespace

tools::Ref decode(PyObject* data, bool allow_nan) {
  const CollectorPause pause;
  if (PyBytes_Check(data)) {
    Parser parser(PyBytes_AS_STRING(data), static_cast<size_t>(PyBytes_GET_SIZE(data)), allow_nan, nullptr);
    return parser.parse_document();
  }
  if (PyByteArray_Check(data)) {
    // A private copy: code run while parsing (a finaliser, another thread) could resize the array.
    const size_t size = static_cast<size_t>(PyByteArray_GET_SIZE(data));
    std::vector<char> copy(size + 1, '\0');
    std::memcpy(copy.data(), PyByteArray_AS_STRING(data), size);
    Parser parser(copy.data(), size, allow_nan, nullptr);
    return parser.parse_document();
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(data, &size);
  if (!text) return Ref();
  Parser parser(text, static_cast<size_t>(size), allow_nan, data);
  return parser.parse_document();
}

}  // namespace json
