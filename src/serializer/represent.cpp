// The representation loops: each read field's value is read (natively or through the field), then stored
// as None or converted through the field's Repr plan, in read-field order.
#include "serializer/represent.hpp"

#include "getattr/read.hpp"
#include "nested/loops.hpp"
#include "tools/iterate.hpp"
#include "tools/runtime.hpp"

namespace serializer {
namespace {

// Replaces `value` with None when it is a PKOnlyObject whose pk is None (what DRF's loop shows as
// None). False with the exception set on failure.
[[nodiscard]] bool empty_pk_to_none(const config::Config& config, Ref& value) {
  int is = PyObject_IsInstance(value.get(), config.pk_only_object);
  if (is <= 0) return is == 0;
  const tools::Names* names = tools::names();
  if (!names) return false;
  Ref pk = Ref::steal(PyObject_GetAttr(value.get(), names->pk));
  if (!pk) return false;
  if (pk.get() == Py_None) value = Ref::borrow(Py_None);
  return true;
}

}  // namespace

bool make_output_template(const std::vector<ReadField>& fields, Ref& out) {
  out.reset();
  if (fields.empty()) return true;
  Ref made = Ref::steal(PyDict_New());
  if (!made) return false;
  for (const ReadField& field : fields) {
    int has = PyDict_Contains(made.get(), field.name.get());
    if (has < 0) return false;
    if (has == 1) return true;
    if (PyDict_SetItem(made.get(), field.name.get(), Py_None) < 0) return false;
  }
  out = std::move(made);
  return true;
}

Ref repr_one(const CompiledSerializer& serializer, const ReadContext& context, PyObject* instance) {
  const config::Config& config = context.config;
  const bool plain = config.dict_factory_is_dict;
  // With the template every key is already in place: a store replaces its value, a skipped field
  // removes its key, and the remaining keys keep read-field order.
  PyObject* layout = plain ? serializer.output_template.get() : nullptr;
  Ref out = layout ? Ref::steal(PyDict_Copy(layout)) : config::new_mapping(config);
  if (!out) return Ref();
  for (const ReadField& field : serializer.read_fields) {
    Ref value;
    switch (getattr::read_value(field.get, field.field.get(), instance, config, value)) {
      case tools::Lookup::Absent:
        if (layout && PyDict_DelItem(out.get(), field.name.get()) < 0) return Ref();
        continue;
      case tools::Lookup::Error:
        return Ref();
      case tools::Lookup::Present:
        break;
    }
    if (value.get() != Py_None && field.get.kind == getattr::GetKind::Python && !empty_pk_to_none(config, value)) {
      return Ref();
    }
    if (value.get() != Py_None) {
      if (!field.repr.keeps(value.get())) {
        value = field.repr.to_repr(context, field.field.get(), std::move(value));
        if (!value) return Ref();
      }
    } else if (layout) {
      continue;
    }
    int stored = plain ? PyDict_SetItem(out.get(), field.name.get(), value.get())
                       : PyObject_SetItem(out.get(), field.name.get(), value.get());
    if (stored < 0) return Ref();
  }
  return out;
}

Ref repr_many(const CompiledSerializer& serializer, const ReadContext& context, PyObject* iterable) {
  return tools::map_to_list(iterable, [&](Ref item) { return repr_one(serializer, context, item.get()); });
}

}  // namespace serializer

namespace nested {

tools::Ref represent(PyObject* serializer, const repr::ReadContext& context, PyObject* instance) {
  return serializer::repr_one(serializer::as_compiled(serializer), context, instance);
}

tools::Ref represent_many(PyObject* serializer, const repr::ReadContext& context, PyObject* iterable) {
  return serializer::repr_many(serializer::as_compiled(serializer), context, iterable);
}

}  // namespace nested
