// to_json() and from_json(), the module functions of the JSON subsystem.
#include "json/api.hpp"

#include <array>

#include "json/decoder.hpp"
#include "json/encoder.hpp"
#include "tools/args.hpp"
#include "tools/errors.hpp"

namespace json {
namespace {

// drf_types (after the documented keywords) says whether exact datetime, date, Decimal and UUID values
// are written natively, as DRF's encoder writes them, or handed to `default` like any unknown type.
constexpr std::array<tools::Param, 6> to_json_params{{
    {"obj", true},
    {"ensure_ascii", false},
    {"compact", false},
    {"allow_nan", false},
    {"default", false},
    {"drf_types", false},
}};
constexpr tools::Signature to_json_signature{"to_json()", to_json_params, 1};

constexpr std::array<tools::Param, 2> from_json_params{{{"data", true}, {"allow_nan", false}}};
constexpr tools::Signature from_json_signature{"from_json()", from_json_params, 1};

// True for NumPy's boolean scalar type (named "bool_" or "bool" in the module "numpy").
bool is_numpy_bool(PyTypeObject* type) {
  tools::Ref name = tools::Ref::steal(compat::type_name(type));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  if (PyUnicode_CompareWithASCIIString(name.get(), "bool_") != 0 &&
      PyUnicode_CompareWithASCIIString(name.get(), "bool") != 0) {
    return false;
  }
  tools::Ref module = tools::Ref::steal(compat::type_module_name(type));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0;
}

// Reads a keyword flag: absent gives `fallback`; a bool or a NumPy bool gives its truth value; anything
// else is the conversion TypeError naming the argument.
[[nodiscard]] bool read_flag(PyObject* value, const char* name, bool fallback, bool& out) {
  if (!value) {
    out = fallback;
    return true;
  }
  if (PyBool_Check(value)) {
    out = value == Py_True;
    return true;
  }
  if (is_numpy_bool(Py_TYPE(value))) {
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  return tools::type_error(value, "bool", name);
}

}  // namespace

PyObject* to_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return tools::guard([&]() -> PyObject* {
    std::array<PyObject*, 6> values{};
    if (!tools::parse_args(to_json_signature, args, static_cast<size_t>(nargs), kwnames, values.data())) {
      return nullptr;
    }
    EncodeOptions options;
    if (!read_flag(values[1], "ensure_ascii", true, options.ensure_ascii) ||
        !read_flag(values[2], "compact", true, options.compact) ||
        !read_flag(values[3], "allow_nan", false, options.allow_nan) ||
        !read_flag(values[5], "drf_types", true, options.drf_types)) {
      return nullptr;
    }
    // The encoder's own reference to `default` for the whole walk.
    const tools::Ref default_fn = tools::Ref::borrow(values[4] == Py_None ? nullptr : values[4]);
    options.default_fn = default_fn.get();
    return encode(values[0], options).release();
  });
}

PyObject* from_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return tools::guard([&]() -> PyObject* {
    std::array<PyObject*, 2> values{};
    if (!tools::parse_args(from_json_signature, args, static_cast<size_t>(nargs), kwnames, values.data())) {
      return nullptr;
    }
    PyObject* data = values[0];
    if (!PyBytes_Check(data) && !PyByteArray_Check(data) && !PyUnicode_Check(data)) {
      return tools::raise(PyExc_TypeError, "from_json() expects bytes, bytearray or str");
    }
    bool allow_nan = false;
    if (!read_flag(values[1], "allow_nan", false, allow_nan)) return nullptr;
    return decode(data, allow_nan).release();
  });
}

PyObject* json_fallback_type() {
  static tools::OnceObject cell;
  return cell.get([] {
    return PyErr_NewExceptionWithDoc(
        "_brisal_core.JsonFallback",
        "The native encoder cannot reproduce json.dumps() for this input; use the Python encoder.", nullptr, nullptr);
  });
}

}  // namespace json
