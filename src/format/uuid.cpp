// UUID text from the object's `int` attribute.
#include "format/uuid.hpp"

#include <cstdint>
#include <cstring>

#include "format/ascii.hpp"
#include "tools/compat.hpp"
#include "tools/errors.hpp"
#include "tools/hex.hpp"
#include "tools/runtime.hpp"

namespace format {

namespace {

// Writes the 2 * count hex digits of the low `count` bytes of `value`, most significant first.
inline char* push_hex(char* out, unsigned long long value, int count) noexcept {
  // Bytes are taken from the most significant of the low `count` bytes down. Each byte indexes its
  // two-character entry in kHexPairs at 2 * byte.
  for (int i = count - 1; i >= 0; --i) {
    std::memcpy(out, &tools::kHexPairs[2 * ((value >> (8 * i)) & 0xFF)], 2);
    out += 2;
  }
  return out;
}

}  // namespace

// hi gives the first 8, 4 and 4 digits, from its top 32, middle 16 and low 16 bits. lo gives 4
// digits from its top 16 bits and 12 from its low 48. push_hex keeps only the low `count` bytes,
// so shifting alone selects each group.
void write_uuid(char* out, unsigned long long hi, unsigned long long lo) noexcept {
  out = push_hex(out, hi >> 32, 4);
  *out++ = '-';
  out = push_hex(out, hi >> 16, 2);
  *out++ = '-';
  out = push_hex(out, hi, 2);
  *out++ = '-';
  out = push_hex(out, lo >> 48, 2);
  *out++ = '-';
  push_hex(out, lo, 6);
}

tools::Ref uuid_str(PyObject* uuid) {
  const tools::Names* names = tools::names();
  if (!names) return tools::Ref();
  tools::Ref value = tools::Ref::steal(PyObject_GetAttr(uuid, names->int_attr));
  if (!value) return tools::Ref();
  tools::Ref number = tools::Ref::steal(PyNumber_Index(value.get()));
  if (!number) return tools::Ref();
  unsigned char bytes[16];
  Py_ssize_t needed = compat::long_as_unsigned_le(number.get(), bytes, sizeof bytes);
  if (needed < 0) return tools::Ref();
  // A count above 16 means the value needs more than 128 bits, which a UUID text cannot hold.
  if (needed > 16) {
    return tools::raise(PyExc_OverflowError, "Python int larger than 128 bits");
  }
  unsigned long long lo = 0;
  unsigned long long hi = 0;
  // bytes[0] is the least significant byte, so lo is built from bytes 7 down to 0 and hi from
  // bytes 15 down to 8.
  for (int i = 7; i >= 0; --i) lo = (lo << 8) | bytes[i];
  for (int i = 15; i >= 8; --i) hi = (hi << 8) | bytes[i];
  char text[kUuidTextSize];
  write_uuid(text, hi, lo);
  return ascii_str(text, kUuidTextSize);
}

}  // namespace format
