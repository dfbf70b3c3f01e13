// LinkPlan(writer): a hyperlinked field's to_representation, called as plan(value) or plan(value, served)
// like the writer itself. The writer (the host's LinkWriter) builds a link and, through
// writer.traced(value, served), also returns a recipe: what its fast path found that does not change from
// value to value, and what each finding depends on. While a recipe holds, the plan builds the next links
// natively, reading the field, the context, the value and the request in the order DRF's field reads
// them:
//   1. before the value is read: the field's class and its view name, lookup field, keyword and reverse
//      function; the context of the root serializer (from the served serializer, or from the field),
//      its request, and no format in it. Where any differs, the writer builds the link (and a new recipe).
//   2. the value's pk (twice, as DRF reads it), the field's lookup field, the value's lookup attribute and
//      the field's lookup keyword: the reads DRF's get_url makes, in its order.
//   3. after the reads (which may run the user's code): every guard of the recipe (module and settings
//      entries, class attributes, the URLconf, script prefix and translation Locals), the request's
//      versioning scheme, cached scheme and host and query parameters, and the resolver. The link is then
//      the first candidate pattern that matches, joined to the scheme and host, as a Hyperlink. Where any
//      step differs, writer.tail(value, lookup value, request, view name, keyword) goes on from the reads
//      with DRF's and Django's own code, and a recipe whose guards failed is dropped.
#include "repr/link.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "format/uuid.hpp"
#include "tools/compat.hpp"
#include "tools/errors.hpp"
#include "tools/once.hpp"
#include "tools/ref.hpp"
#include "tools/runtime.hpp"
#include "tools/schema.hpp"

namespace repr {
namespace {

using tools::Ref;

// After the writer found no recipe, this many links are built by the writer before it is asked again.
constexpr uint32_t retry_after = 32;

struct Guard {
  Ref dict;
  Ref key;
  Ref expected;  // empty: the key must be missing
};
struct ClassGuard {
  Ref type;
  Ref name;      // interned
  Ref expected;  // empty: no class of the MRO has the name
  // The class's version tag when the look-up last found `expected` (0: none). A class keeps its tag
  // until it or a base is modified, and a new tag is a new number, so an equal tag needs no look-up.
  mutable unsigned int seen_tag = 0;
};
struct LocalGuard {
  Ref variable;  // the Local's context variable
  Ref expected;
  Ref fallback;     // the value read when the Local has none
  Ref record_type;  // of the (thread id, data) records the variable holds
  bool by_equal = false;
};
struct Piece {
  Ref before;
  Ref after;
  Ref search;  // the candidate's compiled pattern's search
};
using CharSet = std::array<bool, 128>;

struct Recipe {
  std::vector<Guard> guards;
  std::vector<ClassGuard> field_classes;  // checked before the value is read
  std::vector<ClassGuard> classes;        // after
  std::vector<LocalGuard> locals;
  Ref field;                       // a weak reference
  std::vector<Guard> field_attrs;  // `dict` unused: read from the field's own __dict__
  bool late = false;
  Ref request_type;
  Ref http_type;
  Ref param;  // empty: no format-override parameter
  Ref get_type;
  std::vector<Guard> calls;  // (function, argument tuple, result): `dict` holds the function
  std::vector<Piece> pieces;
  CharSet url_safe{};
  CharSet iri_safe{};
  Ref hyperlink;
  Ref tail;
  Ref empty_pk;  // (None, "")

