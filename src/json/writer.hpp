// The encoder's one growable output buffer, and the digit writers for integers and floats.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace json {

// The output buffer: a bytes object that grows fourfold (doubling once it is large) and is cut to its
// final size at the end, so that the result needs no copy. `reserve(n)` returns a pointer with room for
// n bytes at the end; `commit(end)` records what was written there. Growth failure throws
// std::bad_alloc, which the entry point's guard turns into MemoryError.
class Writer {
 public:
  static constexpr size_t kInitialCapacity = 4096;

  Writer() : bytes_(PyBytes_FromStringAndSize(nullptr, kInitialCapacity)) {
    if (!bytes_) throw std::bad_alloc();
    data_ = PyBytes_AS_STRING(bytes_);
    cursor_ = data_;
    limit_ = data_ + kInitialCapacity;
  }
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
    if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(cursor_ - data_)) < 0) return nullptr;
    return std::exchange(bytes_, nullptr);
  }

 private:
  void grow(size_t n) {
    // Small buffers grow fourfold, so that a typical response is copied by few reallocations.
    constexpr size_t kQuadrupleBelow = size_t{1} << 20;
    const auto size = static_cast<size_t>(cursor_ - data_);
    const auto capacity = static_cast<size_t>(limit_ - data_);
    size_t wanted = capacity < kQuadrupleBelow ? capacity * 4 : capacity * 2;
    while (wanted - size < n) wanted *= 2;
    if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(wanted)) < 0) {
      PyErr_Clear();
      throw std::bad_alloc();
    }
    data_ = PyBytes_AS_STRING(bytes_);
    cursor_ = data_ + size;
    limit_ = data_ + wanted;
  }

  PyObject* bytes_;
  char* data_ = nullptr;    // the first byte
  char* cursor_ = nullptr;  // the end of what is written
  char* limit_ = nullptr;   // the end of the room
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
