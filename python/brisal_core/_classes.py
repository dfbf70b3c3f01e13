"""Facts about serializer classes that do not depend on an instance: which methods are DRF's own, how a
class builds its fields, and which loops count as DRF's. They are cached per class, for as long as the
class lives, and dropped when Django reports a changed setting."""

from __future__ import annotations

import inspect

from django.core.signals import setting_changed
from rest_framework import fields as f
from rest_framework import serializers as s

from brisal_core import _installed
from brisal_core._weakrefs import ClassMap  # noqa: F401  (kept here for its users)

# DRF's own serializer loops: the original methods, and the accelerated replacements that the host
# installs. A serializer whose method is one of these runs exactly DRF's loop.
ORIGINAL_SERIALIZER_REPR = s.Serializer.to_representation
ORIGINAL_SERIALIZER_TIV = s.Serializer.to_internal_value
ORIGINAL_LIST_REPR = s.ListSerializer.to_representation


def _not_own(cls, name) -> set:
    return set() if _installed.own(cls, name) else {vars(cls)[name]}


# (An original that is not DRF's own, a project's replacement made before this module was imported, is not
# DRF's loop.)
_ACCELERATED_SERIALIZER_REPR: set = {ORIGINAL_SERIALIZER_REPR} - _not_own(s.Serializer, "to_representation")
_ACCELERATED_SERIALIZER_TIV: set = {ORIGINAL_SERIALIZER_TIV} - _not_own(s.Serializer, "to_internal_value")
_ACCELERATED_LIST_REPR: set = {ORIGINAL_LIST_REPR} - _not_own(s.ListSerializer, "to_representation")


def register_loops(serializer_repr, serializer_tiv, list_repr) -> None:
    """Counts the given methods as DRF's loops: the replacements that run them natively."""
    _ACCELERATED_SERIALIZER_REPR.add(serializer_repr)
    _ACCELERATED_SERIALIZER_TIV.add(serializer_tiv)
    _ACCELERATED_LIST_REPR.add(list_repr)


# --- per-class caches --------------------------------------------------------------------------


# Per class (or model): a dict of facts, each computed once. Method names of a class are asked for on
# every call of the shared-plan path, so they have a map of their own.
_class_facts = ClassMap()
_method_names_of = ClassMap()


def _clear_caches(**kwargs):
    _class_facts.clear()
    _method_names_of.clear()


setting_changed.connect(_clear_caches, dispatch_uid="brisal_core.compiler.clear_caches")


def clear_caches() -> None:
    """Forgets every per-class fact (also done when Django reports a changed setting)."""
    _clear_caches()


def _cached(owner, key, compute):
    facts = _class_facts.get(owner)
    if facts is None:
        facts = {}
        _class_facts.set(owner, facts)
    try:
        return facts[key]
    except KeyError:
        value = facts[key] = compute()
        return value



def _method_names(cls: type) -> frozenset:
    names = _method_names_of.get(cls)
    if names is not None:
        return names
    found = set()
    for klass in cls.__mro__:
        found.update(name for name, value in vars(klass).items() if inspect.isfunction(value))
    names = frozenset(found)
    _method_names_of.set(cls, names)
    return names


def _instance_overrides(obj) -> list[str]:
    """Names of methods of the object's class that are shadowed by instance attributes."""
    attrs = getattr(obj, "__dict__", None)
    if not attrs:
        return []
    methods = _method_names(type(obj))
    if methods.isdisjoint(attrs):
        return []
    return [name for name, value in attrs.items() if name in methods and callable(value)]


def _validate_methods(cls: type) -> frozenset:
    """Names of the `validate_<field>` attributes that a serializer class defines."""

    def compute():
        names = set()
        for klass in cls.__mro__:
            names.update(name for name in vars(klass) if name.startswith("validate_"))
        return frozenset(names)

    return _cached(cls, "validate_methods", compute)


READ_METHODS = ("to_representation", "get_attribute")
WRITE_METHODS = ("to_internal_value", "run_validation", "validate_empty_values", "get_value", "run_validators")


def _is_drf_serializer_repr(cls) -> bool:
    return cls.to_representation in _ACCELERATED_SERIALIZER_REPR


def _is_drf_list_repr(cls) -> bool:
    return cls.to_representation in _ACCELERATED_LIST_REPR


def _is_drf_serializer_tiv(cls) -> bool:
    return cls.to_internal_value in _ACCELERATED_SERIALIZER_TIV


# --- how a serializer class builds its fields --------------------------------------------------

