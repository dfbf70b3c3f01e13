// ConvertedRows: Django's SQLCompiler.apply_converters as an iterator, for the host's model loading.
//
// Django's generator, which this iterator follows step for step:
//
//     for row in map(list, rows):
//         for pos, (convs, expression) in converters:
//             value = row[pos]
//             for converter in convs:
//                 value = converter(value, expression, connection)
//             row[pos] = value
//         yield row
//
// `plan` is a tuple of (pos, steps, expression), steps a tuple of (kind, converter, *data). A step of kind
// CALL calls the converter as above; the other kinds are converters of Django's SQLite backend that the
// host has recognised, done natively for the values where the result is provably the converter's own,
// and by calling the converter for any other value:
//   UUID     convert_uuidfield_value: a str of 32 hexadecimal digits (as the backend stores a UUID) gives
//            uuid.UUID(value), built as UUID.__init__ builds it; None stays None.
//   BOOL     convert_booleanfield_value (`bool(value) if value in (1, 0) else value`): True and False stay,
//            an int 0 or 1 gives False or True, None stays None.
//   DATETIME convert_datetimefield_value (data: LazySettings' own __dict__, the connection): a naive
//            datetime with settings.USE_TZ held false stays; held true and the connection's time zone
//            UTC, it gives value.replace(tzinfo=UTC) (make_aware's result for UTC); None stays None.
//   DATE     convert_datefield_value: a date (or datetime) stays, None stays None.
//   DECIMAL  the DecimalField converter of a column (data: create_decimal, quantize_value): None gives
//            None; any other value create_decimal(value).quantize(quantize_value,
//            context=expression.output_field.context), the same calls without the Python frame.
//   DECIMAL_METHOD  the same converter where it makes the decimal with the operations' own
//            `_create_decimal` (data: the operations object, quantize_value): None gives None; any
//            other value ops._create_decimal(value).quantize(...) as above, the method looked up per
//            value as the converter looks it up.
// Once a step raises, the iterator is finished, as the generator is.
#include "models/rows.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

#include "tools/compat.hpp"
#include "tools/errors.hpp"
#include "tools/once.hpp"
#include "tools/ref.hpp"
#include "tools/runtime.hpp"
#include "validate/parsers.hpp"

namespace models {

namespace {

using tools::Ref;

enum Kind : long { kCall = 0, kUuid = 1, kBool = 2, kDecimal = 3, kDateTime = 4, kDate = 5, kDecimalMethod = 6 };

// DATETIME: the value as convert_datetimefield_value makes it from a naive datetime (what the sqlite3
// module gives), where settings.USE_TZ is held by the settings object (`settings_dict`, LazySettings'
// own __dict__, which holds each setting read and drops it when settings change) and the connection's
// time zone is UTC. nullptr without an exception when the converter must be called.
PyObject* datetime_step(const tools::Names& names, PyObject* spec, PyObject* value) {
  const PyDateTime_CAPI* api = tools::datetime_api();
  if (!api) return nullptr;
  if (Py_TYPE(value) != api->DateTimeType || PyDateTime_DATE_GET_TZINFO(value) != Py_None) return nullptr;
  PyObject* use_tz = PyDict_GetItemWithError(PyTuple_GET_ITEM(spec, 2), names.use_tz);
  if (!use_tz) return nullptr;
  const int on = PyObject_IsTrue(use_tz);
  if (on <= 0) return on < 0 ? nullptr : Py_NewRef(value);
  Ref zone = Ref::steal(PyObject_GetAttr(PyTuple_GET_ITEM(spec, 3), names.timezone));
  if (!zone || zone.get() != api->TimeZone_UTC) return nullptr;
  return api->DateTime_FromDateAndTimeAndFold(
      PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value), PyDateTime_GET_DAY(value),
      PyDateTime_DATE_GET_HOUR(value), PyDateTime_DATE_GET_MINUTE(value), PyDateTime_DATE_GET_SECOND(value),
      PyDateTime_DATE_GET_MICROSECOND(value), zone.get(), PyDateTime_DATE_GET_FOLD(value), api->DateTimeType);
}

// The number of items a step of `kind` has (kind, converter and its data), 0 for an unknown kind.
Py_ssize_t step_size(long kind) {
  switch (kind) {
    case kCall:
    case kUuid:
    case kBool:
    case kDate:
      return 2;
    case kDecimal:
    case kDateTime:
    case kDecimalMethod:
      return 4;
    default:
      return 0;
  }
}

// True when `plan` has the shape next_row() reads without checking it again; false with TypeError set.
bool plan_shape(PyObject* plan) {
  for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(plan); i < n; ++i) {
    PyObject* entry = PyTuple_GET_ITEM(plan, i);
    if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 3 || !PyLong_Check(PyTuple_GET_ITEM(entry, 0)) ||
        !PyTuple_Check(PyTuple_GET_ITEM(entry, 1))) {
      return tools::raise(PyExc_TypeError, "a converted column is a tuple (pos, steps, expression)");
    }
    if (PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, 0)) == -1 && PyErr_Occurred()) return false;
    PyObject* steps = PyTuple_GET_ITEM(entry, 1);
    for (Py_ssize_t s = 0, m = PyTuple_GET_SIZE(steps); s < m; ++s) {
      PyObject* spec = PyTuple_GET_ITEM(steps, s);
      if (!PyTuple_Check(spec) || PyTuple_GET_SIZE(spec) < 2 || !PyLong_Check(PyTuple_GET_ITEM(spec, 0))) {
        return tools::raise(PyExc_TypeError, "a converter step is a tuple (kind, converter, ...)");
      }
      int overflow = 0;
      const long kind = PyLong_AsLongAndOverflow(PyTuple_GET_ITEM(spec, 0), &overflow);
      const Py_ssize_t size = overflow ? 0 : step_size(kind);
      if (size == 0) return tools::raise(PyExc_ValueError, "unknown converter step kind");
      if (PyTuple_GET_SIZE(spec) != size) {
        return tools::raise(PyExc_TypeError, "a decimal or datetime step has its two values, others none");
      }
    }
  }
  return true;
}

