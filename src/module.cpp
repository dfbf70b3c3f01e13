// The _brisal_core module: its definition, the initialisation step and the module functions.
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "config/config.hpp"
#include "json/api.hpp"
#include "models/build.hpp"
#include "models/columns.hpp"
#include "models/init.hpp"
#include "models/loader.hpp"
#include "models/prefetch.hpp"
#include "models/rows.hpp"
#include "repr/link.hpp"
#include "serializer/compiled.hpp"
#include "tools/class_guard.hpp"
#include "tools/compat.hpp"
#include "tools/dispatch.hpp"
#include "tools/errors.hpp"
#include "tools/ref.hpp"
#include "urls/reverse.hpp"

namespace {

using tools::Ref;

// Turns a function pointer of any signature into a PyCFunction by going through the generic
// function pointer type void(*)(); the flags in each method table entry tell the interpreter which
// signature it really has.
template <class F>
PyCFunction as_cfunction(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Each entry's flags must match the real signature of its function. Each docstring starts with
// "name(...)\n--\n\n", from which CPython takes the __text_signature__. No terminating entry is
// needed: module_exec walks the array with a range-for, and module_def's m_methods stays nullptr.
PyMethodDef module_functions[] = {
    {"configure", as_cfunction(config::configure), METH_FASTCALL | METH_KEYWORDS,
     "configure(*, empty, skip_field, object_does_not_exist, pk_only_object, manager_class, dict_factory, "
     "resolve_callable, run_field, finish_field, message_text=None)\n--\n\n"},
    {"is_configured", config::is_configured, METH_NOARGS, "is_configured()\n--\n\n"},
    {"to_json", as_cfunction(json::to_json), METH_FASTCALL | METH_KEYWORDS,
     "to_json(obj, *, ensure_ascii=True, compact=True, allow_nan=False, default=None)\n--\n\n"
     "`json.dumps(obj, cls=rest_framework.utils.encoders.JSONEncoder, ...)` followed by DRF's\n"
     "`\u2028` / `\u2029` escaping, encoded as UTF-8. `default` is called for objects the encoder\n"
     "does not know natively (like `JSONEncoder.default`)."},
    {"from_json", as_cfunction(json::from_json), METH_FASTCALL | METH_KEYWORDS,
     "from_json(data, *, allow_nan=False)\n--\n\n"
     "`json.loads(data)` (of the UTF-8 text of bytes). Invalid input raises `ValueError`: the `json`\n"
     "module's own `JSONDecodeError` where `json` reports the same error, else the decoder's own\n"
     "message (callers that need the `json` module's message then re-parse with it)."},
    {"build_instance", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(models::build_instance)),
     METH_FASTCALL,
     "build_instance(cls, state_class, fields, values, db, fetch_mode, deferred)\n--\n\n"
     "The instance `cls.from_db(db, field_names, values)` makes, for a model class whose construction is\n"
     "Django's own and that no pre_init or post_init receiver listens to (the caller checks both)."},
    {"column_rows", as_cfunction(models::column_rows), METH_FASTCALL,
     "column_rows(rows, plan, row_class)\n--\n\n"
     "For each of a query's `rows`, an object of `row_class` whose __dict__ holds the columns the `plan`\n"
     "(start, names, pk_at, alias_pk, related) names, `pk` where alias_pk, and each related plan's object\n"
     "(None where its key column is None)."},
    {"fill_prefetched", as_cfunction(models::fill_prefetched), METH_FASTCALL,
     "fill_prefetched(instances, lists, start, plan, fallback, end=None)\n--\n\n"
     "The prefetch loop from `start` on (up to `end`): each instance's query set made from the template `plan`\n"
     "(qs_class, items, pk_attname, cache_name, filter_names, field, field_name, query_maker, state_class,\n"
     "db) and stored in its `_prefetched_objects_cache`; `fallback(obj, vals)` for an instance the template\n"
     "does not fit."},
};

// Appends `name` to the module's __all__ (creating the list on first use), then sets the attribute.
// Steals `value`.
[[nodiscard]] bool add(PyObject* module, const char* name, Ref value) {
  // An empty Ref means the caller's constructor failed, and its exception is already set.
  if (!value) return false;
  PyObject* dict = PyModule_GetDict(module);
  PyObject* all = nullptr;
  // dict_get_item_ref gives -1 on error, 0 when __all__ is absent, or 1 with a new reference
  // stored in `all`.
  int found = compat::dict_get_item_ref(dict, tools::Ref::steal(PyUnicode_FromString("__all__")).get(), &all);
  // Owning the reference at once releases it on every return below.
  Ref all_ref = Ref::steal(all);
  if (found < 0) return false;
  // On the first call __all__ is absent, so a new list is created and stored in the module dict
  // before the name is appended.
  if (found == 0) {
    all_ref = Ref::steal(PyList_New(0));
    if (!all_ref || PyDict_SetItemString(dict, "__all__", all_ref.get()) < 0) return false;
  } else if (!PyList_Check(all_ref.get())) {
    // A module whose __all__ is already something other than a list gets a TypeError and no
    // attribute.
    return tools::type_error(all_ref.get(), "list", "__all__");
  }
  Ref key = Ref::steal(PyUnicode_FromString(name));
  if (!key || PyList_Append(all_ref.get(), key.get()) < 0) return false;
  return PyObject_SetAttr(module, key.get(), value.get()) == 0;
}

// The id of the interpreter that first ran the initialisation step, or -1 before that. The types, the
// configuration and the caches are process-wide and hold that interpreter's objects, so the module is
// initialised in that interpreter only (again after a re-import there), never in another.
std::atomic<int64_t> owner_interpreter{-1};

// Makes the current interpreter the owner when there is none yet; false with ImportError set when
// another interpreter owns the module.
[[nodiscard]] bool claim_interpreter(PyObject* module) {
  // PyInterpreterState_GetID returns -1 with an exception set on failure.
  const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (current < 0) return false;
  int64_t owner = -1;
  // When the stored id is still -1 the exchange stores `current`; otherwise it loads the stored id
  // into `owner`. Example: the first import in interpreter 0 stores 0, and a re-import there
  // passes because owner == current. Interpreter 3 then reads owner 0 and is refused.
  if (owner_interpreter.compare_exchange_strong(owner, current, std::memory_order_acq_rel) || owner == current) {
    return true;
  }
  // The module's own name for the message; PyModule_GetNameObject returns a new reference.
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return false;
  // "%%" gives a literal percent sign in the message.
  return tools::raise_format(
      PyExc_ImportError,
      "%U is in use by interpreter %lld of this process and cannot be imported in interpreter %lld: "
      "its configuration and types are kept once per process. Run the application in the main "
      "interpreter (under mod_wsgi: WSGIApplicationGroup %%{GLOBAL}) or in a process of its own.",
      name.get(), static_cast<long long>(owner), static_cast<long long>(current));
}

// The Py_mod_exec step: returns 0 on success, or -1 with an exception set.
int module_exec(PyObject* module) {
  return tools::guard_int([&]() -> int {
    if (!PyModule_Check(module)) {
      tools::type_error(module, "module");
      return -1;
    }
    // The claim comes first, so an interpreter that is refused gets none of the shared types as
    // attributes.
    if (!claim_interpreter(module)) return -1;
    // The chain stops at the first failed add. The type objects go through Ref::borrow because add
    // steals the Ref it is given.
    if (!add(module, "__version__", Ref::steal(PyUnicode_FromString(BRISAL_VERSION))) ||
        !add(module, "STATUS_OK", Ref::steal(PyLong_FromLong(0))) ||
        !add(module, "STATUS_SKIP", Ref::steal(PyLong_FromLong(1))) ||
        !add(module, "STATUS_ERROR", Ref::steal(PyLong_FromLong(2))) ||
        !add(module, "CompiledSerializer", Ref::borrow(reinterpret_cast<PyObject*>(serializer::compiled_type()))) ||
        !add(module, "JsonFallback", Ref::borrow(json::json_fallback_type())) ||
        !add(module, "LinkPlan", Ref::borrow(reinterpret_cast<PyObject*>(repr::link_plan_type()))) ||
        !add(module, "ModelLoader", Ref::borrow(reinterpret_cast<PyObject*>(models::model_loader_type()))) ||
        !add(module, "ModelInit", Ref::borrow(reinterpret_cast<PyObject*>(models::model_init_type()))) ||
        !add(module, "ConvertedRows", Ref::borrow(reinterpret_cast<PyObject*>(models::converted_rows_type()))) ||
        !add(module, "ClassGuard", Ref::borrow(reinterpret_cast<PyObject*>(tools::class_guard_type()))) ||
        !add(module, "ReverseCore", Ref::borrow(reinterpret_cast<PyObject*>(urls::reverse_core_type()))) ||
        !add(module, "Dispatch", Ref::borrow(reinterpret_cast<PyObject*>(tools::dispatch_type())))) {
      // Names appended to __all__ before the failure stay in it, since the module is not used
      // after a failed exec.
      return -1;
    }
    // A new reference, owned on the next line so it is released on every path.
    PyObject* module_name = PyModule_GetNameObject(module);
    Ref name_ref = Ref::steal(module_name);
    if (!name_ref) return -1;
    // Each function gets the module as its self and name_ref as its __module__. PyCMethod_New
    // keeps a pointer to the PyMethodDef, so the table must outlive the functions, which the
    // file-scope array does.
    for (PyMethodDef& def : module_functions) {
      if (!add(module, def.ml_name, Ref::steal(PyCMethod_New(&def, module, name_ref.get(), nullptr)))) return -1;
    }
    return 0;
  });
}

// clang-format off
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    COMPAT_SLOT_GIL_NOT_USED
    {0, nullptr},
};

// Multi-phase initialisation: m_size 0 keeps no per-module state. The slots run module_exec, and
// m_methods is nullptr because the functions are added there.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_brisal_core",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};
// clang-format on

}  // namespace

// PyModuleDef_Init only returns the initialised definition. The import machinery then creates the
// module object and runs the Py_mod_exec slot.
PyMODINIT_FUNC PyInit__brisal_core() { return PyModuleDef_Init(&module_def); }
