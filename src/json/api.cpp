// to_json() and from_json(), the module functions of the JSON subsystem.
#include "json/api.hpp"

#include <array>

#include "tools/args.hpp"
#include "tools/errors.hpp"

namespace json {
namespace {

constexpr std::array<tools::Param, 5> to_json_params{{
    {"obj", true},
    {"ensure_ascii", false},
    {"compact", false},
    {"allow_nan", false},
    {"default", false},
}};
constexpr tools::Signature to_json_signature{"to_json()", to_json_params, 1};

constexpr std::array<tools::Param, 2> from_json_params{{{"data", true}, {"allow_nan", false}}};
constexpr tools::Signature from_json_signature{"from_json()", from_json_params, 1};

}  // namespace

PyObject* to_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return tools::guard([&]() -> PyObject* {
    std::array<PyObject*, 5> values{};
    if (!tools::parse_args(to_json_signature, args, static_cast<size_t>(nargs), kwnames, values.data())) {
      return nullptr;
    }
    PyErr_SetString(PyExc_NotImplementedError, "brisal_core: the native JSON encoder is not built yet");
    return nullptr;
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
      return tools::fail(PyExc_TypeError, "from_json() expects bytes, bytearray or str").release();
    }
    PyErr_SetString(PyExc_NotImplementedError, "brisal_core: the native JSON decoder is not built yet");
    return nullptr;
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