struct Rows {
  PyObject_HEAD PyObject* rows;  // the iterator over the cursor's rows
  PyObject* plan;                // tuple of (pos, steps, expression), of the shape plan_shape() checks
  PyObject* connection;          // passed to every converter called
  bool done;
};

Rows* as_rows(PyObject* self) { return reinterpret_cast<Rows*>(self); }

// The converter's result for `value` (a new reference), or nullptr with an exception set.
PyObject* call(PyObject* converter, PyObject* value, PyObject* expression, PyObject* connection) {
  PyObject* args[3] = {value, expression, connection};
  return PyObject_Vectorcall(converter, args, 3, nullptr);
}

PyObject* step(Rows* self, const tools::Names& names, PyObject* spec, PyObject* value, PyObject* expression) {
  const long kind = PyLong_AsLong(PyTuple_GET_ITEM(spec, 0));
  PyObject* converter = PyTuple_GET_ITEM(spec, 1);
  switch (kind) {
    case kUuid:
      if (value == Py_None) return Py_NewRef(Py_None);
      if (PyUnicode_CheckExact(value) && PyUnicode_IS_ASCII(value) && PyUnicode_GET_LENGTH(value) == 32) {
        std::string_view text(static_cast<const char*>(PyUnicode_DATA(value)), 32);
        if (std::optional<validate::U128> parsed = validate::parse_uuid(text)) {
          return validate::new_uuid(*parsed).release();
        }
      }
      break;
    case kBool:
      if (value == Py_True || value == Py_False || value == Py_None) return Py_NewRef(value);
      if (PyLong_CheckExact(value)) {
        int overflow = 0;
        const long number = PyLong_AsLongAndOverflow(value, &overflow);
        if (number == -1 && PyErr_Occurred()) return nullptr;
        if (!overflow && (number == 0 || number == 1)) return Py_NewRef(number ? Py_True : Py_False);
      }
      break;
    case kDecimal:
    case kDecimalMethod: {
      if (value == Py_None) return Py_NewRef(Py_None);
      Ref made;
      if (kind == kDecimal) {
        made = Ref::steal(PyObject_CallOneArg(PyTuple_GET_ITEM(spec, 2), value));
      } else {
        Ref create = Ref::steal(PyObject_GetAttr(PyTuple_GET_ITEM(spec, 2), names.create_decimal));
        if (create) made = Ref::steal(PyObject_CallOneArg(create.get(), value));
      }
      if (!made) return nullptr;
      Ref field = Ref::steal(PyObject_GetAttr(expression, names.output_field));
      if (!field) return nullptr;
      Ref context = Ref::steal(PyObject_GetAttr(field.get(), names.context));
      if (!context) return nullptr;
      PyObject* args[3] = {made.get(), PyTuple_GET_ITEM(spec, 3), context.get()};
      return PyObject_VectorcallMethod(names.quantize, args, 2, names.context_kwnames);
    }
    case kDateTime:
      if (value == Py_None) return Py_NewRef(Py_None);
      if (PyObject* made = datetime_step(names, spec, value)) return made;
      if (PyErr_Occurred()) return nullptr;
      break;
    case kDate: {
      const PyDateTime_CAPI* api = tools::datetime_api();
      if (!api) return nullptr;
      if (value == Py_None || PyObject_TypeCheck(value, api->DateType)) return Py_NewRef(value);
      break;
    }
    case kCall:
    default:  // plan_shape() let no other kind through
      break;
  }
  return call(converter, value, expression, self->connection);
}

