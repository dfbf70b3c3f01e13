// The encoder's one growable output buffer, and the digit writers for integers and floats.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace json {

// The output buffer: the first 4096 bytes are an array inside the writer (a small result is copied
// once into its bytes object); beyond that, a bytes object that grows fourfold (doubling once it is
// large) and is cut to its final size at the end, so that a large result needs no copy. `reserve(n)`
// returns a pointer with room for n bytes at the end; `commit(end)` records what was written there.
// Growth failure throws std::bad_alloc, which the entry point's guard turns into MemoryError.
class Writer {
 public:
  static constexpr size_t kInitialCapacity = 4096;

  Writer() noexcept : data_(inline_), cursor_(inline_), limit_(inline_ + kInitialCapacity) {}
  ~Writer() { Py_XDECREF(bytes_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  [[nodiscard]] char* reserve(size_t n) {
    if (static_cast<size_t>(limit_ - cursor_) < n) grow(n);
    return cursor_;
  }
  void commit(char* end) noexcept { cursor_ = end; }

  void put(char c) {
    if (cursor_ == limit_) grow(1);
    *cursor_++ = c;
  }
  void append(const char* text, size_t n) {
    char* out = reserve(n);
    std::memcpy(out, text, n);
    cursor_ = out + n;
  }

  // The written bytes as the result (a new reference), or nullptr with MemoryError set.
  [[nodiscard]] PyObject* finish() {
    const auto size = static_cast<Py_ssize_t>(cursor_ - data_);
    if (!bytes_) return PyBytes_FromStringAndSize(data_, size);
    if (_PyBytes_Resize(&bytes_, size) < 0) return nullptr;
    return std::exchange(bytes_, nullptr);
  }

 private:
  void grow(size_t n) {
    constexpr size_t kQuadrupleBelow = size_t{1} << 20;
    const auto size = static_cast<size_t>(cursor_ - data_);
    const auto capacity = static_cast<size_t>(limit_ - data_);
    size_t wanted = capacity < kQuadrupleBelow ? capacity * 4 : capacity * 2;
    while (wanted - size < n) wanted *= 2;
    if (!bytes_) {
      bytes_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(wanted));
      if (bytes_) std::memcpy(PyBytes_AS_STRING(bytes_), data_, size);
    } else if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(wanted)) < 0) {
      bytes_ = nullptr;  // _PyBytes_Resize released it
    }
    if (!bytes_) {
      PyErr_Clear();
      throw std::bad_alloc();
    }
    data_ = PyBytes_AS_STRING(bytes_);
    cursor_ = data_ + size;
    limit_ = data_ + wanted;
  }

  PyObject* bytes_ = nullptr;  // owned once the output outgrows inline_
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