  template <class Visit>
  int each(Visit&& visit) const {
    auto refs = [&](std::initializer_list<const Ref*> list) -> int {
      for (const Ref* ref : list) {
        if (ref->get()) {
          if (int failed = visit(ref->get())) return failed;
        }
      }
      return 0;
    };
    for (const Guard& g : guards) {
      if (int failed = refs({&g.dict, &g.key, &g.expected})) return failed;
    }
    for (const Guard& g : field_attrs) {
      if (int failed = refs({&g.key, &g.expected})) return failed;
    }
    for (const auto* list : {&field_classes, &classes}) {
      for (const ClassGuard& c : *list) {
        if (int failed = refs({&c.type, &c.name, &c.expected})) return failed;
      }
    }
    for (const LocalGuard& l : locals) {
      if (int failed = refs({&l.variable, &l.expected, &l.fallback, &l.record_type})) return failed;
    }
    for (const Guard& c : calls) {
      if (int failed = refs({&c.dict, &c.key, &c.expected})) return failed;
    }
    for (const Piece& p : pieces) {
      if (int failed = refs({&p.before, &p.after, &p.search})) return failed;
    }
    return refs({&field, &request_type, &http_type, &param, &get_type, &hyperlink, &tail, &empty_pk});
  }
};

struct LinkPlan {
  PyObject_HEAD vectorcallfunc vectorcall;
  PyObject* writer;
  // Shared with the calls under way: the user's code a call runs may re-enter the plan and replace it.
  std::shared_ptr<const Recipe> recipe;
  uint32_t wait;
};

LinkPlan* as_plan(PyObject* self) { return reinterpret_cast<LinkPlan*>(self); }

// --- reading a recipe --------------------------------------------------------------------------------

// The items of an exact tuple of exact tuples of `width`, or false with TypeError.
bool rows(PyObject* value, Py_ssize_t width, const char* what, std::vector<PyObject*>& out) {
  if (!PyTuple_CheckExact(value)) return tools::type_error(value, "tuple", what);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) {
    PyObject* row = PyTuple_GET_ITEM(value, i);
    if (!PyTuple_CheckExact(row) || PyTuple_GET_SIZE(row) != width) {
      return tools::raise_format(PyExc_TypeError, "a link recipe's '%s' holds tuples of %zd items", what, width);
    }
    out.push_back(row);
  }
  return true;
}

Ref item(PyObject* row, Py_ssize_t i) { return Ref::borrow(PyTuple_GET_ITEM(row, i)); }

bool char_set(PyObject* recipe, const char* key, CharSet& out) {
  Ref text = tools::req_item(recipe, key);
  if (!text) return false;
  if (!PyUnicode_Check(text.get())) return tools::type_error(text.get(), "str", key);
  for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(text.get()); ++i) {
    Py_UCS4 c = PyUnicode_READ_CHAR(text.get(), i);
    if (c >= 128) return tools::raise(PyExc_ValueError, "a link recipe's safe characters are ASCII");
    out[c] = true;
  }
  return true;
}

// An optional object: None gives an empty Ref.
bool optional(PyObject* recipe, const char* key, Ref& out) {
  Ref value = tools::req_item(recipe, key);
  if (!value) return false;
  if (value.get() != Py_None) out = std::move(value);
  return true;
}

