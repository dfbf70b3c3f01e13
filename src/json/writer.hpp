// The encoder's one growable output buffer, and the digit writers for integers and floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace json {

// An owned byte buffer that grows by doubling. `reserve(n)` returns a pointer with room for n bytes
// at the end; `commit(end)` records what was written there. Growth failure throws std::bad_alloc,
// which the entry point's guard turns into MemoryError.
class Writer {
 public:
  static constexpr size_t kInitialCapacity = 4096;

  Writer() : data_(static_cast<char*>(std::malloc(kInitialCapacity))), capacity_(kInitialCapacity) {
    if (!data_) throw std::bad_alloc();
  }
  ~Writer() { std::free(data_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  [[nodiscard]] char* reserve(size_t n) {
    if (capacity_ - size_ < n) grow(n);
    return data_ + size_;
  }
  void commit(char* end) noexcept { size_ = static_cast<size_t>(end - data_); }

  void put(char c) {
    if (size_ == capacity_) grow(1);
    data_[size_++] = c;
  }
  void append(const char* text, size_t n) {
    char* out = reserve(n);
    std::memcpy(out, text, n);
    size_ += n;
  }

  [[nodiscard]] const char* data() const noexcept { return data_; }
  [[nodiscard]] size_t size() const noexcept { return size_; }

 private:
  void grow(size_t n) {
    size_t wanted = capacity_ * 2;
    while (wanted - size_ < n) wanted *= 2;
    char* bigger = static_cast<char*>(std::realloc(data_, wanted));
    if (!bigger) throw std::bad_alloc();
    data_ = bigger;
    capacity_ = wanted;
  }

  char* data_;
  size_t size_ = 0;
  size_t capacity_;
};

// Room that write_int64 needs (a sign and 19 digits) and that write_double needs (its longest text,
// "-2.2250738585072014e-308", is 24 bytes; it may write scratch bytes after its text).
constexpr size_t kIntTextMax = 20;
constexpr size_t kFloatTextMax = 40;

// Writes the decimal digits of `value` (with "-" for negatives) at `out`; returns the end.
char* write_int64(char* out, int64_t value) noexcept;

// Writes Python's repr() of a finite double at `out`: the shortest round-tripping digits, in
// exponent form when the decimal exponent is below -4 or at least 16 ("1e+16", "1e-05"), otherwise
// fixed with at least one digit after the point ("1.0", "0.0001"). Returns the end.
char* write_double(char* out, double value) noexcept;

}  // namespace json
