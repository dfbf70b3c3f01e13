// The encoder's one growable output buffer, and the digit writers for integers and floats.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace json {

// The output buffer. The first 4096 bytes are an array inside the writer; a longer output moves into
// the storage of a bytes object that doubles as it grows, and finish() hands that object over with
// its size set to the output's, so a long output is never copied once more at the end.
// `reserve(n)` returns a pointer with room for n bytes at the end; `commit(end)` records what was
// written there. Growth failure throws std::bad_alloc, which the entry point's guard turns into
// MemoryError.
class Writer {
 public:
  static constexpr size_t kInitialCapacity = 4096;

  Writer() noexcept : data_(inline_), cursor_(inline_), limit_(inline_ + kInitialCapacity) {}
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  [[nodiscard]] char* reserve(size_t n) {
    if (static_cast<size_t>(limit_ - cursor_) < n) grow(n);
    return cursor_;
  }
  void commit(char* end) noexcept { cursor_ = end; }
  // The count of bytes written, and the written byte at an offset below it (valid until the next reserve).
  [[nodiscard]] size_t size() const noexcept { return static_cast<size_t>(cursor_ - data_); }
  [[nodiscard]] const char* at(size_t offset) const noexcept { return data_ + offset; }

  void put(char c) {
    if (cursor_ == limit_) grow(1);
    *cursor_++ = c;
  }
  void append(const char* text, size_t n) {
    char* out = reserve(n);
    std::memcpy(out, text, n);
    cursor_ = out + n;
  }

  // The written bytes as a new bytes object, or nullptr with MemoryError set. Ends the writer's use.
  [[nodiscard]] PyObject* finish();

 private:
  void grow(size_t n);

  PyObject* block_ = nullptr;  // the bytes object written into once the output outgrows inline_ (owned)
  char* data_;                 // the first byte
  char* cursor_;               // the end of what is written
  char* limit_;                // the end of the room
  char inline_[kInitialCapacity];
};

// Room that write_int64 needs (a sign and 19 digits; it may write scratch bytes after a short text,
// within this room) and that write_double needs (its longest text, "-2.2250738585072014e-308", is 24
// bytes; it may write scratch bytes after its text).
constexpr size_t kIntTextMax = 20;
constexpr size_t kFloatTextMax = 40;

// Writes the decimal digits of `value` (with "-" for negatives) at `out`; returns the end.
char* write_int64(char* out, int64_t value) noexcept;

// Writes Python's repr() of a finite double at `out`: the shortest round-tripping digits, in
// exponent form when the decimal exponent is below -4 or at least 16 ("1e+16", "1e-05"), otherwise
// fixed with at least one digit after the point ("1.0", "0.0001"). Returns the end.
char* write_double(char* out, double value) noexcept;

}  // namespace json