// The recipe of a dict the writer returned; nullptr with the exception set on a malformed one.
Recipe* read_recipe(PyObject* dict) {
  if (!PyDict_Check(dict)) return tools::type_error(dict, "dict", "recipe");
  auto recipe = std::make_unique<Recipe>();
  Ref absent = tools::req_item(dict, "absent");
  if (!absent) return nullptr;
  auto expected_of = [&](PyObject* v) { return v == absent.get() ? Ref() : Ref::borrow(v); };

  std::vector<PyObject*> found;
  Ref guards = tools::req_item(dict, "guards");
  if (!guards || !rows(guards.get(), 3, "guards", found)) return nullptr;
  for (PyObject* row : found) {
    if (!PyDict_Check(PyTuple_GET_ITEM(row, 0))) return tools::type_error(PyTuple_GET_ITEM(row, 0), "dict", "guards");
    recipe->guards.push_back({item(row, 0), item(row, 1), expected_of(PyTuple_GET_ITEM(row, 2))});
  }
  for (auto [key, list] :
       {std::pair{"field_class_attrs", &recipe->field_classes}, std::pair{"class_attrs", &recipe->classes}}) {
    found.clear();
    Ref classes = tools::req_item(dict, key);
    if (!classes || !rows(classes.get(), 3, key, found)) return nullptr;
    for (PyObject* row : found) {
      if (!PyType_Check(PyTuple_GET_ITEM(row, 0))) return tools::type_error(PyTuple_GET_ITEM(row, 0), "type", key);
      Ref name = tools::intern_str(PyTuple_GET_ITEM(row, 1));
      if (!name) return nullptr;
      list->push_back({item(row, 0), std::move(name), expected_of(PyTuple_GET_ITEM(row, 2))});
    }
  }
  found.clear();
  Ref locals = tools::req_item(dict, "locals");
  if (!locals || !rows(locals.get(), 5, "locals", found)) return nullptr;
  for (PyObject* row : found) {
    if (!PyContextVar_CheckExact(PyTuple_GET_ITEM(row, 0))) {
      return tools::type_error(PyTuple_GET_ITEM(row, 0), "ContextVar", "locals");
    }
    if (!PyType_Check(PyTuple_GET_ITEM(row, 4))) return tools::type_error(PyTuple_GET_ITEM(row, 4), "type", "locals");
    const int by_equal = PyObject_IsTrue(PyTuple_GET_ITEM(row, 3));
    if (by_equal < 0) return nullptr;
    recipe->locals.push_back({item(row, 0), item(row, 1), item(row, 2), item(row, 4), by_equal == 1});
  }
  found.clear();
  Ref attrs = tools::req_item(dict, "field_attrs");
  if (!attrs || !rows(attrs.get(), 2, "field_attrs", found)) return nullptr;
  if (found.size() != 4) return tools::raise(PyExc_ValueError, "a link recipe names four field attributes");
  for (PyObject* row : found) recipe->field_attrs.push_back({Ref(), item(row, 0), item(row, 1)});
  found.clear();
  Ref pieces = tools::req_item(dict, "candidates");
  if (!pieces || !rows(pieces.get(), 3, "candidates", found)) return nullptr;
  for (PyObject* row : found) {
    if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(row, 0)) || !PyUnicode_CheckExact(PyTuple_GET_ITEM(row, 1))) {
      return tools::raise(PyExc_TypeError, "a link recipe's candidates are (str, str, search)");
    }
    recipe->pieces.push_back({item(row, 0), item(row, 1), item(row, 2)});
  }
  if (recipe->pieces.empty()) return tools::raise(PyExc_ValueError, "a link recipe needs a candidate");
  found.clear();
  Ref calls = tools::req_item(dict, "calls");
  if (!calls || !rows(calls.get(), 3, "calls", found)) return nullptr;
  for (PyObject* row : found) {
    if (!PyTuple_CheckExact(PyTuple_GET_ITEM(row, 1)))
      return tools::type_error(PyTuple_GET_ITEM(row, 1), "tuple", "calls");
    recipe->calls.push_back({item(row, 0), item(row, 1), item(row, 2)});
  }
  bool late = false;
  if (!tools::opt_bool(dict, "late", false, late)) return nullptr;
  recipe->late = late;
  struct Required {
    const char* key;
    Ref Recipe::* member;
  };
  for (const Required& r : {Required{"field", &Recipe::field}, Required{"request_type", &Recipe::request_type},
                            Required{"http_type", &Recipe::http_type}, Required{"hyperlink", &Recipe::hyperlink},
                            Required{"tail", &Recipe::tail}}) {
    (*recipe).*(r.member) = tools::req_item(dict, r.key);
    if (!((*recipe).*(r.member))) return nullptr;
  }
  if (!PyWeakref_CheckRef(recipe->field.get())) return tools::type_error(recipe->field.get(), "weakref", "field");
  if (!PyType_Check(recipe->request_type.get()) || !PyType_Check(recipe->http_type.get())) {
    return tools::raise(PyExc_TypeError, "a link recipe's request and http types are types");
  }
  if (!optional(dict, "param", recipe->param) || !optional(dict, "get_type", recipe->get_type)) return nullptr;
  if (recipe->param && (!PyUnicode_CheckExact(recipe->param.get()) || !recipe->get_type)) {
    return tools::raise(PyExc_TypeError, "a link recipe's param is a str, with the type of the query parameters");
  }
  if (!char_set(dict, "url_safe", recipe->url_safe) || !char_set(dict, "iri_safe", recipe->iri_safe)) return nullptr;
  Ref empty = Ref::steal(PyUnicode_FromStringAndSize("", 0));
  if (!empty) return nullptr;
  recipe->empty_pk = Ref::steal(PyTuple_Pack(2, Py_None, empty.get()));
  if (!recipe->empty_pk) return nullptr;
  return recipe.release();
}