// The next row converted (a new list), or nullptr: with an exception set on failure, without at the end.
PyObject* next_row(Rows* self, const tools::Names& names) {
  Ref raw = Ref::steal(PyIter_Next(self->rows));
  if (!raw) return nullptr;
  Ref row = Ref::steal(PySequence_List(raw.get()));
  if (!row) return nullptr;
  PyObject* plan = self->plan;
  for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(plan); i < n; ++i) {
    PyObject* entry = PyTuple_GET_ITEM(plan, i);
    const Py_ssize_t pos = PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, 0));
    const Py_ssize_t size = PyList_GET_SIZE(row.get());
    const Py_ssize_t at = pos < 0 ? pos + size : pos;
    if (at < 0 || at >= size) return tools::raise(PyExc_IndexError, "list index out of range");
    PyObject* steps = PyTuple_GET_ITEM(entry, 1);
    PyObject* expression = PyTuple_GET_ITEM(entry, 2);
    Ref value = Ref::borrow(PyList_GET_ITEM(row.get(), at));
    for (Py_ssize_t s = 0, m = PyTuple_GET_SIZE(steps); s < m; ++s) {
      value = Ref::steal(step(self, names, PyTuple_GET_ITEM(steps, s), value.get(), expression));
      if (!value) return nullptr;
    }
    if (PyList_SetItem(row.get(), at, value.release()) < 0) return nullptr;
  }
  return row.release();
}

PyObject* rows_next(PyObject* self) {
  return tools::guard([&]() -> PyObject* {
    Rows* rows = as_rows(self);
    if (rows->done) return nullptr;
    const tools::Names* names = tools::names();
    if (!names) return nullptr;
    Ref keep = Ref::borrow(self);
    PyObject* row = next_row(rows, *names);
    if (!row) rows->done = true;
    return row;
  });
}

PyObject* rows_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return tools::guard([&]() -> PyObject* {
    PyObject* source = nullptr;
    PyObject* plan = nullptr;
    PyObject* connection = nullptr;
    static const char* keywords[] = {"rows", "plan", "connection", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO!O:ConvertedRows", const_cast<char**>(keywords), &source,
                                     &PyTuple_Type, &plan, &connection)) {
      return nullptr;
    }
    if (!plan_shape(plan)) return nullptr;
    Ref iterator = Ref::steal(PyObject_GetIter(source));
    if (!iterator) return nullptr;
    auto* rows = reinterpret_cast<Rows*>(type->tp_alloc(type, 0));
    if (!rows) return nullptr;
    rows->rows = iterator.release();
    rows->plan = Py_NewRef(plan);
    rows->connection = Py_NewRef(connection);
    rows->done = false;
    return reinterpret_cast<PyObject*>(rows);
  });
}

int rows_traverse(PyObject* self, visitproc visit, void* arg) {
  Rows* rows = as_rows(self);
  Py_VISIT(rows->rows);
  Py_VISIT(rows->plan);
  Py_VISIT(rows->connection);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int rows_clear(PyObject* self) {
  Rows* rows = as_rows(self);
  Py_CLEAR(rows->rows);
  Py_CLEAR(rows->plan);
  Py_CLEAR(rows->connection);
  return 0;
}

void rows_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  rows_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

constexpr const char rows_doc[] =
    "ConvertedRows(rows, plan, connection)\n--\n\n"
    "Django's SQLCompiler.apply_converters(rows, converters) as an iterator: each row as a list, its\n"
    "columns converted by the plan's steps ((pos, ((kind, converter, *data), ...), expression), ...).";

PyType_Slot rows_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(rows_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(rows_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(rows_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(rows_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(rows_next)},
    {Py_tp_doc, const_cast<char*>(rows_doc)},
    {0, nullptr},
};

PyType_Spec rows_spec = {
    "brisal_core._brisal_core.ConvertedRows",
    static_cast<int>(sizeof(Rows)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    rows_slots,
};

tools::OnceObject type_cell;

}  // namespace

PyTypeObject* converted_rows_type() {
  return reinterpret_cast<PyTypeObject*>(type_cell.get([] { return PyType_FromSpec(&rows_spec); }));
}

}  // namespace models