# The methods through which DRF builds a serializer's fields and validators. A class that defines any
# of them itself (or gets one from a class other than DRF's) builds its fields its own way.
FIELD_BUILDERS = (
    "fields", "get_fields", "_readable_fields", "_writable_fields", "get_field_names", "get_default_field_names",
    "build_field", "build_standard_field", "build_relational_field", "build_nested_field", "build_property_field",
    "build_url_field", "build_unknown_field", "include_extra_kwargs", "get_extra_kwargs",
    "get_uniqueness_extra_kwargs", "_get_model_fields", "get_validators", "get_unique_together_validators",
    "get_unique_for_date_validators", "get_unique_together_constraints", "_read_only_defaults",
    "run_validators", "validators",
)
# The classes whose methods count as DRF's own (the package's serializer mixin adds itself: its methods
# are the installed ones).
DRF_CLASSES = {s.Serializer, s.ModelSerializer, s.HyperlinkedModelSerializer, s.BaseSerializer, f.Field, object}
# The field classes a ModelSerializer builds its fields from, set as class attributes.
_MODEL_FIELD_CLASSES = ("serializer_field_mapping", "serializer_related_field", "serializer_related_to_field",
                        "serializer_url_field", "serializer_choice_field")
_CONSTRUCTORS = ("__new__", "__init__", "__deepcopy__")


def register_drf_class(cls) -> None:
    """Counts the methods of `cls` as DRF's own (a mixin whose methods are the installed ones)."""
    DRF_CLASSES.add(cls)


def owner_in(classes, name):
    """The first of `classes` that defines `name` itself."""
    for klass in classes:
        if name in klass.__dict__:
            return klass
    return None


def _own_builder(cls) -> str | None:
    """The first field-building method of `cls` that is not DRF's own, or None."""
    for name in FIELD_BUILDERS:
        owner = owner_in(cls.__mro__, name)
        if owner is not None and (owner not in DRF_CLASSES or not _installed.own(owner, name)):
            return name
    return None


def builds_like_drf(cls) -> bool:
    """True when every field-building method of the serializer class `cls` is DRF's own."""
    if not issubclass(cls, s.Serializer) or issubclass(cls, s.ListSerializer):
        return False
    if _own_builder(cls) is not None:
        return False
    # Serializer.run_validators ends in super().run_validators(): that must be Field's.
    mro = cls.__mro__
    after = mro[mro.index(s.Serializer) + 1:]
    return owner_in(after, "run_validators") is f.Field and _installed.own(f.Field, "run_validators")


def _is_drf_code(klass) -> bool:
    return klass in DRF_CLASSES or klass.__module__.partition(".")[0] == "rest_framework"


def _construction_problem(declared) -> str | None:
    """Why making a copy of the declared field `declared` (what DRF's get_fields does) may run code
    other than DRF's, or None."""
    classes = [type(declared)]
    if isinstance(declared, s.ListSerializer):
        classes.append(type(declared.child))
    for klass in classes:
        for name in _CONSTRUCTORS:
            owner = owner_in(klass.__mro__, name)
            if owner is not None and (not _is_drf_code(owner) or not _installed.own(owner, name)):
                return f"{klass.__name__} has its own {name}"
    return None


def field_building_problem(cls) -> str | None:
    """Why building the fields of an instance of the serializer class `cls` may run code other than
    DRF's own (and so have effects of its own: queries, say), or None when it runs only DRF's code:
    DRF's field-building methods, copies of declared fields whose classes construct themselves as DRF's
    do, and for a ModelSerializer DRF's own field classes."""
    if not issubclass(cls, s.Serializer) or issubclass(cls, s.ListSerializer):
        return f"{cls.__name__} is not a Serializer"
    name = _own_builder(cls)
    if name is not None:
        return f"{cls.__name__} builds its fields with its own {name}"
    if issubclass(cls, s.ModelSerializer):
        for name in _MODEL_FIELD_CLASSES:
            owner = owner_in(cls.__mro__, name)
            if owner is not None and not _is_drf_code(owner):
                return f"{cls.__name__} sets its own {name}"
    declared = getattr(cls, "_declared_fields", None)
    if not isinstance(declared, dict):
        return f"{cls.__name__} has no declared fields of DRF's kind"
    for fld in declared.values():
        problem = _construction_problem(fld)
        if problem is not None:
            return problem
    return None



def _write_allowed(serializer):
    cls = type(serializer)
    if cls.set_value is not s.Serializer.set_value:
        return False, f"{cls.__name__} overrides set_value"
    return True, None