// --- the native path -----------------------------------------------------------------------------

enum class Step { Done, Error, Writer, Tail };

// dict.get(key) borrowed: 1 found, 0 missing, -1 error. No code runs for exact-str keys.
int dict_borrow(PyObject* dict, PyObject* key, PyObject*& out) {
  out = PyDict_GetItemWithError(dict, key);
  if (out) return 1;
  return PyErr_Occurred() ? -1 : 0;
}

// obj.__dict__ (new reference), or empty with no exception where it has none.
Ref instance_dict(PyObject* obj) {
  Ref dict = Ref::steal(PyObject_GenericGetDict(obj, nullptr));
  if (!dict || !PyDict_CheckExact(dict.get())) {
    PyErr_Clear();
    return Ref();
  }
  return dict;
}

// True when each class attribute of `guards` is still the one the recipe found.
bool classes_hold(const std::vector<ClassGuard>& guards) {
  for (const ClassGuard& c : guards) {
    auto* type = reinterpret_cast<PyTypeObject*>(c.type.get());
    const unsigned int tag = compat::type_version_tag(type);
    if (tag != 0 && tag == c.seen_tag) continue;
    if (compat::type_lookup(type, c.name.get()) != c.expected.get()) return false;
    c.seen_tag = compat::type_version_tag(type);
  }
  return true;
}

// 1 when every module, settings and table entry is still what the recipe found, 0 when one differs, -1 on
// error.
int guards_hold(const Recipe& r) {
  for (const Guard& g : r.guards) {
    PyObject* found = nullptr;
    if (dict_borrow(g.dict.get(), g.key.get(), found) < 0) return -1;
    if (found != g.expected.get()) return 0;
  }
  return 1;
}

// 1 when each Local reads as it did (by the Local's own rule: a record written by another thread is not
// seen), 0 when one differs, -1 on error.
int locals_hold(const Recipe& r, const tools::Names& names) {
  const unsigned long thread = PyThread_get_thread_ident();
  for (const LocalGuard& l : r.locals) {
    PyObject* record = nullptr;
    if (PyContextVar_Get(l.variable.get(), nullptr, &record) < 0) return -1;
    Ref owned = Ref::steal(record);
    PyObject* value = l.fallback.get();
    Ref data;
    if (owned) {
      if (reinterpret_cast<PyObject*>(Py_TYPE(owned.get())) != l.record_type.get()) return 0;
      Ref thread_id = Ref::steal(PyObject_GetAttr(owned.get(), names.thread_id));
      if (!thread_id) return -1;
      if (!PyLong_CheckExact(thread_id.get())) return 0;
      const unsigned long id = PyLong_AsUnsignedLong(thread_id.get());
      if (id == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
      }
      if (id == thread) {
        data = Ref::steal(PyObject_GetAttr(owned.get(), names.data));
        if (!data) return -1;
        if (!PyDict_CheckExact(data.get())) return 0;
        PyObject* found = nullptr;
        const int has = dict_borrow(data.get(), names.value, found);
        if (has < 0) return -1;
        if (has) value = found;
      }
    }
    if (value == l.expected.get()) continue;
    if (l.by_equal && PyUnicode_CheckExact(value) && PyUnicode_CheckExact(l.expected.get()) &&
        PyUnicode_Compare(value, l.expected.get()) == 0) {
      continue;
    }
    return 0;
  }
  return 1;
}

