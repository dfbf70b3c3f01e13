// Reading field values: the native attribute chain with Django's relation caches, and the fallback to
// the DRF field's get_attribute(). Nothing in the native chain raises: it yields a value, None after
// ObjectDoesNotExist, or no result, and the caller then asks the field.
#include "getattr/read.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include "tools/compat.hpp"
#include "tools/runtime.hpp"

namespace getattr {
namespace {

// Types known not to be collections.abc.Mapping types, oldest first. Changes happen under the mutex, and
// no Python code runs under it; evicted types are released after unlocking. Look-ups read the slots
// without the lock: one racing with a change may miss a type that is being moved (the caller then
// repeats the isinstance test, as after an eviction), and never sees a type that was not in the cache
// at some point of the look-up.
class NonMappingTypes {
 public:
  static constexpr size_t kCapacity = 32;

  bool contains(PyTypeObject* type) noexcept {
    const size_t size = size_.load(std::memory_order_acquire);
    for (size_t i = 0; i < size; ++i) {
      if (types_[i].load(std::memory_order_relaxed) == reinterpret_cast<PyObject*>(type)) return true;
    }
    return false;
  }

  void add(PyTypeObject* type) {
    Ref evicted;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      size_t size = size_.load(std::memory_order_relaxed);
      for (size_t i = 0; i < size; ++i) {
        if (types_[i].load(std::memory_order_relaxed) == reinterpret_cast<PyObject*>(type)) return;
      }
      if (size == kCapacity) {
        evicted = Ref::steal(types_[0].load(std::memory_order_relaxed));
        size_.store(size - 1, std::memory_order_release);
        for (size_t i = 1; i < size; ++i) {
          types_[i - 1].store(types_[i].load(std::memory_order_relaxed), std::memory_order_release);
        }
        --size;
      }
      types_[size].store(Ref::borrow(reinterpret_cast<PyObject*>(type)).release(), std::memory_order_release);
      size_.store(size + 1, std::memory_order_release);
    }
  }

 private:
  std::mutex mutex_;
  std::array<std::atomic<PyObject*>, kCapacity> types_{};
  std::atomic<size_t> size_{0};
};

NonMappingTypes non_mapping_types;

enum class Access { Value, DoesNotExist, NoResult };

// Clears the pending exception and tells whether it was an ObjectDoesNotExist.
Access discard_error(PyObject* object_does_not_exist) {
  Ref exc = Ref::steal(compat::err_get_raised());
  if (exc && PyErr_GivenExceptionMatches(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), object_does_not_exist)) {
    return Access::DoesNotExist;
  }
  return Access::NoResult;
}

// The access rule: `name` read from `current` as an item of a mapping, else as an attribute; a callable
// result goes through the host's resolve_callable. May run arbitrary Python code; never leaves an
// exception set.
Access py_access(PyObject* current, PyObject* name, PyObject* object_does_not_exist, PyObject* resolve_callable,
                 Ref& out) {
  PyObject* raw = nullptr;
  if (PyDict_CheckExact(current)) {
    int found = compat::dict_get_item_ref(current, name, &raw);
    if (found <= 0) {
      if (found < 0) PyErr_Clear();
      return Access::NoResult;
    }
  } else {
    bool mapping = PyDict_Check(current);
    if (!mapping && !non_mapping_types.contains(Py_TYPE(current))) {
      const tools::Stdlib* lib = tools::stdlib();
      if (!lib) {
        PyErr_Clear();
        return Access::NoResult;
      }
      int is = PyObject_IsInstance(current, lib->mapping_class);
      if (is < 0) {
        PyErr_Clear();
        return Access::NoResult;
      }
      mapping = is == 1;
      if (!mapping) non_mapping_types.add(Py_TYPE(current));
    }
    raw = mapping ? PyObject_GetItem(current, name) : PyObject_GetAttr(current, name);
    if (!raw) return discard_error(object_does_not_exist);
  }
  Ref value = Ref::steal(raw);
  if (PyCallable_Check(value.get())) {
    PyObject* args[] = {value.get(), name};
    value = Ref::steal(PyObject_Vectorcall(resolve_callable, args, 2, nullptr));
    if (!value) {
      PyErr_Clear();
      return Access::NoResult;
    }
  }
  out = std::move(value);
  return Access::Value;
}

