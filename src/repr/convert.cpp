// Repr::to_repr: one value into its primitive output form. Every kind produces its result natively only
// for values of the exact type it expects and hands everything else to field.to_representation(value).
#include <cstdio>
#include <string_view>

#include "config/config.hpp"
#include "format/ascii.hpp"
#include "format/iso.hpp"
#include "format/uuid.hpp"
#include "nested/loops.hpp"
#include "repr/context.hpp"
#include "repr/plan.hpp"
#include "tools/compat.hpp"
#include "tools/errors.hpp"
#include "tools/iterate.hpp"
#include "tools/runtime.hpp"

namespace repr {
namespace {

// obj.<name>() with no arguments; may run arbitrary Python code.
Ref py_call_method(PyObject* obj, PyObject* tools::Names::* name) {
  const tools::Names* names = tools::names();
  return Ref::steal(names ? PyObject_CallMethodNoArgs(obj, names->*name) : nullptr);
}

// The Python fallback: field.to_representation(value).
Ref py_fallback(PyObject* field, const Ref& value) {
  const tools::Names* names = tools::names();
  return Ref::steal(names ? PyObject_CallMethodOneArg(field, names->to_representation, value.get()) : nullptr);
}

bool all_digits(std::string_view text) noexcept {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The digits of whole+fraction after its leading zeros, at least one: the coefficient's length once the
// value has exactly the field's decimal places.
size_t significant_digits(std::string_view whole, std::string_view fraction) noexcept {
  size_t leading = 0;
  while (leading < whole.size() && whole[leading] == '0') ++leading;
  size_t digits = whole.size() - leading + fraction.size();
  if (leading == whole.size()) {
    size_t zeros = 0;
    while (zeros < fraction.size() && fraction[zeros] == '0') ++zeros;
    digits = fraction.size() - zeros;
  }
  return digits == 0 ? 1 : digits;
}

Ref decimal_repr(const DecimalSpec& spec, PyObject* field, Ref value) {
  const tools::Stdlib* lib = tools::stdlib();
  if (!lib) return Ref();
  if (reinterpret_cast<PyObject*>(Py_TYPE(value.get())) != lib->decimal_type) return py_fallback(field, value);
  Ref text = Ref::steal(PyObject_Str(value.get()));
  if (!text) return Ref();
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (!utf8) return Ref();
  std::string_view body(utf8, static_cast<size_t>(size));
  if (!body.empty() && body.front() == '-') body.remove_prefix(1);
  size_t dot = body.find('.');
  std::string_view whole = body.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : body.substr(dot + 1);
  // Special values and exponent forms fail here; only plain fixed-point text is taken.
  if (whole.empty() || !all_digits(whole) || !all_digits(fraction)) return py_fallback(field, value);
  if (spec.decimal_places) {
    if (fraction.size() != *spec.decimal_places) return py_fallback(field, value);
    const size_t digits = significant_digits(whole, fraction);
    if (spec.max_digits) {
      if (digits > *spec.max_digits) return py_fallback(field, value);
    } else {
      // The field quantizes in the thread's decimal context, whose precision then bounds the digits.
      Py_ssize_t precision = tools::decimal_context_precision();
      if (precision < 0) {
        PyErr_Clear();
        return py_fallback(field, value);
      }
      if (digits > static_cast<size_t>(precision)) return py_fallback(field, value);
    }
  }
  return spec.coerce_to_string ? std::move(text) : std::move(value);
}

// Whether the target zone keeps one UTC offset at every instant, and that offset, remembered in the
// context for the rest of the call: Present for an exact datetime.timezone, and for an exact
// zoneinfo.ZoneInfo that says so by answering utcoffset(None) with a timedelta (a zone with transitions
// answers None; its fromutc() then adds that offset and its utcoffset() returns it for every datetime).
// Absent for any other zone, or another answer (an offset outside datetime's range, an error), which
// leaves the zone to the general path that asks it what astimezone() asks. Error only from a
// datetime.timezone's own utcoffset().
tools::Lookup target_offset(const PyDateTime_CAPI* api, const ReadContext& context, PyObject* zone, int64_t& out) {
  if (context.offset_zone == zone) {
    out = context.offset_zone_micros;
    return tools::Lookup::Present;
  }
  if (context.varying_zone == zone) return tools::Lookup::Absent;
  if (Py_TYPE(zone) == Py_TYPE(api->TimeZone_UTC)) {
    if (!format::timezone_offset(api, zone, out)) return tools::Lookup::Error;
  } else {
    const tools::Stdlib* lib = tools::stdlib();
    const tools::Names* names = lib ? tools::names() : nullptr;
    if (!names) return tools::Lookup::Error;
    PyObject* zoneinfo = lib->zoneinfo_type;
    if (!zoneinfo || reinterpret_cast<PyObject*>(Py_TYPE(zone)) != zoneinfo) return tools::Lookup::Absent;
    Ref offset = Ref::steal(PyObject_CallMethodOneArg(zone, names->utcoffset, Py_None));
    if (!offset || !PyObject_TypeCheck(offset.get(), api->DeltaType) ||
        !format::offset_in_range(format::delta_micros(offset.get()))) {
      PyErr_Clear();
      context.varying_zone = zone;
      return tools::Lookup::Absent;
    }
    out = format::delta_micros(offset.get());
  }
  context.offset_zone = zone;
  context.offset_zone_micros = out;
  return tools::Lookup::Present;
}

// The text of an aware value `v` whose tzinfo is exactly datetime.timezone, shown in `target`, made
// the way value.astimezone(target) and utcoffset() would make it: the same UTC wall time handed to
// target.fromutc() (skipped where the target keeps one offset, which fromutc() would add), and
// the result's own utcoffset(). Declined where the value or its UTC time is out of datetime's range, the
// target is not a tzinfo, or fromutc() fails or gives no plain datetime: the general path then makes
// the same calls and reports the outcome as it always does. Present with the text's `size`, Absent when
// declined, Error with an exception set.
tools::Lookup shown_from_fixed(const PyDateTime_CAPI* api, const ReadContext& context, PyObject* v, PyObject* tzinfo,
                               PyObject* target, char* text, size_t& size) {
  int64_t source = 0;
  if (!format::timezone_offset(api, tzinfo, source)) return tools::Lookup::Error;
  const format::DateTimeFields fields = format::datetime_fields(v);
  if (tzinfo == target) {
    size = format::datetime_text(fields, &source, text);
    return tools::Lookup::Present;
  }
  const int64_t utc = format::wall_micros(fields) - source;
  format::DateTimeFields utc_fields;
  if (!format::wall_fields(utc, utc_fields)) return tools::Lookup::Absent;
  int64_t target_micros = 0;
  switch (target_offset(api, context, target, target_micros)) {
    case tools::Lookup::Error:
      return tools::Lookup::Error;
    case tools::Lookup::Present: {
      format::DateTimeFields local;
      if (!format::wall_fields(utc + target_micros, local)) return tools::Lookup::Absent;
      size = format::datetime_text(local, &target_micros, text);
      return tools::Lookup::Present;
    }
    case tools::Lookup::Absent:
      break;
  }
  if (!PyObject_TypeCheck(target, api->TZInfoType)) return tools::Lookup::Absent;
  const tools::Stdlib* lib = tools::stdlib();
  const tools::Names* names = lib ? tools::names() : nullptr;
  if (!names) return tools::Lookup::Error;
  Ref at_utc = Ref::steal(api->DateTime_FromDateAndTime(utc_fields.year, utc_fields.month, utc_fields.day,
                                                        utc_fields.hour, utc_fields.minute, utc_fields.second,
                                                        utc_fields.microsecond, target, api->DateTimeType));
  if (!at_utc) return tools::Lookup::Error;
  Ref shown = Ref::steal(PyObject_CallMethodOneArg(target, names->fromutc, at_utc.get()));
  if (!shown) {
    PyErr_Clear();
    return tools::Lookup::Absent;
  }
  if (Py_TYPE(shown.get()) != api->DateTimeType) return tools::Lookup::Absent;
  // A zoneinfo zone's utcoffset() is asked directly; datetime.utcoffset() would ask it the same and
  // only add checks, which the range test below repeats (the general call then raises their error).
  PyObject* shown_zone = PyDateTime_DATE_GET_TZINFO(shown.get());
  PyObject* zoneinfo = Py_TYPE(shown_zone) != Py_TYPE(api->TimeZone_UTC) ? lib->zoneinfo_type : nullptr;
  if (zoneinfo && reinterpret_cast<PyObject*>(Py_TYPE(shown_zone)) == zoneinfo) {
    Ref offset = Ref::steal(PyObject_CallMethodOneArg(shown_zone, names->utcoffset, shown.get()));
    if (!offset) return tools::Lookup::Error;
    if (PyObject_TypeCheck(offset.get(), api->DeltaType)) {
      const int64_t micros = format::delta_micros(offset.get());
      if (format::offset_in_range(micros)) {
        size = format::datetime_text(format::datetime_fields(shown.get()), &micros, text);
        return tools::Lookup::Present;
      }
    }
  }
  Ref offset;
  switch (format::utcoffset(shown.get(), offset)) {
    case tools::Lookup::Error:
      return tools::Lookup::Error;
    case tools::Lookup::Absent:
      return tools::Lookup::Absent;
    case tools::Lookup::Present:
      break;
  }
  size = format::datetime_iso(shown.get(), offset.get(), text);
  return tools::Lookup::Present;
}

Ref datetime_repr(const DateTimeTz& tz, const ReadContext& context, PyObject* field, Ref value) {
  const PyDateTime_CAPI* api = tools::datetime_api();
  if (!api) return Ref();
  PyObject* v = value.get();
  if (Py_TYPE(v) != api->DateTimeType) return py_fallback(field, value);
  PyObject* target = nullptr;
  switch (tz.state) {
    case DateTimeTz::State::Fixed:
      target = tz.zone.get();
      break;
    case DateTimeTz::State::Current:
      target = context.current_tz;
      break;
    case DateTimeTz::State::Naive:
      break;
  }
  PyObject* tzinfo = PyDateTime_DATE_GET_TZINFO(v);
  char text[format::kDateTimeTextMax];
  if (target && Py_TYPE(tzinfo) == Py_TYPE(api->TimeZone_UTC)) {
    size_t size = 0;
    switch (shown_from_fixed(api, context, v, tzinfo, target, text, size)) {
      case tools::Lookup::Present:
        return format::ascii_str(text, size);
      case tools::Lookup::Error:
        return Ref();
      case tools::Lookup::Absent:
        break;
    }
  }
  bool aware = tzinfo != Py_None;
  if (aware && Py_TYPE(tzinfo) != Py_TYPE(api->TimeZone_UTC)) {
    Ref offset;
    switch (format::utcoffset(v, offset)) {
      case tools::Lookup::Error:
        return Ref();
      case tools::Lookup::Absent:
        aware = false;
        break;
      case tools::Lookup::Present:
        break;
    }
  }
  if (!aware) {
    if (target) return py_fallback(field, value);
    return format::ascii_str(text, format::datetime_iso(v, nullptr, text));
  }
  if (!target) return py_fallback(field, value);
  Ref shown;
  if (tzinfo == target) {
    shown = Ref::borrow(v);
  } else {
    const tools::Names* names = tools::names();
    if (!names) return Ref();
    shown = Ref::steal(PyObject_CallMethodOneArg(v, names->astimezone, target));
    if (!shown) {
      // Out-of-range results (OverflowError) and the like are reported by the field in its own words.
      PyErr_Clear();
      return py_fallback(field, value);
    }
  }
  if (Py_TYPE(shown.get()) != api->DateTimeType) return py_fallback(field, value);
  Ref offset;
  switch (format::utcoffset(shown.get(), offset)) {
    case tools::Lookup::Error:
      return Ref();
    case tools::Lookup::Absent:
      return py_fallback(field, value);
    case tools::Lookup::Present:
      break;
  }
  return format::ascii_str(text, format::datetime_iso(shown.get(), offset.get(), text));
}

Ref choice_repr(const ChoiceSpec& spec, PyObject* field, Ref value) {
  Ref key;
  if (PyUnicode_CheckExact(value.get())) {
    // The text itself is the key; no encoding is needed (a lone surrogate is a valid key, as in Python).
    if (PyUnicode_GET_LENGTH(value.get()) == 0) return value;
    key = Ref::borrow(value.get());
  } else if (PyLong_CheckExact(value.get())) {
    key = Ref::steal(PyObject_Str(value.get()));
    if (!key) return Ref();
  } else {
    return py_fallback(field, value);
  }
  PyObject* found = nullptr;
  int status = compat::dict_get_item_ref(spec.map.get(), key.get(), &found);
  if (status < 0) return Ref();
  if (status == 0) return value;
  return Ref::steal(found);
}

Ref list_repr(const ContainerSpec& spec, const ReadContext& context, const Ref& value) {
  return tools::map_to_list(value.get(), [&](Ref item) {
    if (item.get() == Py_None && !spec.convert_none) return item;
    return spec.child->to_repr(context, spec.child_field.get(), std::move(item));
  });
}

Ref dict_repr(const ContainerSpec& spec, const ReadContext& context, const Ref& value) {
  Ref out = Ref::steal(PyDict_New());
  if (!out) return Ref();
  Ref items = py_call_method(value.get(), &tools::Names::items);
  if (!items) return Ref();
  bool ok = tools::for_each_item(items.get(), [&](Ref element) -> bool {
    if (!PyTuple_Check(element.get())) return tools::type_error(element.get(), "tuple");
    if (PyTuple_GET_SIZE(element.get()) != 2) {
      return tools::raise_format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd",
                                 PyTuple_GET_SIZE(element.get()));
    }
    Ref key = Ref::steal(PyObject_Str(PyTuple_GET_ITEM(element.get(), 0)));
    if (!key) return false;
    Ref item = Ref::borrow(PyTuple_GET_ITEM(element.get(), 1));
    element.reset();
    Ref converted =
        item.get() == Py_None ? std::move(item) : spec.child->to_repr(context, spec.child_field.get(), std::move(item));
    return converted && PyDict_SetItem(out.get(), key.get(), converted.get()) == 0;
  });
  if (!ok) return Ref();
  return out;
}

Ref pk_many_repr(const Ref& value) {
  const tools::Names* names = tools::names();
  if (!names) return Ref();
  PyObject* pk = names->pk;
  return tools::map_to_list(value.get(), [&](Ref item) { return Ref::steal(PyObject_GetAttr(item.get(), pk)); });
}

Ref nested_many_repr(const NestedSpec& spec, const ReadContext& context, Ref value) {
  int is_manager = PyObject_IsInstance(value.get(), context.config.manager_class);
  if (is_manager < 0) return Ref();
  if (is_manager == 1) {
    value = py_call_method(value.get(), &tools::Names::all);
    if (!value) return Ref();
  }
  return nested::represent_many(spec.serializer.get(), context, value.get());
}

// The nested serializer's plans run without the caller's serializer: it is not their own instance.
class NoServed {
 public:
  explicit NoServed(const ReadContext& context) noexcept : context_(context), saved_(context.served) {
    context.served = nullptr;
  }
  NoServed(const NoServed&) = delete;
  NoServed& operator=(const NoServed&) = delete;
  ~NoServed() { context_.served = saved_; }