bool all_in(const CharSet& safe, PyObject* text) {
  if (!PyUnicode_IS_ASCII(text)) return false;
  const auto* chars = static_cast<const unsigned char*>(PyUnicode_DATA(text));
  for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(text); ++i) {
    if (!safe[chars[i]]) return false;
  }
  return true;
}

// An absolute path that reverse() may give and build_absolute_uri() joins as it is.
bool plain_path(PyObject* text) {
  const auto* chars = static_cast<const char*>(PyUnicode_DATA(text));  // ASCII, checked before
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  if (n == 0 || chars[0] != '/' || (n > 1 && chars[1] == '/')) return false;
  std::string_view path(chars, static_cast<size_t>(n));
  return path.find("/./") == std::string_view::npos && path.find("/../") == std::string_view::npos;
}

// The request's cached scheme and host (from its Django request's __dict__), when the request is of the
// recipe's classes, has no versioning scheme and no override of build_absolute_uri (and of GET where the
// format-override parameter is read) and its query has no format-override parameter: 1; 0 where any
// differs, -1 on error.
struct RequestParts {
  Ref scheme_host;
};

int request_holds(const Recipe& r, const tools::Names& names, PyObject* request, RequestParts& out) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(request)) != r.request_type.get()) return 0;
  Ref request_dict = instance_dict(request);
  if (!request_dict) return 0;
  PyObject* found = nullptr;
  bool versioning_found = false;
  Ref http_dict;
  if (r.request_type.get() != r.http_type.get()) {  // DRF's Request around Django's request
    int has = dict_borrow(request_dict.get(), names.versioning_scheme, found);
    if (has < 0) return -1;
    if (has && found != Py_None) return 0;
    versioning_found = has == 1;
    has = dict_borrow(request_dict.get(), names.build_absolute_uri, found);
    if (has != 0) return has < 0 ? -1 : 0;
    if (r.param) {
      has = dict_borrow(request_dict.get(), names.get_params, found);
      if (has != 0) return has < 0 ? -1 : 0;
    }
    has = dict_borrow(request_dict.get(), names.request_attr, found);
    if (has <= 0) return has;
    if (reinterpret_cast<PyObject*>(Py_TYPE(found)) != r.http_type.get()) return 0;
    http_dict = instance_dict(found);
    if (!http_dict) return 0;
  } else {
    http_dict = std::move(request_dict);
  }
  if (!versioning_found) {
    const int has = dict_borrow(http_dict.get(), names.versioning_scheme, found);
    if (has < 0) return -1;
    if (has && found != Py_None) return 0;
  }
  int has = dict_borrow(http_dict.get(), names.build_absolute_uri, found);
  if (has != 0) return has < 0 ? -1 : 0;
  has = dict_borrow(http_dict.get(), names.current_scheme_host, found);
  if (has <= 0) return has;
  if (!PyUnicode_CheckExact(found)) return 0;
  out.scheme_host = Ref::borrow(found);
  if (r.param) {
    PyObject* query = nullptr;
    has = dict_borrow(http_dict.get(), names.get_params, query);
    if (has <= 0) return has;
    if (reinterpret_cast<PyObject*>(Py_TYPE(query)) != r.get_type.get()) return 0;
    const int contains = PyDict_Contains(query, r.param.get());
    if (contains != 0) return contains < 0 ? -1 : 0;
  }
  return 1;
}

