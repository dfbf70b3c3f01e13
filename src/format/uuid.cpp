// UUID text from the object's `int` attribute.
#include "format/uuid.hpp"

#include <cstdint>
#include <cstring>

#include "compat.hpp"
#include "format/ascii.hpp"
#include "tools/once.hpp"

namespace format {

void write_uuid(char* out, unsigned long long hi, unsigned long long lo) noexcept {
  static constexpr char hex[] = "0123456789abcdef";
  char digits[32];
  for (int i = 15; i >= 0; --i) {
    digits[i] = hex[hi & 0xF];
    hi >>= 4;
  }
  for (int i = 31; i >= 16; --i) {
    digits[i] = hex[lo & 0xF];
    lo >>= 4;
  }
  std::memcpy(out, digits, 8);
  out[8] = '-';
  std::memcpy(out + 9, digits + 8, 4);
  out[13] = '-';
  std::memcpy(out + 14, digits + 12, 4);
  out[18] = '-';
  std::memcpy(out + 19, digits + 16, 4);
  out[23] = '-';
  std::memcpy(out + 24, digits + 20, 12);
}

tools::Ref uuid_str(PyObject* uuid) {
  static tools::OnceObject name_cell;
  PyObject* name = name_cell.get([] { return PyUnicode_InternFromString("int"); });
  if (!name) return tools::Ref();
  tools::Ref value = tools::Ref::steal(PyObject_GetAttr(uuid, name));
  if (!value) return tools::Ref();
  tools::Ref number = tools::Ref::steal(PyNumber_Index(value.get()));
  if (!number) return tools::Ref();
  unsigned char bytes[16];
  Py_ssize_t needed = compat::long_as_native_bytes(
      number.get(), bytes, 16,
      Py_ASNATIVEBYTES_LITTLE_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER | Py_ASNATIVEBYTES_REJECT_NEGATIVE);
  if (needed < 0) return tools::Ref();
  if (needed > 16) {
    PyErr_SetString(PyExc_OverflowError, "Python int larger than 128 bits");
    return tools::Ref();
  }
  unsigned long long lo = 0;
  unsigned long long hi = 0;
  for (int i = 7; i >= 0; --i) lo = (lo << 8) | bytes[i];
  for (int i = 15; i >= 8; --i) hi = (hi << 8) | bytes[i];
  char text[kUuidTextSize];
  write_uuid(text, hi, lo);
  return ascii_str(text, kUuidTextSize);
}

}  // namespace format
