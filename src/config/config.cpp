// configure() and is_configured(): the once-only installation of the host configuration.
#include "config/config.hpp"

#include <array>

#include "tools/args.hpp"
#include "tools/errors.hpp"
#include "tools/once.hpp"

namespace config {
namespace {

// cell_state guards cell_value. configure() writes the record only between a successful claim()
// and publish(), and readers touch cell_value only once ready() is true.
tools::OnceState cell_state;
Config cell_value{};

// Each entry's index is the slot parse_args fills in `values`, and configure() relies on it. Slots
// 1 to 4 must be types, slot 9 is message_text, and the order must match Config's members for the
// initializer below.
constexpr std::array<tools::Param, 10> configure_params{{
    {"empty", true},
    {"skip_field", true},
    {"object_does_not_exist", true},
    {"pk_only_object", true},
    {"manager_class", true},
    {"dict_factory", true},
    {"resolve_callable", true},
    {"run_field", true},
    {"finish_field", true},
    {"message_text", false},
}};
constexpr tools::Signature configure_signature{"configure()", configure_params, 0};

}  // namespace

const Config* get() {
  if (cell_state.ready()) return &cell_value;
  return tools::raise(PyExc_RuntimeError, "brisal_core.configure() has not been called");
}

PyObject* configure(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return tools::guard([&]() -> PyObject* {
    std::array<PyObject*, 10> values{};
    if (!tools::parse_args(configure_signature, args, static_cast<size_t>(nargs), kwnames, values.data())) {
      return nullptr;
    }
    // Slots 1 to 4 are skip_field, object_does_not_exist, pk_only_object and manager_class.
    for (size_t i = 1; i <= 4; ++i) {
      if (!PyType_Check(values[i])) {
        (void)tools::type_error(values[i], "type", configure_params[i].name);
        return nullptr;
      }
    }
    // A None message_text is stored as nullptr, so later code tests only for null.
    if (values[9] == Py_None) values[9] = nullptr;
    if (values[9] && !PyCallable_Check(values[9])) {
      (void)tools::type_error(values[9], "callable", configure_params[9].name);
      return nullptr;
    }
    // Every argument check runs before claim(), so a rejected call returns before the cell is
    // claimed. Empty means this call owns the cell; any state other than Empty or Ready ends the
    // call with nullptr.
    switch (cell_state.claim()) {
      case tools::OnceState::Empty:
        break;
      case tools::OnceState::Ready:
        return tools::raise(PyExc_RuntimeError, "brisal_core is already configured");
      default:
        return nullptr;
    }
    // The values are borrowed from the call's arguments and Config keeps them for the life of the
    // process. Py_XINCREF allows for message_text being nullptr.
    for (PyObject* value : values) Py_XINCREF(value);
    // dict_factory_is_dict is an identity test, so a dict subclass still goes through the
    // dict_factory() call in new_mapping().
    cell_value = Config{values[0],
                        values[1],
                        values[2],
                        values[3],
                        values[4],
                        values[5],
                        values[6],
                        values[7],
                        values[8],
                        values[9],
                        values[5] == reinterpret_cast<PyObject*>(&PyDict_Type)};
    // publish() runs only after cell_value is fully assigned, so a reader that sees ready() also
    // sees the whole record.
    cell_state.publish();
    Py_RETURN_NONE;
  });
}

// Unlike get(), this never raises when configure() has not been called.
PyObject* is_configured(PyObject*, PyObject*) { return PyBool_FromLong(cell_state.ready()); }

}  // namespace config