// str(value) for an exact int, str or uuid.UUID; empty with no exception set for another type or an int
// too long for str() (Django's own code then decides).
Ref plain_text(PyObject* value) {
  if (PyUnicode_CheckExact(value)) return Ref::borrow(value);
  if (PyLong_CheckExact(value)) {
    Ref text = Ref::steal(PyObject_Str(value));
    if (!text && PyErr_ExceptionMatches(PyExc_ValueError)) PyErr_Clear();
    return text;
  }
  const tools::Stdlib* lib = tools::stdlib();
  if (!lib) return Ref();
  if (reinterpret_cast<PyObject*>(Py_TYPE(value)) == lib->uuid_type) return format::uuid_str(value);
  return Ref();
}

Ref concat3(PyObject* a, PyObject* b, PyObject* c) {
  Ref ab = Ref::steal(PyUnicode_Concat(a, b));
  return ab ? Ref::steal(PyUnicode_Concat(ab.get(), c)) : Ref();
}

// The link built from the reads, or Tail where a step of the recipe no longer holds (`stale`: the recipe
// itself).
Step build(const Recipe& r, const tools::Names& names, PyObject* value, PyObject* request, PyObject* lookup_field,
           PyObject* lookup_value, PyObject* kwarg, bool& stale, Ref& out) {
  auto same_text = [](PyObject* a, PyObject* b) {
    return a == b || (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b) && PyUnicode_Compare(a, b) == 0);
  };
  if (!same_text(lookup_field, r.field_attrs[2].expected.get()) || !same_text(kwarg, r.field_attrs[3].expected.get())) {
    return Step::Tail;
  }
  if (!classes_hold(r.classes)) {
    stale = true;
    return Step::Tail;
  }
  int held = guards_hold(r);
  if (held == 1) held = locals_hold(r, names);
  if (held <= 0) {
    stale = held == 0;
    return held < 0 ? Step::Error : Step::Tail;
  }
  RequestParts parts;
  held = request_holds(r, names, request, parts);
  if (held <= 0) return held < 0 ? Step::Error : Step::Tail;
  // The resolvers Django's reverse() would get from its caches (a cleared cache makes new ones).
  for (const Guard& call : r.calls) {
    Ref result = Ref::steal(PyObject_Call(call.dict.get(), call.key.get(), nullptr));
    if (!result) return Step::Error;
    if (result.get() != call.expected.get()) {
      stale = true;
      return Step::Tail;
    }
  }
  Ref text = plain_text(lookup_value);
  if (!text) return PyErr_Occurred() ? Step::Error : Step::Tail;
  Ref path;
  for (const Piece& piece : r.pieces) {
    Ref candidate = concat3(piece.before.get(), text.get(), piece.after.get());
    if (!candidate) return Step::Error;
    Ref match = Ref::steal(PyObject_CallOneArg(piece.search.get(), candidate.get()));
    if (!match) return Step::Error;
    if (match.get() != Py_None) {
      path = std::move(candidate);
      break;
    }
  }
  if (!path || !all_in(r.url_safe, path.get()) || !plain_path(path.get())) return Step::Tail;
  Ref location = Ref::steal(PyUnicode_Concat(parts.scheme_host.get(), path.get()));
  if (!location) return Step::Error;
  if (!all_in(r.iri_safe, location.get())) return Step::Tail;
  PyObject* args[2] = {location.get(), value};
  out = Ref::steal(PyObject_Vectorcall(r.hyperlink.get(), args, 2, nullptr));
  return out ? Step::Done : Step::Error;
}