 private:
  const ReadContext& context_;
  PyObject* saved_;
};

// getattr(served, name)(value), as SerializerMethodField.to_representation calls its parent's method;
// may run arbitrary Python code.
Ref py_method_of(const MethodOfSpec& spec, const ReadContext& context, const Ref& value) {
  if (!context.served) {
    return tools::raise_format(PyExc_TypeError, "the method field '%U' needs the serializer being served (serializer=)",
                               spec.name.get());
  }
  return Ref::steal(PyObject_CallMethodOneArg(context.served, spec.name.get(), value.get()));
}

// method(value), or method(value, served) for a plan that needs the serializer being served; may run
// arbitrary Python code.
Ref py_method(const MethodSpec& spec, const ReadContext& context, const Ref& value) {
  if (!spec.served) return Ref::steal(PyObject_CallOneArg(spec.method.get(), value.get()));
  if (!context.served) {
    return tools::raise(PyExc_TypeError, "this method plan needs the serializer being served (serializer=)");
  }
  PyObject* args[2] = {value.get(), context.served};
  return Ref::steal(PyObject_Vectorcall(spec.method.get(), args, 2, nullptr));
}

// attrgetter("a.b")(value): each attribute of the chain read from the previous result.
Ref slug_repr(const SlugSpec& spec, const Ref& value) {
  Ref current = Ref::borrow(value.get());
  for (const Ref& name : spec.attrs) {
    current = Ref::steal(PyObject_GetAttr(current.get(), name.get()));
    if (!current) return Ref();
  }
  return current;
}

// {map.get(str(item), item) for item in value} as a set, or list(dict.fromkeys(...)) of the same items.
Ref multiple_choice_repr(const MultipleChoiceSpec& spec, const Ref& value) {
  Ref seen = Ref::steal(spec.as_set ? PySet_New(nullptr) : PyDict_New());
  if (!seen) return Ref();
  bool ok = tools::for_each_item(value.get(), [&](Ref item) {
    Ref key = Ref::steal(PyObject_Str(item.get()));
    if (!key) return false;
    PyObject* found = nullptr;
    int status = compat::dict_get_item_ref(spec.map.get(), key.get(), &found);
    if (status < 0) return false;
    Ref chosen = status == 1 ? Ref::steal(found) : std::move(item);
    return (spec.as_set ? PySet_Add(seen.get(), chosen.get()) : PyDict_SetItem(seen.get(), chosen.get(), Py_None)) == 0;
  });
  if (!ok) return Ref();
  if (spec.as_set) return seen;
  return Ref::steal(PyDict_Keys(seen.get()));
}

// DurationField's text of an exact timedelta, as Django's duration_string ("[D ]HH:MM:SS[.ffffff]", the
// days signed, the rest never negative) or duration_iso_string ("[-]PnDTnnHnnMnnS[.ffffff]", of the
// absolute value). Anything else goes to the field.
Ref duration_repr(const DurationSpec& spec, PyObject* field, Ref value) {
  const PyDateTime_CAPI* api = tools::datetime_api();
  if (!api) return Ref();
  if (Py_TYPE(value.get()) != api->DeltaType) return py_fallback(field, value);
  long long days = PyDateTime_DELTA_GET_DAYS(value.get());
  long seconds = PyDateTime_DELTA_GET_SECONDS(value.get());
  long micros = PyDateTime_DELTA_GET_MICROSECONDS(value.get());
  const char* sign = "";
  if (spec.iso && days < 0) {
    // The negated timedelta, normalised as timedelta normalises it (seconds and microseconds >= 0).
    sign = "-";
    long borrow = 0;
    if (micros > 0) {
      micros = 1000000 - micros;
      borrow = 1;
    }
    if (seconds + borrow > 0) {
      seconds = 86400 - seconds - borrow;
      borrow = 1;
    } else {
      seconds = 0;
      borrow = 0;
    }
    days = -days - borrow;
  }
  const long hours = seconds / 3600;
  const long minutes = seconds / 60 % 60;
  seconds %= 60;
  char text[64];
  int size = 0;
  if (spec.iso) {
    size = std::snprintf(text, sizeof text, "%sP%lldDT%02ldH%02ldM%02ld", sign, days, hours, minutes, seconds);
    if (micros) size += std::snprintf(text + size, sizeof text - size, ".%06ld", micros);
    text[size++] = 'S';
  } else {
    if (days) size = std::snprintf(text, sizeof text, "%lld ", days);
    size += std::snprintf(text + size, sizeof text - size, "%02ld:%02ld:%02ld", hours, minutes, seconds);
    if (micros) size += std::snprintf(text + size, sizeof text - size, ".%06ld", micros);
  }
  return format::ascii_str(text, static_cast<size_t>(size));
}

Ref model_attr_repr(const ModelAttrSpec& spec, PyObject* field, const Ref& value) {
  Ref attr = Ref::steal(PyObject_GetAttr(value.get(), spec.attname.get()));
  if (!attr) return Ref();
  if (attr.get() == Py_None || PyLong_Check(attr.get()) || PyFloat_Check(attr.get())) return attr;
  attr.reset();
  return py_fallback(field, value);
}

}  // namespace

Ref Repr::to_repr(const ReadContext& context, PyObject* field, Ref value) const {
  PyTypeObject* type = Py_TYPE(value.get());
  switch (kind_) {
    case ReprKind::Passthrough:
    case ReprKind::Pk:
      return value;
    case ReprKind::Str:
      return type == &PyUnicode_Type ? std::move(value) : py_fallback(field, value);
    case ReprKind::Int:
      return type == &PyLong_Type ? std::move(value) : py_fallback(field, value);
    case ReprKind::Float:
      return type == &PyFloat_Type ? std::move(value) : py_fallback(field, value);
    case ReprKind::Bool:
      return type == &PyBool_Type ? std::move(value) : py_fallback(field, value);
    case ReprKind::Decimal:
      return decimal_repr(decimal(), field, std::move(value));
    case ReprKind::Date: {
      const PyDateTime_CAPI* api = tools::datetime_api();
      if (!api) return Ref();
      if (type != api->DateType) return py_fallback(field, value);
      char text[format::kDateTextSize];
      return format::ascii_str(text, format::date_iso(value.get(), text));
    }
    case ReprKind::DateTime:
      return datetime_repr(tz(), context, field, std::move(value));
    case ReprKind::Time: {
      const PyDateTime_CAPI* api = tools::datetime_api();
      if (!api) return Ref();
      if (type != api->TimeType) return py_fallback(field, value);
      return py_call_method(value.get(), &tools::Names::isoformat);
    }
    case ReprKind::Uuid: {
      const tools::Stdlib* lib = tools::stdlib();
      if (!lib) return Ref();
      if (reinterpret_cast<PyObject*>(type) != lib->uuid_type) return py_fallback(field, value);
      return format::uuid_str(value.get());
    }
    case ReprKind::Choice:
      return choice_repr(choice(), field, std::move(value));
    case ReprKind::List:
      return list_repr(container(), context, value);
    case ReprKind::Dict:
      return dict_repr(container(), context, value);
    case ReprKind::Nested: {
      NoServed nested_level(context);
      return nested::represent(nested().serializer.get(), context, value.get());
    }
    case ReprKind::NestedMany: {
      NoServed nested_level(context);
      return nested_many_repr(nested(), context, std::move(value));
    }
    case ReprKind::PkMany:
      return pk_many_repr(value);
    case ReprKind::Method:
      return py_method(method(), context, value);
    case ReprKind::ModelAttr:
      return model_attr_repr(model_attr(), field, value);
    case ReprKind::Python:
      return py_fallback(field, value);
    case ReprKind::MethodOf:
      return py_method_of(method_of(), context, value);
    case ReprKind::Slug:
      return slug_repr(slug(), value);
    case ReprKind::ToStr:
      return Ref::steal(PyObject_Str(value.get()));
    case ReprKind::MultipleChoice:
      return multiple_choice_repr(multiple_choice(), value);
    case ReprKind::Duration:
      return duration_repr(duration(), field, std::move(value));
  }
  return py_fallback(field, value);
}

}  // namespace repr