// A value cached under `cache_name` in current._state.fields_cache (Forward, ReverseOne); empty when
// there is none or `null` is false and the cached value is None. Never leaves an exception set.
Ref cached_related(PyObject* current, PyObject* cache_name, bool null) {
  Ref cache = fields_cache(current);
  if (!cache) return Ref();
  PyObject* raw = nullptr;
  int found = compat::dict_get_item_ref(cache.get(), cache_name, &raw);
  if (found < 0) PyErr_Clear();
  Ref value = Ref::steal(raw);
  if (found <= 0 || (!null && value.get() == Py_None)) return Ref();
  return value;
}

// The truth value of obj.<name>, or none when the read or the test raised (the exception is cleared).
std::optional<bool> attr_truth(PyObject* obj, PyObject* name) {
  Ref value = Ref::steal(PyObject_GetAttr(obj, name));
  int truth = value ? PyObject_IsTrue(value.get()) : -1;
  if (truth < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  return truth == 1;
}

// The prefetched list of a to-many relation (Many): the very _result_cache list of the query set cached
// under `cache_name`, when the required attributes are set and the prefetch is complete. Empty otherwise.
// Never leaves an exception set.
Ref cached_many(PyObject* current, const RelMany& rel) {
  for (const Ref& required : rel.required) {
    Ref value = Ref::steal(PyObject_GetAttr(current, required.get()));
    if (!value) {
      PyErr_Clear();
      return Ref();
    }
    if (value.get() == Py_None) return Ref();
  }
  const tools::Names* names = tools::names();
  Ref prefetched = Ref::steal(names ? PyObject_GetAttr(current, names->prefetched_objects_cache) : nullptr);
  if (!prefetched) {
    PyErr_Clear();
    return Ref();
  }
  if (!PyDict_Check(prefetched.get())) return Ref();
  PyObject* raw = nullptr;
  int found = compat::dict_get_item_ref(prefetched.get(), rel.cache_name.get(), &raw);
  if (found <= 0) {
    if (found < 0) PyErr_Clear();
    return Ref();
  }
  Ref queryset = Ref::steal(raw);
  Ref list = Ref::steal(PyObject_GetAttr(queryset.get(), names->result_cache));
  if (!list) {
    PyErr_Clear();
    return Ref();
  }
  if (!PyList_CheckExact(list.get())) return Ref();
  std::optional<bool> lookups = attr_truth(queryset.get(), names->prefetch_related_lookups);
  if (!lookups) return Ref();
  if (*lookups && attr_truth(queryset.get(), names->prefetch_done) != true) return Ref();
  return list;
}

}  // namespace

Ref fields_cache(PyObject* instance) {
  const tools::Names* names = tools::names();
  if (!names) {
    PyErr_Clear();
    return Ref();
  }
  Ref state = Ref::steal(PyObject_GetAttr(instance, names->state));
  Ref cache = Ref::steal(state ? PyObject_GetAttr(state.get(), names->fields_cache) : nullptr);
  if (!cache) {
    PyErr_Clear();
    return Ref();
  }
  if (!PyDict_Check(cache.get())) return Ref();
  return cache;
}