Step native(LinkPlan* plan, const tools::Names& names, PyObject* value, PyObject* served, Ref& out) {
  const std::shared_ptr<const Recipe> held = plan->recipe;
  const Recipe& r = *held;
  // 1. Before the value is read.
  if (!classes_hold(r.field_classes)) return Step::Writer;
  PyObject* field_ptr = nullptr;
  const int alive = compat::weakref_get_ref(r.field.get(), &field_ptr);
  if (alive < 0) return Step::Error;
  Ref field = Ref::steal(field_ptr);
  if (!field) return Step::Writer;
  Ref field_dict = instance_dict(field.get());
  if (!field_dict) return Step::Writer;
  for (const Guard& attr : r.field_attrs) {
    PyObject* found = nullptr;
    if (dict_borrow(field_dict.get(), attr.key.get(), found) < 0) return Step::Error;
    if (found != attr.expected.get()) return Step::Writer;
  }
  if (r.late && (!served || served == Py_None)) return Step::Writer;
  Ref root = Ref::borrow(r.late ? served : field.get());
  for (;;) {
    Ref parent = Ref::steal(PyObject_GetAttr(root.get(), names.parent));
    if (!parent) return Step::Error;
    if (parent.get() == Py_None) break;
    root = std::move(parent);
  }
  Ref context = Ref::steal(PyObject_GetAttr(root.get(), names.context_attr));
  if (!context) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Step::Error;
    PyErr_Clear();
    return Step::Writer;
  }
  if (!PyDict_CheckExact(context.get())) return Step::Writer;
  PyObject* found = nullptr;
  int has = dict_borrow(context.get(), names.request, found);
  if (has <= 0) return has < 0 ? Step::Error : Step::Writer;
  Ref request = Ref::borrow(found);
  has = dict_borrow(context.get(), names.format, found);
  if (has < 0) return Step::Error;
  if (has && found != Py_None) return Step::Writer;

  // 2. DRF's reads, in get_url's order.
  Ref pk = Ref::steal(PyObject_GetAttr(value, names.pk));
  if (!pk) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Step::Error;
    PyErr_Clear();
  } else {
    pk = Ref::steal(PyObject_GetAttr(value, names.pk));
    if (!pk) return Step::Error;
    const int empty = PySequence_Contains(r.empty_pk.get(), pk.get());
    if (empty < 0) return Step::Error;
    if (empty) {
      out = Ref::borrow(Py_None);
      return Step::Done;
    }
  }
  Ref lookup_field = Ref::steal(PyObject_GetAttr(field.get(), names.lookup_field));
  if (!lookup_field) return Step::Error;
  Ref lookup_value = Ref::steal(PyObject_GetAttr(value, lookup_field.get()));
  if (!lookup_value) return Step::Error;
  Ref kwarg = Ref::steal(PyObject_GetAttr(field.get(), names.lookup_url_kwarg));
  if (!kwarg) return Step::Error;

  // 3. After them.
  bool stale = false;
  const Step step =
      build(r, names, value, request.get(), lookup_field.get(), lookup_value.get(), kwarg.get(), stale, out);
  if (step != Step::Tail) return step;
  PyObject* args[5] = {value, lookup_value.get(), request.get(), r.field_attrs[1].expected.get(), kwarg.get()};
  if (stale && plan->recipe == held) plan->recipe.reset();
  out = Ref::steal(PyObject_Vectorcall(r.tail.get(), args, 5, nullptr));
  return out ? Step::Done : Step::Error;
}

// The writer's own path: writer.traced(...) for a new recipe, or writer(...) while waiting.
PyObject* by_writer(LinkPlan* plan, const tools::Names& names, PyObject* const* args, size_t nargs) {
  if (!plan->writer) return tools::raise(PyExc_ReferenceError, "this link plan was cleared");
  Ref writer = Ref::borrow(plan->writer);
  if (plan->wait > 0) {
    --plan->wait;
    return PyObject_Vectorcall(writer.get(), args, nargs, nullptr);
  }
  Ref traced = Ref::steal(PyObject_GetAttr(writer.get(), names.traced));
  if (!traced) return nullptr;
  Ref pair = Ref::steal(PyObject_Vectorcall(traced.get(), args, nargs, nullptr));
  if (!pair) return nullptr;
  if (!PyTuple_CheckExact(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
    return tools::raise(PyExc_TypeError, "a link writer's traced() returns (link, recipe or None)");
  }
  PyObject* made = PyTuple_GET_ITEM(pair.get(), 1);
  if (made == Py_None) {
    plan->wait = retry_after;
  } else {
    Recipe* recipe = read_recipe(made);
    if (!recipe) return nullptr;
    plan->recipe.reset(recipe);
  }
  return Py_NewRef(PyTuple_GET_ITEM(pair.get(), 0));
}

PyObject* link_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return tools::guard([&]() -> PyObject* {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if ((kwnames && PyTuple_GET_SIZE(kwnames) > 0) || nargs < 1 || nargs > 2) {
      return tools::raise(PyExc_TypeError, "LinkPlan() takes the value and, optionally, the serializer served");
    }
    const tools::Names* names = tools::names();
    if (!names) return nullptr;
    LinkPlan* plan = as_plan(self);
    Ref keep = Ref::borrow(self);  // the plan stays alive while the user's code runs
    if (plan->recipe) {
      Ref out;
      switch (native(plan, *names, args[0], nargs == 2 ? args[1] : nullptr, out)) {
        case Step::Done:
          return out.release();
        case Step::Error:
          return nullptr;
        case Step::Writer:
        case Step::Tail:
          break;
      }
    }
    return by_writer(plan, *names, args, static_cast<size_t>(nargs));
  });
}

