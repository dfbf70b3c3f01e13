// The CompiledSerializer class: compilation of field schemas, deallocation, repr(), describe() and the
// entry points of the field loops.
#include "serializer/compiled.hpp"

#include <array>
#include <new>

#include "config/config.hpp"
#include "nested/loops.hpp"
#include "serializer/represent.hpp"
#include "serializer/validation.hpp"
#include "tools/args.hpp"
#include "tools/errors.hpp"
#include "tools/iterate.hpp"
#include "tools/once.hpp"
#include "tools/schema.hpp"

namespace serializer {
namespace {

// The field name of a schema: "name" as a new interned exact str.
Ref field_name(PyObject* schema) {
  // Both compile_read and compile_write start with this, so a field without a usable name fails
  // before any other key is read.
  Ref value = tools::req_item(schema, "name");
  if (!value) return Ref();
  return tools::intern_str(value.get());
}

// A read field needs "name", "field", the get-plan keys read by getattr::parse_get, and a "repr"
// dict, checked in that order. The first failure returns false with its exception set and leaves
// `out` partly filled; compile_all then drops it.
bool compile_read(PyObject* schema, ReadField& out) {
  if (!PyDict_Check(schema)) return tools::type_error(schema, "dict");
  out.name = field_name(schema);
  if (!out.name) return false;
  out.field = tools::req_item(schema, "field");
  if (!out.field) return false;
  if (!getattr::parse_get(schema, out.get)) return false;
  Ref repr_schema = tools::req_dict(schema, "repr");
  return repr_schema && repr::Repr::parse(repr_schema.get(), out.repr);
}

// A write field needs "name", "field", "source_attrs" (a list) and a "val" dict.
// "validate_method", "allow_null", "python_validators" and "error_messages" are optional.
bool compile_write(PyObject* schema, WriteField& out) {
  if (!PyDict_Check(schema)) return tools::type_error(schema, "dict");
  out.name = field_name(schema);
  if (!out.name) return false;
  out.field = tools::req_item(schema, "field");
  if (!out.field) return false;
  {
    // The block releases the source_attrs list as soon as str_list has read it into
    // out.source_attrs.
    Ref source_attrs = tools::req_item(schema, "source_attrs");
    if (!source_attrs || !tools::str_list(source_attrs.get(), out.source_attrs)) return false;
  }
  Ref validate_method;
  // When the key is absent, the Ref stays empty; only a failing lookup is an error.
  if (tools::opt_item(schema, "validate_method", validate_method) == tools::Lookup::Error) return false;
  out.validate_method = std::move(validate_method);
  if (!tools::opt_bool(schema, "allow_null", false, out.allow_null) ||
      !tools::opt_bool(schema, "python_validators", false, out.python_validators)) {
    return false;
  }
  Ref error_messages;
  if (tools::opt_item(schema, "error_messages", error_messages) == tools::Lookup::Error) return false;
  // "error_detail" and "required" are read only alongside "error_messages". Without it, a missing
  // "error_detail" is no error, and `required` keeps its default.
  if (error_messages) {
    if (!PyDict_Check(error_messages.get())) return tools::type_error(error_messages.get(), "dict");
    out.error_detail = tools::req_item(schema, "error_detail");
    if (!out.error_detail) return false;
    if (!PyCallable_Check(out.error_detail.get())) return tools::type_error(out.error_detail.get(), "callable");
    out.error_messages = std::move(error_messages);
    if (!tools::opt_bool(schema, "required", false, out.required)) return false;
  }
  Ref val_schema = tools::req_dict(schema, "val");
  return val_schema && validate::Val::parse(val_schema.get(), out.val);
}

// Compiles every element of `list` with `compile_one`, in list order.
template <class Field, class Compile>
bool compile_all(PyObject* list, std::vector<Field>& out, Compile compile_one) {
  // Stops at the first schema that fails and returns false. Fields compiled before it stay in
  // `out`, but compiled_new drops the whole vector.
  return tools::for_each_list_item(list, [&](PyObject* schema) {
    Field field;
    if (!compile_one(schema, field)) return false;
    // The first push reserves room for four fields, which spares small serializers their first few
    // reallocations.
    if (out.empty()) out.reserve(4);
    out.push_back(std::move(field));
    return true;
  });
}

constexpr std::array<tools::Param, 2> new_params{{{"read_fields", true}, {"write_fields", true}}};
constexpr tools::Signature new_signature{"CompiledSerializer.__new__()", new_params, 2};

// Both field lists are compiled and the output template made before the object is allocated, so
// any failure returns with nothing allocated to tear down. The C++ members are then built by
// placement new in the raw memory from tp_alloc; only destroy() runs their destructors.
PyObject* compiled_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return tools::guard([&]() -> PyObject* {
    std::array<PyObject*, 2> values{};
    if (!tools::parse_tuple_args(new_signature, args, kwargs, values.data())) return nullptr;
    if (!PyList_Check(values[0])) return tools::type_error(values[0], "list", "read_fields");
    if (!PyList_Check(values[1])) return tools::type_error(values[1], "list", "write_fields");
    std::vector<ReadField> read_fields;
    std::vector<WriteField> write_fields;
    if (!compile_all(values[0], read_fields, compile_read)) return nullptr;
    if (!compile_all(values[1], write_fields, compile_write)) return nullptr;
    Ref output_template;
    if (!make_output_template(read_fields, output_template)) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto* compiled = reinterpret_cast<CompiledSerializer*>(self);
    new (&compiled->read_fields) std::vector<ReadField>(std::move(read_fields));
    new (&compiled->write_fields) std::vector<WriteField>(std::move(write_fields));
    new (&compiled->output_template) Ref(std::move(output_template));
    return self;
  });
}

void destroy(PyObject* self) {
  auto* compiled = reinterpret_cast<CompiledSerializer*>(self);
  // The type is read before tp_free, because `self` is gone afterwards. The instance's reference
  // to its heap type is dropped last.
  PyTypeObject* type = Py_TYPE(self);
  // The members were built by placement new in compiled_new, so they need explicit destructor
  // calls before the memory is freed.
  compiled->read_fields.~vector();
  compiled->write_fields.~vector();
  compiled->output_template.~Ref();
  type->tp_free(self);
  Py_DECREF(type);
}

// Releasing a serializer releases the serializers nested in its plans, and so on down: a deep chain
// would recurse once per level and could exhaust the C stack. Below a fixed depth the objects are
// parked and destroyed one after another by the outermost call instead.
constexpr int kMaxDeallocDepth = 64;
// Kept per thread, because each thread that drops a serializer runs its own chain of
// deallocations.
thread_local int dealloc_depth = 0;
thread_local std::vector<PyObject*>* parked = nullptr;

// Take a chain of 100 nested serializers. The outermost call raises the depth to 1, and each
// nested release goes one deeper. Levels 1 to 64 are destroyed recursively; the call that finds
// depth 64 parks the 65th and returns. Back at depth 1, the loop destroys the parked object, whose
// own chain recurses again within the same limit and parks the rest, until none are left.
void compiled_dealloc(PyObject* self) {
  if (dealloc_depth >= kMaxDeallocDepth) {
    try {
      // The park list is made on first need. If making or growing it throws bad_alloc, the object
      // is destroyed right here after all.
      if (!parked) parked = new std::vector<PyObject*>();
      parked->push_back(self);
      return;
    } catch (const std::bad_alloc&) {
      // No room to park it: destroy it here, deeper on the stack.
    }
  }
  ++dealloc_depth;
  destroy(self);
  if (dealloc_depth == 1) {
    // Re-checked on every round, because destroying a parked object can park more.
    while (parked && !parked->empty()) {
      PyObject* next = parked->back();
      parked->pop_back();
      destroy(next);
    }
    // Freed once empty, so a thread with no deallocation in progress keeps no list.
    delete parked;
    parked = nullptr;
  }
  --dealloc_depth;
}

PyObject* compiled_repr(PyObject* self) {
  const CompiledSerializer& compiled = as_compiled(self);
  // Shows only the two field counts, e.g. CompiledSerializer(read_fields=3, write_fields=0).
  return PyUnicode_FromFormat("CompiledSerializer(read_fields=%zu, write_fields=%zu)", compiled.read_fields.size(),
                              compiled.write_fields.size());
}

Ref new_str(const std::string& text) {
  return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// Builds {'read': {name: (get kind, repr kind)}, 'write': {name: (val kind, python_validators)}}
// from the compiled plans. Two fields with the same name leave only the later one in their dict.
// Any failed allocation returns nullptr with the exception set, and the Refs release whatever was
// made so far.
PyObject* describe(PyObject* self, PyObject*) {
  return tools::guard([&]() -> PyObject* {
    const CompiledSerializer& compiled = as_compiled(self);
    Ref read = Ref::steal(PyDict_New());
    if (!read) return nullptr;
    for (const ReadField& field : compiled.read_fields) {
      Ref get = Ref::steal(PyUnicode_FromString(getattr::kind_name(field.get.kind)));
      Ref kind = new_str(field.repr.kind_name());
      if (!get || !kind) return nullptr;
      Ref pair = Ref::steal(PyTuple_Pack(2, get.get(), kind.get()));
      if (!pair || PyDict_SetItem(read.get(), field.name.get(), pair.get()) < 0) return nullptr;
    }
    Ref write = Ref::steal(PyDict_New());
    if (!write) return nullptr;
    for (const WriteField& field : compiled.write_fields) {
      Ref kind = new_str(field.val.kind_name());
      if (!kind) return nullptr;
      Ref pair = Ref::steal(PyTuple_Pack(2, kind.get(), field.python_validators ? Py_True : Py_False));
      if (!pair || PyDict_SetItem(write.get(), field.name.get(), pair.get()) < 0) return nullptr;
    }
    Ref result = Ref::steal(PyDict_New());
    if (!result || PyDict_SetItemString(result.get(), "read", read.get()) < 0 ||
        PyDict_SetItemString(result.get(), "write", write.get()) < 0) {
      return nullptr;
    }
    return result.release();
  });
}

constexpr std::array<tools::Param, 3> to_representation_params{
    {{"instance", true}, {"current_tz", false}, {"serializer", false}}};
constexpr tools::Signature to_representation_signature{"CompiledSerializer.to_representation()",
                                                       to_representation_params, 2};
constexpr std::array<tools::Param, 3> to_representation_many_params{
    {{"iterable", true}, {"current_tz", false}, {"serializer", false}}};
constexpr tools::Signature to_representation_many_signature{"CompiledSerializer.to_representation_many()",
                                                            to_representation_many_params, 2};
constexpr std::array<tools::Param, 2> to_internal_value_params{{{"data", true}, {"current_tz", false}}};
constexpr tools::Signature to_internal_value_signature{"CompiledSerializer.to_internal_value()",
                                                       to_internal_value_params, 2};

// `current_tz` and `serializer` as the loops take them: nullptr for absent and for None.
PyObject* optional_arg(PyObject* value) { return value == Py_None ? nullptr : value; }

// The prologue of the loop entry points, written once, under the entry-point guard: the arguments
// parsed against `signature` into N slots, the first one checked by `check_first` when given (it sets
// the exception and returns false), and the installed configuration; then `body(config, values)`.
template <size_t N, class Body>
PyObject* loop_entry(const tools::Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     bool (*check_first)(PyObject*), Body&& body) {
  // Arguments are parsed and checked before the configuration is fetched. A null configuration
  // ends the call with nullptr.
  return tools::guard([&]() -> PyObject* {
    std::array<PyObject*, N> values{};
    if (!tools::parse_args(signature, args, static_cast<size_t>(nargs), kwnames, values.data())) return nullptr;
    if (check_first && !check_first(values[0])) return nullptr;
    const config::Config* config = config::get();
    if (!config) return nullptr;
    return body(*config, values);
  });
}

// The read context of a representation call: (instance or iterable, current_tz, serializer).
ReadContext read_context(const config::Config& config, const std::array<PyObject*, 3>& values) {
  // current_tz and serializer pass through optional_arg, so None and an omitted argument both
  // reach the loops as nullptr.
  ReadContext context{config, optional_arg(values[1])};
  context.served = optional_arg(values[2]);
  return context;
}

// Relies on type_error giving a false value, so the expression is false exactly when `data` is not
// a dict, with the TypeError set.
bool data_is_dict(PyObject* data) { return PyDict_Check(data) || tools::type_error(data, "dict", "data"); }

PyObject* to_representation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return loop_entry<3>(to_representation_signature, args, nargs, kwnames, nullptr,
                       [&](const config::Config& config, const std::array<PyObject*, 3>& values) {
                         return repr_one(as_compiled(self), read_context(config, values), values[0]).release();
                       });
}

PyObject* to_representation_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return loop_entry<3>(to_representation_many_signature, args, nargs, kwnames, nullptr,
                       [&](const config::Config& config, const std::array<PyObject*, 3>& values) {
                         return repr_many(as_compiled(self), read_context(config, values), values[0]).release();
                       });
}

