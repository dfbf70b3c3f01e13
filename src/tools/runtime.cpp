// Making the interned names and importing the standard library objects of tools/runtime.hpp.
#include "tools/runtime.hpp"

#include <iterator>

#include "tools/compat.hpp"
#include "tools/errors.hpp"
#include "tools/ref.hpp"

namespace tools {
namespace runtime_detail {

OnceValue<Names> names_cell;
OnceValue<Stdlib> stdlib_cell;

namespace {

// `module.name`, importing the module (a new reference, or empty with the exception set).
Ref import_attr(const char* module, const char* name) {
  Ref imported = Ref::steal(PyImport_ImportModule(module));
  if (!imported) return Ref();
  return Ref::steal(PyObject_GetAttrString(imported.get(), name));
}

// The unbound method `name` of `type` (a new reference) when calling it is provably what
// `instance.name(...)` does for every exact instance of the type: the type cannot be changed, its
// instances have no attribute dict and look attributes up the generic way, and the attribute is a plain
// method descriptor. Otherwise None. Never fails (a failed look-up also gives None).
Ref fixed_method(PyObject* type, PyObject* name) {
  if (!type || !PyType_Check(type)) return Ref::borrow(Py_None);
  auto* t = reinterpret_cast<PyTypeObject*>(type);
  Ref method = Ref::steal(PyObject_GetAttr(type, name));
  if (!method) {
    PyErr_Clear();
    return Ref::borrow(Py_None);
  }
  if (!(t->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) || t->tp_dictoffset != 0 || t->tp_getattro != PyObject_GenericGetAttr ||
      !Py_IS_TYPE(method.get(), &PyMethodDescr_Type)) {
    return Ref::borrow(Py_None);
  }
  return method;
}

// The member of a writable object slot named `name` of `type`, or nullptr (no exception left set).
// The member table lives in the class, which is held for the process.
PyMemberDef* object_slot(PyObject* type, PyObject* name) {
  Ref descr = Ref::steal(PyObject_GetAttr(type, name));
  if (!descr) {
    PyErr_Clear();
    return nullptr;
  }
  if (!Py_IS_TYPE(descr.get(), &PyMemberDescr_Type)) return nullptr;
  PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descr.get())->d_member;
  if (member->type != compat::member_object_ex || (member->flags & compat::member_readonly)) return nullptr;
  return member;
}

UuidLayout read_uuid_layout(PyObject* type, const Names& names) {
  UuidLayout layout;
  auto* t = reinterpret_cast<PyTypeObject*>(type);
  layout.int_slot = object_slot(type, names.int_attr);
  layout.is_safe_slot = object_slot(type, names.is_safe);
  if (layout.int_slot && layout.is_safe_slot && t->tp_new == PyBaseObject_Type.tp_new && t->tp_alloc &&
      !(t->tp_flags & Py_TPFLAGS_IS_ABSTRACT) && compat::type_assign_version_tag(t)) {
    layout.version = compat::type_version_tag(t);
  }
  return layout;
}

}  // namespace

bool fill_names(Names& out) {
  struct Entry {
    PyObject* Names::* member;
    const char* text;
  };
  static constexpr Entry entries[] = {
#define BRISAL_NAME_ENTRY(member, text) {&Names::member, text},
      BRISAL_INTERNED_NAMES(BRISAL_NAME_ENTRY)
#undef BRISAL_NAME_ENTRY
  };
  Ref made[std::size(entries)];
  for (size_t i = 0; i < std::size(entries); ++i) {
    made[i] = Ref::steal(PyUnicode_InternFromString(entries[i].text));
    if (!made[i]) return false;
  }
  for (size_t i = 0; i < std::size(entries); ++i) out.*(entries[i].member) = made[i].get();
  Ref code_kwnames = Ref::steal(PyTuple_Pack(1, out.code));
  Ref context_kwnames = Ref::steal(PyTuple_Pack(1, out.context));
  if (!code_kwnames || !context_kwnames) return false;
  for (Ref& name : made) (void)name.release();
  out.code_kwnames = code_kwnames.release();
  out.context_kwnames = context_kwnames.release();
  return true;
}

bool fill_stdlib(Stdlib& out) {
  const Names* known = names();
  if (!known) return false;
  auto* api = static_cast<const PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
  if (!api) return false;
  Ref decimal_type = import_attr("decimal", "Decimal");
  Ref decimal_getcontext = decimal_type ? import_attr("decimal", "getcontext") : Ref();
  Ref uuid_type = decimal_getcontext ? import_attr("uuid", "UUID") : Ref();
  if (!uuid_type) return false;
  if (!PyType_Check(uuid_type.get())) return type_error(uuid_type.get(), "type");
  Ref safe = import_attr("uuid", "SafeUUID");
  Ref unknown = Ref::steal(safe ? PyObject_GetAttrString(safe.get(), "unknown") : nullptr);
  Ref mapping_class = unknown ? import_attr("collections.abc", "Mapping") : Ref();
  Ref json_decode_error = mapping_class ? import_attr("json.decoder", "JSONDecodeError") : Ref();
  if (!json_decode_error) return false;
  // zoneinfo is optional: without it no zone is a ZoneInfo.
  Ref zoneinfo_type = import_attr("zoneinfo", "ZoneInfo");
  if (!zoneinfo_type) PyErr_Clear();
  Ref timezone_utcoffset = fixed_method(reinterpret_cast<PyObject*>(Py_TYPE(api->TimeZone_UTC)), known->utcoffset);
  Ref zoneinfo_fromutc = fixed_method(zoneinfo_type.get(), known->fromutc);

  out.datetime_api = api;  // the table lives as long as the datetime module, which is never unloaded
  out.decimal_type = decimal_type.release();
  out.decimal_getcontext = decimal_getcontext.release();
  out.uuid_layout = read_uuid_layout(uuid_type.get(), *known);
  out.uuid_type = uuid_type.release();
  out.uuid_safe_unknown = unknown.release();
  out.mapping_class = mapping_class.release();
  out.json_decode_error = json_decode_error.release();
  out.zoneinfo_type = zoneinfo_type.release();
  out.timezone_utcoffset = timezone_utcoffset.release();
  out.zoneinfo_fromutc = zoneinfo_fromutc.release();
  return true;
}

}  // namespace runtime_detail

Py_ssize_t decimal_context_precision() {
  const Stdlib* lib = stdlib();
  const Names* known = lib ? names() : nullptr;
  if (!known) return -1;
  Ref context = Ref::steal(PyObject_CallNoArgs(lib->decimal_getcontext));
  Ref prec = Ref::steal(context ? PyObject_GetAttr(context.get(), known->prec) : nullptr);
  if (!prec) return -1;
  return PyLong_AsSsize_t(prec.get());
}

}  // namespace tools