PyObject* link_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return tools::guard([&]() -> PyObject* {
    PyObject* writer = nullptr;
    static const char* keywords[] = {"writer", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:LinkPlan", const_cast<char**>(keywords), &writer)) {
      return nullptr;
    }
    if (!PyCallable_Check(writer)) return tools::type_error(writer, "callable", "writer");
    auto* plan = reinterpret_cast<LinkPlan*>(type->tp_alloc(type, 0));
    if (!plan) return nullptr;
    plan->vectorcall = link_call;
    plan->writer = Py_NewRef(writer);
    new (&plan->recipe) std::shared_ptr<const Recipe>();
    plan->wait = 0;
    return reinterpret_cast<PyObject*>(plan);
  });
}

int link_traverse(PyObject* self, visitproc visit, void* arg) {
  LinkPlan* plan = as_plan(self);
  Py_VISIT(plan->writer);
  if (plan->recipe) {
    if (int failed = plan->recipe->each([&](PyObject* o) { return visit(o, arg); })) return failed;
  }
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int link_clear(PyObject* self) {
  LinkPlan* plan = as_plan(self);
  Py_CLEAR(plan->writer);
  plan->recipe.reset();
  return 0;
}

void link_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  link_clear(self);
  as_plan(self)->recipe.~shared_ptr();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* get_writer(PyObject* self, void*) {
  PyObject* writer = as_plan(self)->writer;
  return Py_NewRef(writer ? writer : Py_None);
}

PyObject* get_native(PyObject* self, void*) { return PyBool_FromLong(as_plan(self)->recipe != nullptr); }

PyGetSetDef link_getset[] = {
    {"writer", get_writer, nullptr, "The host's writer, which builds the links the plan does not.", nullptr},
    {"native", get_native, nullptr, "True while a recipe lets the plan build links natively.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef link_members[] = {
    {"__vectorcalloffset__", compat::member_py_ssize_t, offsetof(LinkPlan, vectorcall), compat::member_readonly,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

constexpr const char link_doc[] =
    "LinkPlan(writer)\n--\n\n"
    "A hyperlinked field's to_representation: `plan(value)` or `plan(value, served)`, as `writer` is called.\n"
    "Links are built natively while the recipe `writer.traced()` last gave holds, else by the writer.";

PyType_Slot link_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(link_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(link_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(link_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(link_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_getset, link_getset},
    {Py_tp_members, link_members},
    {Py_tp_doc, const_cast<char*>(link_doc)},
    {0, nullptr},
};

PyType_Spec link_spec = {
    "brisal_core._brisal_core.LinkPlan",
    static_cast<int>(sizeof(LinkPlan)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
    link_slots,
};

tools::OnceObject type_cell;

}  // namespace

PyTypeObject* link_plan_type() {
  return reinterpret_cast<PyTypeObject*>(type_cell.get([] { return PyType_FromSpec(&link_spec); }));
}

}  // namespace repr