PyObject* to_internal_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return loop_entry<2>(to_internal_value_signature, args, nargs, kwnames, data_is_dict,
                       [&](const config::Config&, const std::array<PyObject*, 2>& values) -> PyObject* {
                         Ref validated;
                         Ref errors;
                         // A false return means the call itself failed. Field errors come back in
                         // `errors` instead, which stays empty when every field validated.
                         if (!validate_dict(as_compiled(self), values[0], optional_arg(values[1]), validated, errors)) {
                           return nullptr;
                         }
                         // PyTuple_Pack takes its own references, and the Refs release theirs
                         // afterwards. An empty `errors` becomes None.
                         return PyTuple_Pack(2, validated.get(), errors ? errors.get() : Py_None);
                       });
}

// The fastcall functions are cast through void(*)() to become PyCFunction. METH_FASTCALL |
// METH_KEYWORDS tells the interpreter their real signature.
PyMethodDef compiled_methods[] = {
    {"to_representation", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(to_representation)),
     METH_FASTCALL | METH_KEYWORDS,
     "to_representation($self, instance, current_tz=None, *, serializer=None)\n--\n\n"
     "`Serializer.to_representation(instance)`; `serializer` is the serializer instance served, whose\n"
     "methods the \"method_of\" plans call."},
    {"to_representation_many", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(to_representation_many)),
     METH_FASTCALL | METH_KEYWORDS,
     "to_representation_many($self, iterable, current_tz=None, *, serializer=None)\n--\n\n"
     "`[Serializer.to_representation(item) for item in iterable]`; `serializer` as for `to_representation`."},
    {"to_internal_value", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(to_internal_value)),
     METH_FASTCALL | METH_KEYWORDS,
     "to_internal_value($self, data, current_tz=None)\n--\n\n"
     "The field loop of `Serializer.to_internal_value(data)` for a plain `dict`.\n"
     "Returns `(validated, errors)`; `errors` is `None` when everything validated."},
    {"describe", describe, METH_NOARGS,
     "describe($self)\n--\n\n"
     "Which strategy each field got: `{'read': {name: (get, repr)}, 'write': {name: (val, python_validators)}}`."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char compiled_doc[] =
    "CompiledSerializer(read_fields, write_fields)\n--\n\n"
    "A DRF serializer instance compiled to native code.\n\n"
    "It holds the live field objects of one serializer instance (fields know their `parent`,\n"
    "`context` and `root`), so it must be built per serializer instance, not per class.";

PyType_Slot compiled_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(compiled_new)},   {Py_tp_dealloc, reinterpret_cast<void*>(compiled_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(compiled_repr)}, {Py_tp_methods, compiled_methods},
    {Py_tp_doc, const_cast<char*>(compiled_doc)},         {0, nullptr},
};

// The instance size covers the C++ members. With only Py_TPFLAGS_DEFAULT, the type cannot be
// subclassed, which matches is_compiled's exact-type test.
PyType_Spec compiled_spec = {
    "brisal_core._brisal_core.CompiledSerializer",
    static_cast<int>(sizeof(CompiledSerializer)),
    0,
    Py_TPFLAGS_DEFAULT,
    compiled_slots,
};

// Holds the type once it is made; compiled_type() fills it and is_compiled() reads it.
tools::OnceObject type_cell;

}  // namespace

PyTypeObject* compiled_type() {
  return reinterpret_cast<PyTypeObject*>(type_cell.get([] { return PyType_FromSpec(&compiled_spec); }));
}

// Reads the cell without making the type; while the cell is empty, the answer is false.
bool is_compiled(PyObject* obj) noexcept {
  PyObject* type = type_cell.peek();
  return type && Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace serializer

namespace nested {

// Repr::parse uses this to accept only CompiledSerializer objects under "serializer".
bool is_serializer(PyObject* obj) noexcept { return serializer::is_compiled(obj); }

}  // namespace nested