bool native_chain(PyObject* object_does_not_exist, PyObject* resolve_callable, PyObject* instance,
                  const std::vector<Step>& steps, Ref& out) {
  // `current` is borrowed: the instance, or the object `held` owns.
  PyObject* current = instance;
  Ref held;
  for (const Step& step : steps) {
    PyObject* name = nullptr;
    if (const auto* attr = std::get_if<AttrStep>(&step)) {
      name = attr->name.get();
    } else {
      const auto& rel = *std::get_if<RelStep>(&step);
      name = rel.name.get();
      if (reinterpret_cast<PyObject*>(Py_TYPE(current)) == rel.model.get()) {
        Ref cached;
        if (const auto* forward = std::get_if<RelForward>(&rel.relation)) {
          cached = cached_related(current, forward->cache_name.get(), forward->null);
        } else if (const auto* reverse = std::get_if<RelReverseOne>(&rel.relation)) {
          cached = cached_related(current, reverse->cache_name.get(), false);
        } else {
          cached = cached_many(current, *std::get_if<RelMany>(&rel.relation));
        }
        if (cached) {
          held = std::move(cached);
          current = held.get();
          continue;
        }
      }
    }
    Ref next;
    switch (py_access(current, name, object_does_not_exist, resolve_callable, next)) {
      case Access::Value:
        held = std::move(next);
        current = held.get();
        break;
      case Access::DoesNotExist:
        out = Ref::borrow(Py_None);
        return true;
      case Access::NoResult:
        return false;
    }
  }
  out = held ? std::move(held) : Ref::borrow(current);
  return true;
}

tools::Lookup python_get(const config::Config& config, PyObject* field, PyObject* instance, Ref& out) {
  const tools::Names* names = tools::names();
  if (!names) return tools::Lookup::Error;
  Ref value = Ref::steal(PyObject_CallMethodOneArg(field, names->get_attribute, instance));
  if (value) {
    out = std::move(value);
    return tools::Lookup::Present;
  }
  PyObject* exc = compat::err_get_raised();
  if (!exc) return tools::Lookup::Error;  // the interpreter's SystemError path; nothing to classify
  if (PyErr_GivenExceptionMatches(reinterpret_cast<PyObject*>(Py_TYPE(exc)), config.skip_field)) {
    Py_DECREF(exc);
    return tools::Lookup::Absent;
  }
  compat::err_set_raised(exc);
  return tools::Lookup::Error;
}

tools::Lookup read_value(const Get& get, PyObject* field, PyObject* instance, const config::Config& config, Ref& out) {
  switch (get.kind) {
    case GetKind::Attrs:
      if (get.only_name) {
        switch (py_access(instance, get.only_name, config.object_does_not_exist, config.resolve_callable, out)) {
          case Access::Value:
            return tools::Lookup::Present;
          case Access::DoesNotExist:
            out = Ref::borrow(Py_None);
            return tools::Lookup::Present;
          case Access::NoResult:
            return python_get(config, field, instance, out);
        }
      }
      if (native_chain(config.object_does_not_exist, config.resolve_callable, instance, get.steps, out)) {
        return tools::Lookup::Present;
      }
      return python_get(config, field, instance, out);
    case GetKind::Many: {
      Ref value;
      if (native_chain(config.object_does_not_exist, config.resolve_callable, instance, get.steps, value) &&
          PyList_CheckExact(value.get())) {
        out = std::move(value);
        return tools::Lookup::Present;
      }
      value.reset();
      return python_get(config, field, instance, out);
    }
    case GetKind::Star:
      out = Ref::borrow(instance);
      return tools::Lookup::Present;
    case GetKind::PkAttname: {
      if (get.from_dict) {
        const tools::Names* names = tools::names();
        Ref dict = Ref::steal(names ? PyObject_GetAttr(instance, names->dunder_dict) : nullptr);
        if (!dict) {
          PyErr_Clear();
        } else if (PyDict_Check(dict.get())) {
          PyObject* raw = nullptr;
          int found = compat::dict_get_item_ref(dict.get(), get.attname.get(), &raw);
          if (found > 0) {
            out = Ref::steal(raw);
            return tools::Lookup::Present;
          }
          if (found < 0) PyErr_Clear();
        }
      }
      Ref value = Ref::steal(PyObject_GetAttr(instance, get.attname.get()));
      if (value) {
        out = std::move(value);
        return tools::Lookup::Present;
      }
      PyErr_Clear();
      return python_get(config, field, instance, out);
    }
    case GetKind::Python:
      return python_get(config, field, instance, out);
  }
  return python_get(config, field, instance, out);
}

}  // namespace getattr
