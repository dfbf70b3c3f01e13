// Schema reading helpers and the shared value helpers.
#include "tools/schema.hpp"

#include "tools/compat.hpp"
#include "tools/iterate.hpp"

namespace tools {
namespace {

// Looks `key` up in `schema`: Present with `out` set, Absent, or Error with an exception set.
Lookup lookup(PyObject* schema, const char* key, Ref& out) {
  // The key is made into a str for every look-up, so a failure to allocate it is reported as Error
  // like any failed dict access.
  Ref name = Ref::steal(PyUnicode_FromString(key));
  if (!name) return Lookup::Error;
  PyObject* found = nullptr;
  int rc = compat::dict_get_item_ref(schema, name.get(), &found);
  if (rc < 0) return Lookup::Error;
  // A zero result means the key is not in the dict; a positive one hands over a new reference in
  // `found`, which `out` takes over.
  if (rc == 0) return Lookup::Absent;
  out = Ref::steal(found);
  return Lookup::Present;
}

}  // namespace

Ref req_item(PyObject* schema, const char* key) {
  Ref value;
  switch (lookup(schema, key, value)) {
    case Lookup::Present:
      return value;
    // A missing key becomes KeyError "schema is missing '<key>'"; if building that message fails,
    // its own exception stays set instead.
    case Lookup::Absent: {
      Ref message = Ref::steal(PyUnicode_FromFormat("schema is missing '%s'", key));
      if (message) PyErr_SetObject(PyExc_KeyError, message.get());
      return Ref();
    }
    case Lookup::Error:
      break;
  }
  return Ref();
}

Ref req_dict(PyObject* schema, const char* key) {
  Ref value = req_item(schema, key);
  if (value && !PyDict_Check(value.get())) return type_error(value.get(), "dict");
  return value;
}

Lookup opt_item(PyObject* schema, const char* key, Ref& out) {
  Ref value;
  const Lookup found = lookup(schema, key, value);
  if (found != Lookup::Present) return found;
  // A key set to None counts as absent, so every opt_ reader falls back for it exactly as for a
  // missing key.
  if (value.get() == Py_None) return Lookup::Absent;
  out = std::move(value);
  return Lookup::Present;
}

bool opt_bool(PyObject* schema, const char* key, bool fallback, bool& out) {
  Ref item;
  if (opt_item(schema, key, item) == Lookup::Error) return false;
  if (!item) {
    out = fallback;
    return true;
  }
  // Any object is accepted and judged by its truth, so a value of 0 or "" reads as false.
  int truth = PyObject_IsTrue(item.get());
  if (truth < 0) return false;
  out = truth != 0;
  return true;
}

bool opt_usize(PyObject* schema, const char* key, std::optional<uint64_t>& out) {
  Ref item;
  if (opt_item(schema, key, item) == Lookup::Error) return false;
  if (!item) {
    out.reset();
    return true;
  }
  // A non-int goes through __index__, so a float raises TypeError; a negative or too-large int
  // raises OverflowError in the conversion below.
  Ref number = PyLong_Check(item.get()) ? std::move(item) : Ref::steal(PyNumber_Index(item.get()));
  if (!number) return false;
  unsigned long long converted = PyLong_AsUnsignedLongLong(number.get());
  // All ones is a valid result, so only an exception set alongside it marks failure.
  if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = static_cast<uint64_t>(converted);
  return true;
}

bool str_text(PyObject* value, std::string_view& out) {
  if (!PyUnicode_Check(value)) return type_error(value, "str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (!data) return false;
  // The view points into the str's own UTF-8 buffer and is valid only while that str is alive.
  out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

Ref intern_str(PyObject* value) {
  std::string_view text;
  if (!str_text(value, text)) return Ref();
  // Copying gives an exact str even when `value` is a str subclass, and interning the copy leaves
  // the caller's object untouched.
  PyObject* copy = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (!copy) return Ref();
  PyUnicode_InternInPlace(&copy);
  return Ref::steal(copy);
}

bool str_list(PyObject* value, std::vector<Ref>& out) {
  out.clear();
  if (!PyList_Check(value)) return type_error(value, "list");
  bool ok = for_each_list_item(value, [&](PyObject* item) {
    Ref name = PyUnicode_Check(item) ? intern_str(item) : type_error(item, "str");
    if (!name) return false;
    out.push_back(std::move(name));
    return true;
  });
  // On failure nothing partial is left in `out`.
  if (!ok) out.clear();
  return ok;
}

namespace {

// Whitespace for str.isspace() above U+0084, by code point.
bool is_unicode_space(uint32_t cp) noexcept {
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length of the whitespace character starting at text[i] (0 if none). Text is valid UTF-8.
size_t space_at(std::string_view text, size_t i) noexcept {
  auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return is_py_ascii_space(c) ? 1 : 0;
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  // A 4-byte character (at or above U+10000) is never whitespace, so it is not decoded. For U+3000
  // (E3 80 80): len 3, cp = (0x3 << 12) | (0 << 6) | 0 = 0x3000.
  if (i + len > text.size() || len == 4) return 0;
  uint32_t cp = len == 2 ? ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu)
                         : ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                               (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
  return is_unicode_space(cp) ? len : 0;
}

// Length of the whitespace character ending just before text[end] (0 if none).
size_t space_before(std::string_view text, size_t end) noexcept {
  size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
  size_t len = space_at(text, start);
  // The character found must end exactly at `end`; otherwise the bytes before `end` are not one
  // whitespace character.
  return len == end - start ? len : 0;
}

}  // namespace

std::string_view py_strip(std::string_view text) noexcept {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end) {
    size_t len = space_at(text, begin);
    if (len == 0) break;
    begin += len;
  }
  // Bounded by `begin`, so text that is all whitespace gives an empty view and `end` never reaches
  // zero.
  while (end > begin) {
    size_t len = space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tools
