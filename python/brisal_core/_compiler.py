"""Turns a bound DRF serializer instance into a `CompiledSerializer` and a per-field report.

A field gets a native plan only where the native result is exactly what the DRF field itself returns;
every other field is described with the "python" kinds, and the reason is kept for `explain()`.
Facts that do not depend on the serializer instance (method overrides of a class, relation steps of a
model, settings) are cached per class and dropped when Django reports a changed setting.
"""

from __future__ import annotations

import contextlib
import datetime
import inspect
import operator
import threading
import weakref
from dataclasses import dataclass, field as dc_field

from django.core import validators as dj_validators
from django.core.signals import setting_changed
from django.db import models
from django.db.models.fields import related_descriptors as rd
from rest_framework import fields as f
from rest_framework import relations as r
from rest_framework import serializers as s
from rest_framework.exceptions import ErrorDetail, ValidationError
from rest_framework.settings import api_settings
from rest_framework.utils import humanize_datetime
from rest_framework.validators import ProhibitSurrogateCharactersValidator

from brisal_core import _links
from brisal_core._brisal_core import CompiledSerializer

ENTRY_ATTR = "_brisal_core_entry"

# DRF's own serializer loops: the original methods, and the accelerated replacements that the host
# installs. A serializer whose method is one of these runs exactly DRF's loop.
ORIGINAL_SERIALIZER_REPR = s.Serializer.to_representation
ORIGINAL_SERIALIZER_TIV = s.Serializer.to_internal_value
ORIGINAL_LIST_REPR = s.ListSerializer.to_representation
ACCELERATED_SERIALIZER_REPR: set = {ORIGINAL_SERIALIZER_REPR}
ACCELERATED_SERIALIZER_TIV: set = {ORIGINAL_SERIALIZER_TIV}
ACCELERATED_LIST_REPR: set = {ORIGINAL_LIST_REPR}

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1


# --- per-class caches --------------------------------------------------------------------------


class ClassMap:
    """Facts about classes kept exactly as long as the class lives: keyed by the class's id, with a weak
    reference whose callback drops the entry when the class is freed, so that classes made at run time
    (per request, by a factory) are not kept. A value must not refer to its class, or the class would
    never be freed."""

    __slots__ = ("_data",)

    def __init__(self):
        self._data: dict = {}

    def get(self, cls, default=None):
        item = self._data.get(id(cls))
        if item is not None and item[0]() is cls:
            return item[1]
        return default

    def set(self, cls, value) -> None:
        key = id(cls)
        data = self._data

        def drop(ref, key=key, data=data):
            item = data.get(key)
            if item is not None and item[0] is ref:
                del data[key]

        data[key] = (weakref.ref(cls, drop), value)

    def clear(self) -> None:
        self._data.clear()

    def __len__(self) -> int:
        return len(self._data)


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


def _model_ref(model):
    return None if model is None else weakref.ref(model)


def _iso(fmt) -> bool:
    return isinstance(fmt, str) and fmt.lower() == f.ISO_8601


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
    return cls.to_representation in ACCELERATED_SERIALIZER_REPR


def _is_drf_list_repr(cls) -> bool:
    return cls.to_representation in ACCELERATED_LIST_REPR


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
        if owner is not None and owner not in DRF_CLASSES:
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
    return owner_in(after, "run_validators") is f.Field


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
            if owner is not None and not _is_drf_code(owner):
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


# --- the entry kept on each serializer instance ------------------------------------------------


@dataclass
class FieldReport:
    name: str
    read: tuple[str, str] | None = None
    write: tuple[str, bool] | None = None
    read_reasons: list[str] = dc_field(default_factory=list)
    write_reasons: list[str] = dc_field(default_factory=list)


class Side:
    """The compiled read or write side of one serializer instance (or of a class's shared plans).

    `deps` are the DRF settings the plans were built from, as (name, value) pairs: DRF reads them on every
    call, so the plans stand only while each still has that very value. `pending` lists the nested
    serializers that the plans leave to Python until a value reaches them, or whose own plans do, as
    (serializer, "read"/"write", side embedded now or None): once one of them is compiled the plans are
    built again with it. `checks` says whether either needs looking at."""

    __slots__ = ("compiled", "needs_tz", "deps", "deps_get", "deps_values", "pending", "checks", "partial", "pure")

    def __init__(self, compiled, needs_tz, deps=(), pending=()):
        # For a validation side: True when its plans hand nothing to Python code (no field converted or
        # checked in Python, no validate_<field>, no callable default, the same for nested plans), so that
        # running the same input again through DRF repeats nothing a program could see.
        self.pure = True
        # For a validation side: the root serializer's partial flag it was built under (its plans report a
        # missing required field themselves, which a partial update skips); None for representation.
        self.partial = None
        self.compiled = compiled
        self.needs_tz = needs_tz
        self.deps = deps
        # `deps_get(api_settings) == deps_values` while the settings hold (one C call for the hot paths).
        self.deps_get = operator.attrgetter(*(name for name, _ in deps)) if deps else None
        self.deps_values = (deps[0][1] if len(deps) == 1 else tuple(value for _, value in deps)) if deps else None
        self.pending = pending
        self.checks = bool(deps or pending)


def stale(side) -> bool:
    """True when the plans of `side` no longer stand for DRF's loop: a setting they were built from has
    another value now, or a nested serializer they leave to Python has been compiled since."""
    if side.deps_get is not None and side.deps_get(api_settings) != side.deps_values:
        return True
    for nested, kind, embedded in side.pending:
        if current_side(nested, kind) is not embedded:
            return True
        if embedded is not None and embedded.checks and stale(embedded):
            return True
    return False


def current_side(serializer, kind):
    """The compiled side ("read" or "write") that `serializer` holds now, or None."""
    entry = serializer.__dict__.get(ENTRY_ATTR)
    side = None if entry is None else getattr(entry, kind)
    return side if side is not None and side.compiled is not None else None


class Entry:
    """What brisal_core keeps on a serializer instance: each side compiled on its first use. `inner` and
    `size` are the fields' own dict and its size when the entry was made: DRF's loop iterates that dict,
    so plans made for it stand only while no field was added or removed."""

    __slots__ = ("fields", "inner", "size", "read", "write", "both", "native_write", "write_reason")

    def __init__(self, serializer, fields):
        self.fields = fields
        inner = getattr(fields, "fields", None)
        self.inner = inner if isinstance(inner, dict) else {}
        self.size = len(self.inner)
        self.read = None
        self.write = None
        self.both = None
        self.native_write, self.write_reason = _write_allowed(serializer)

    def holds(self, fields) -> bool:
        """True while the entry was made for these fields, none added or removed since."""
        return self.fields is fields and len(self.inner) == self.size


def entry_for(serializer) -> Entry:
    fields = serializer.fields
    entry = serializer.__dict__.get(ENTRY_ATTR)
    if entry is None or not entry.holds(fields):
        entry = serializer.__dict__[ENTRY_ATTR] = Entry(serializer, fields)
    return entry


# Serializers that could not be compiled, as (class name, "Type: message") pairs, at most 100: they run
# DRF's own loops, and the tests check that this stays empty. Only text is kept: an exception would keep
# its traceback, and with it every frame of the call that compiled (the instance, the request).
COMPILE_FAILURES: list = []
_FAILED = Side(None, False)


def _failed(serializer, exc, kind=None) -> Side:
    """Records a failed compile; with `kind`, the serializer's class is not compiled for that side again
    (its instances run DRF's loop) until the per-class facts are cleared."""
    if len(COMPILE_FAILURES) < 100:
        COMPILE_FAILURES.append((type(serializer).__name__, f"{type(exc).__name__}: {exc}"))
    if kind is not None:
        _cached(type(serializer), ("failed", kind), lambda: True)
    return _FAILED


# The serializer classes being compiled on this thread, outermost first: a nested serializer of a class
# already on it is left to Python until a value reaches it (the class nests itself).
_compiling = threading.local()


@contextlib.contextmanager
def _compiling_class(cls):
    stack = getattr(_compiling, "stack", None)
    if stack is None:
        stack = _compiling.stack = []
    stack.append(cls)
    try:
        yield
    finally:
        stack.pop()


def _being_compiled(cls) -> bool:
    return cls in getattr(_compiling, "stack", ())


def _compile_side(serializer, kind) -> Side:
    cls = type(serializer)
    facts = _class_facts.get(cls)
    if facts is not None and facts.get(("failed", kind)):
        return _FAILED
    with _compiling_class(cls):
        try:
            compiler = _Compiler(serializer)
            if kind == "read":
                schemas = [compiler.read_schema(fld, _DISCARD) for fld in serializer._readable_fields]
                compiled = CompiledSerializer(schemas, [])
            else:
                schemas = [compiler.write_schema(fld, _DISCARD) for fld in serializer._writable_fields]
                compiled = CompiledSerializer([], schemas)
                side = compiler.side(compiled)
                side.partial = root_partial(serializer)
                return side
            return compiler.side(compiled)
        except Exception as exc:  # a field set-up the compiler does not foresee: DRF does the work
            return _failed(serializer, exc, kind)


def root_partial(serializer) -> bool:
    """The partial flag of the serializer's root, as DRF's fields read it."""
    while serializer.parent is not None:
        serializer = serializer.parent
    return bool(getattr(serializer, "partial", False))


def read_side(serializer) -> Side:
    """The compiled representation of a serializer instance, built on first use and kept on it (built
    again when it went stale). A side whose `compiled` is None could not be compiled; its serializer keeps
    DRF's loop. Raises what reading `serializer.fields` raises."""
    entry = entry_for(serializer)
    side = entry.read
    if side is None or (side.checks and stale(side)):
        side = entry.read = _compile_side(serializer, "read")
    return side


def write_side(serializer) -> Side:
    """The compiled validation of a serializer instance (see read_side)."""
    entry = entry_for(serializer)
    side = entry.write
    if (side is None or (side.checks and stale(side))
            or (side.partial is not None and side.partial != root_partial(serializer))):
        side = entry.write = _compile_side(serializer, "write")
    return side


def compiled_both(serializer) -> CompiledSerializer:
    """Both sides in one `CompiledSerializer` (for `compile_serializer`), kept on the instance."""
    entry = entry_for(serializer)
    if entry.both is None:
        with _compiling_class(type(serializer)):
            entry.both = _Compiler(serializer).build().compiled
    return entry.both


def _write_allowed(serializer):
    cls = type(serializer)
    if cls.set_value is not s.Serializer.set_value:
        return False, f"{cls.__name__} overrides set_value"
    return True, None


@dataclass
class Report:
    compiled: CompiledSerializer
    native_write: bool
    write_reason: str | None
    reports: list[FieldReport]


class _Discard(list):
    """A reasons list that keeps nothing: compiling for use needs no report."""

    def append(self, item):
        pass

    def extend(self, items):
        pass


_DISCARD = _Discard()


# --- references held by compiled serializers ----------------------------------------------------
#
# A CompiledSerializer does not take part in the interpreter's cycle collection, and it is kept on the
# serializer instance that it was compiled from. Fields (and bound methods) refer back to that
# serializer, so strong references from the compiled object to them would form a cycle that is never
# collected: every compiled serializer, with its instance data, would live for ever. The compiled
# object therefore holds fields through weak proxies and methods through weak references; the
# serializer instance keeps them alive for as long as the compiled object is used through it.


def _weak(obj):
    """A weak proxy of a field (attribute access and calls go to the field while it lives)."""
    try:
        return weakref.proxy(obj)
    except TypeError:  # an object that cannot be weakly referenced cannot refer back either
        return obj


class _WeakCallable:
    """Calls a method or callable through a weak reference (see above)."""

    __slots__ = ("ref",)

    def __init__(self, ref):
        self.ref = ref

    def __call__(self, *args):
        target = self.ref()
        if target is None:
            raise ReferenceError("the serializer of this compiled plan no longer exists")
        return target(*args)


def _weak_callable(method):
    """Bound methods are held weakly; any other callable (a function, which does not refer back to the
    serializer) is held as it is, since it may exist only through this reference."""
    if inspect.ismethod(method):
        return _WeakCallable(weakref.WeakMethod(method))
    return method


class _LoopHook(_WeakCallable):
    """A serializer's method called from within its field loop (a SerializerMethodField's method, a
    validate_<field> method). DRF's loop walks the serializer's fields dict itself, so code that adds or
    removes a field while it runs makes DRF's next step raise; this raises the same right after the call."""

    __slots__ = ("inner", "size")

    def __init__(self, ref, inner):
        super().__init__(ref)
        self.inner = weakref.ref(inner)
        self.size = len(inner.fields)

    def __call__(self, *args):
        target = self.ref()
        if target is None:
            raise ReferenceError("the serializer of this compiled plan no longer exists")
        result = target(*args)
        fields = self.inner()
        if fields is not None and len(fields.fields) != self.size:
            raise RuntimeError("dictionary changed size during iteration")
        return result


def _loop_hook(method, serializer):
    """`method` of `serializer` held weakly and watched as `_LoopHook` describes, where the serializer's
    fields are DRF's BindingDict; else as `_weak_callable` holds it."""
    fields = serializer.__dict__.get("fields")
    if inspect.ismethod(method) and isinstance(getattr(fields, "fields", None), dict):
        try:
            return _LoopHook(weakref.WeakMethod(method), fields)
        except TypeError:  # fields that cannot be weakly referenced
            pass
    return _weak_callable(method)


# --- model relations -------------------------------------------------------------------------


def _model_of(serializer):
    if isinstance(serializer, s.ModelSerializer):
        meta = getattr(serializer, "Meta", None)
        model = getattr(meta, "model", None)
        if isinstance(model, type) and issubclass(model, models.Model):
            return model
    return None


_MODEL_PK = models.Model.__dict__["pk"]


def _required_names(model, *attnames) -> list[str]:
    """What must be set on an instance of `model` before its prefetched to-many objects stand for the
    relation: the primary key (Django's managers and DRF's ManyRelatedField test `instance.pk`; where
    `pk` is Django's own property that is the key column itself, read without the property) and the
    columns the relation joins on."""
    pk = "pk"
    if inspect.getattr_static(model, "pk", None) is _MODEL_PK and model._meta.pk is not None:
        pk = model._meta.pk.attname
    names = [pk]
    for name in attnames:
        if name not in names:
            names.append(name)
    return names


def _cache_name(relation) -> str:
    """The key of a relation's cached object in `_state.fields_cache` (and of a reverse relation's prefetched
    objects): the `cache_name` attribute (Django 5.1+) or `get_cache_name()` (before)."""
    name = getattr(relation, "cache_name", None)
    return name if isinstance(name, str) else relation.get_cache_name()


def _relation_step(model, name):
    """(step, next model) for attribute `name` of `model`; a plain name when no relation applies."""

    def compute():
        descriptor = inspect.getattr_static(model, name, None)
        kind = type(descriptor)
        try:
            if kind in (rd.ForwardManyToOneDescriptor, rd.ForwardOneToOneDescriptor):
                fk = descriptor.field
                step = {"kind": "forward", "cache_name": _cache_name(fk), "null": bool(fk.null), "name": name}
                return step, _model_ref(fk.related_model)
            if kind is rd.ReverseOneToOneDescriptor:
                rel = descriptor.related
                step = {"kind": "reverse_one", "cache_name": _cache_name(rel), "name": name}
                return step, _model_ref(rel.related_model)
            if kind is rd.ReverseManyToOneDescriptor:
                rel = descriptor.rel
                fk = descriptor.field
                required = _required_names(model, *(t.attname for t in fk.foreign_related_fields))
                step = {"kind": "many", "cache_name": _cache_name(rel), "required": required, "name": name}
                return step, None
            if kind is rd.ManyToManyDescriptor:
                rel = descriptor.rel
                m2m = descriptor.field
                through = rel.through._meta
                if descriptor.reverse:
                    cache_name = m2m.related_query_name()
                    source = through.get_field(m2m.m2m_reverse_field_name())
                else:
                    cache_name = m2m.name
                    source = through.get_field(m2m.m2m_field_name())
                required = _required_names(model, *(rh.attname for _lh, rh in source.related_fields))
                step = {"kind": "many", "cache_name": cache_name, "required": required, "name": name}
                return step, None
        except Exception:  # an unusual relation set-up: read it by name
            return name, None
        return name, None

    # Kept per model without the model itself (and the next model weakly), so that the cache does not
    # keep a model class alive; each use gets a step dict of its own.
    step, next_ref = _cached(model, ("relation", name), compute)
    next_model = None if next_ref is None else next_ref()
    if isinstance(step, dict):
        step = {**step, "model": model}
    return step, next_model


def _steps(model, source_attrs) -> list:
    """The get plan steps of `source_attrs` read from instances of `model` (None: any object)."""
    steps = []
    for index, name in enumerate(source_attrs):
        if model is None:
            steps.append(name)
            continue
        step, model = _relation_step(model, name)
        if isinstance(step, dict) and step["kind"] == "many" and index != len(source_attrs) - 1:
            step, model = name, None
        steps.append(step)
    return steps


def _to_many_model(model, name):
    """The model whose instances the to-many relation `name` of `model` yields, or None."""

    def compute():
        descriptor = inspect.getattr_static(model, name, None)
        kind = type(descriptor)
        if kind is rd.ReverseManyToOneDescriptor:
            related = descriptor.rel.related_model
        elif kind is rd.ManyToManyDescriptor:
            related = descriptor.rel.related_model if descriptor.reverse else descriptor.rel.model
        else:
            return None
        return related if isinstance(related, type) and issubclass(related, models.Model) else None

    if model is None:
        return None
    ref = _cached(model, ("to_many_model", name), lambda: _model_ref(compute()))
    return None if ref is None else ref()


def _integer_key_attname(model):
    """The column of `model`'s primary key when `pk` is Django's own property over a concrete integer
    field (so reading the column gives what `pk` gives), or None."""
    if model is None or inspect.getattr_static(model, "pk", None) is not _MODEL_PK:
        return None
    pk = model._meta.pk
    if pk is None or not pk.concrete or not isinstance(pk, models.IntegerField):
        return None
    return pk.attname


def _concrete_forward_attname(model, name):
    """The column attribute of a concrete forward key `name` of `model`, or None."""

    def compute():
        descriptor = inspect.getattr_static(model, name, None)
        if type(descriptor) not in (rd.ForwardManyToOneDescriptor, rd.ForwardOneToOneDescriptor):
            return None
        fk = descriptor.field
        if not fk.concrete or len(fk.foreign_related_fields) != 1:
            return None
        return fk.attname

    return _cached(model, ("attname", name), compute)


class _PrimaryKeyRead:
    """Stands for a PrimaryKeyRelatedField in a read plan that takes the key from the foreign key column.

    The "pk" plan outputs the value it is given unchanged, which is right for the column value. When the
    column cannot be read (the instance is a dict, say, such as validated data), the field's own
    get_attribute runs instead and gives a PKOnlyObject or the related object; this turns it into what
    DRF's loop outputs for it: None for a missing object or key, else the field's to_representation.
    """

    __slots__ = ("field",)

    def __init__(self, field):
        self.field = field

    def get_attribute(self, instance):
        value = self.field.get_attribute(instance)
        if value is None or (isinstance(value, r.PKOnlyObject) and value.pk is None):
            return None
        return self.field.to_representation(value)

    def to_representation(self, value):
        return self.field.to_representation(value)


# --- validators ------------------------------------------------------------------------------

_BUILTIN_CHAR_VALIDATORS = (dj_validators.ProhibitNullCharactersValidator, ProhibitSurrogateCharactersValidator)
# What an EmailValidator instance may hold for the native check to stand for it: its message and code
# (used only on failure), an allow-list (it only widens what passes), and the constructor arguments
# that Django's deconstructible classes record on every instance (each one also sets one of the
# attributes above, or the validator is not covered).
_EMAIL_VALIDATOR_ATTRS = {"message", "code", "domain_allowlist", "_constructor_args"}


def _exact_int(value) -> bool:
    return type(value) is int and INT64_MIN <= value <= INT64_MAX


def _covered_length(v, plan, key) -> bool:
    bound = plan.get(key)
    return bound is not None and type(v.limit_value) is int and v.limit_value == bound


def _validator_covered(v, plan: dict) -> bool:
    """True when the native plan only accepts values that validator `v` accepts."""
    kind = plan["type"]
    t = type(v)
    if kind == "char":
        if t in _BUILTIN_CHAR_VALIDATORS:
            return True
        if t is dj_validators.MaxLengthValidator:
            return _covered_length(v, plan, "max_length")
        if t is dj_validators.MinLengthValidator:
            return _covered_length(v, plan, "min_length")
        if t is dj_validators.EmailValidator:
            return plan.get("email", False) and set(vars(v)) <= _EMAIL_VALIDATOR_ATTRS
        return False
    if kind == "list":
        if t is dj_validators.MaxLengthValidator:
            return _covered_length(v, plan, "max_length")
        if t is dj_validators.MinLengthValidator:
            return _covered_length(v, plan, "min_length")
        return False
    if kind in ("int", "float"):
        if t is dj_validators.MaxValueValidator:
            key = "max_value"
        elif t is dj_validators.MinValueValidator:
            key = "min_value"
        else:
            return False
        bound = plan.get(key)
        limit = v.limit_value
        if bound is None or type(limit) not in (int, float) or limit != bound:
            return False
        return kind == "int" or float(limit) == limit
    if kind == "duration":
        key = {dj_validators.MaxValueValidator: "max_value", dj_validators.MinValueValidator: "min_value"}.get(t)
        bound = plan.get(key) if key else None
        return bound is not None and type(v.limit_value) is datetime.timedelta and v.limit_value == bound
    return False


def _validator_name(v) -> str:
    return type(v).__name__


# --- the compiler ----------------------------------------------------------------------------


def _unmapped(fld, handlers, method: str, plain_reason: str, reasons: list[str]) -> dict:
    """The "python" schema of a field that has no native plan, with the reason added to `reasons`: a
    subclass of a mapped DRF class says whether it overrides `method`; anything else gets `plain_reason`."""
    cls = type(fld)
    if _is_drf_code(cls):
        reasons.append(plain_reason)
        return {"type": "python"}
    for base in handlers:
        if isinstance(fld, base):
            if getattr(cls, method) is not getattr(base, method):
                reasons.append(f"{base.__name__} subclass overrides {method}")
            else:
                reasons.append(f"{cls.__name__} is a subclass of {base.__name__}; only DRF's own classes run natively")
            return {"type": "python"}
    reasons.append(plain_reason)
    return {"type": "python"}


class _Compiler:
    def __init__(self, serializer):
        self.serializer = serializer
        self.model = _model_of(serializer)
        self.needs_tz = False
        self.validate_names = _validate_methods(type(serializer))
        self.deps: dict = {}
        self.pending: list = []
        # Plans shared by the instances of a class: a method field looks its method up on the instance
        # served at each call ("method_of") instead of holding this serializer's bound method.
        self.late_methods = False
        # Whether a validation plan hands anything to Python code (see Side.pure), and the ids of the
        # nested val schemas built here whose plans do.
        self.impure = False
        self.impure_nested: set[int] = set()

    def side(self, compiled) -> Side:
        side = Side(compiled, self.needs_tz, tuple(self.deps.items()), tuple(self.pending))
        side.pure = not self.impure
        return side

    def setting_of(self, fld, attr, name):
        """What DRF's field reads as `getattr(field, attr, api_settings.<name>)`; a setting read is
        recorded, since the plans then hold only while it keeps its value."""
        try:
            return getattr(fld, attr)
        except AttributeError:
            value = self.deps[name] = getattr(api_settings, name)
            return value

    def deferred(self, ser, kind, reasons, prefix="") -> bool:
        """True when the nested serializer `ser` is left to Python until a value reaches it: compiling it
        now would build fields that DRF builds only then. It is compiled when that happens, and these
        plans are built again with it."""
        lazy = self.lazy_reason(ser)
        if not lazy:
            return False
        reasons.append(f"{prefix}{type(ser).__name__} is compiled when a value first reaches it ({lazy})")
        self.pending.append((ser, kind, None))
        return True

    def nested_side(self, ser, kind, reasons, prefix=""):
        """The compiled `kind` side of the nested serializer `ser`, or None when its values go to Python
        (deferred, see above, or it cannot be compiled)."""
        if self.deferred(ser, kind, reasons, prefix):
            return None
        side = read_side(ser) if kind == "read" else write_side(ser)
        if side.compiled is None:
            reasons.append(f"{prefix}{type(ser).__name__} could not be compiled")
            return None
        self.needs_tz |= side.needs_tz
        self.deps.update(side.deps)
        if side.pending:
            self.pending.append((ser, kind, side))
        return side

    def lazy_reason(self, ser) -> str | None:
        """Why the nested serializer `ser` must not be compiled before a value reaches it, or None."""
        if "fields" in ser.__dict__:  # built already: compiling builds nothing
            return None
        cls = type(ser)
        if _being_compiled(cls):
            return f"{cls.__name__} nests itself"
        return field_building_problem(cls)

    def build(self) -> Report:
        """Compiles both sides and records, per field, the plans chosen and why any part runs in Python."""
        ser = self.serializer
        fields = ser.fields
        reports: dict[str, FieldReport] = {}
        read = []
        for fld in ser._readable_fields:
            rep = reports.setdefault(fld.field_name, FieldReport(fld.field_name))
            schema = self.read_schema(fld, rep.read_reasons)
            rep.read = ((schema.get("get") or {}).get("type", "python"), _repr_kind(schema["repr"]))
            read.append(schema)
        write = []
        for fld in ser._writable_fields:
            rep = reports.setdefault(fld.field_name, FieldReport(fld.field_name))
            schema = self.write_schema(fld, rep.write_reasons)
            rep.write = (_val_kind(schema["val"]), schema["python_validators"])
            write.append(schema)
        order = {name: index for index, name in enumerate(fields)}
        ordered = sorted(reports.values(), key=lambda rep: order.get(rep.name, len(order)))
        native_write, write_reason = _write_allowed(ser)
        return Report(CompiledSerializer(read, write), native_write, write_reason, ordered)

    # ---- read side ----

    def read_schema(self, fld, reasons: list[str]) -> dict:
        schema = {"name": fld.field_name, "field": _weak(fld)}
        overrides = _instance_overrides(fld)
        repr_schema = self.repr_schema(fld, reasons, overrides)
        get = self.get_schema(fld, schema, repr_schema, reasons, overrides)
        if get is not None:
            schema["get"] = get
        schema["repr"] = repr_schema
        return schema

    def get_schema(self, fld, schema, repr_schema, reasons, overrides):
        cls = type(fld)
        if "get_attribute" in overrides:
            reasons.append("the field instance overrides get_attribute")
            return None
        if cls is r.PrimaryKeyRelatedField or cls is r.ManyRelatedField:
            return self.related_get(fld, schema, repr_schema, reasons)
        if cls is f.ModelField:
            return {"type": "star"}
        # RelatedField.get_attribute is Field.get_attribute where use_pk_only_optimization() is False,
        # as it is for these classes.
        if cls.get_attribute is not f.Field.get_attribute and cls not in _RELATED_PLAIN_GET \
                and not _identity_get(fld):
            if cls.get_attribute is r.RelatedField.get_attribute:
                reasons.append(f"{cls.__name__} reads the related object's key in Python (get_attribute)")
            else:
                reasons.append(f"{cls.__name__} overrides get_attribute")
            return None
        if not fld.source_attrs:
            return {"type": "star"}
        return {"type": "attrs", "attrs": _steps(self.model, fld.source_attrs)}

    def related_get(self, fld, schema, repr_schema, reasons):
        if type(fld) is r.PrimaryKeyRelatedField:
            if repr_schema["type"] != "pk":
                return None
            attname = None
            if self.model is not None and len(fld.source_attrs) == 1:
                attname = _concrete_forward_attname(self.model, fld.source_attrs[0])
            if attname is None:
                repr_schema.clear()
                repr_schema["type"] = "python"
                reasons.append("primary key of a relation that is not a concrete forward key runs in Python")
                return None
            schema["field"] = _PrimaryKeyRead(_weak(fld))
            return {"type": "pk_attname", "attname": attname, "from_dict": True}
        # ManyRelatedField
        if repr_schema["type"] not in ("pk_many", "list"):
            return None
        steps = _steps(self.model, fld.source_attrs)
        if not steps or not isinstance(steps[-1], dict) or steps[-1]["kind"] != "many":
            reasons.append("related objects not read through a to-many relation run in Python")
            return None
        if repr_schema["type"] == "pk_many" and len(fld.source_attrs) == 1:
            attname = _integer_key_attname(_to_many_model(self.model, fld.source_attrs[0]))
            if attname is not None:
                # Each related object's key straight from its column: what Django's `pk` property
                # returns there, without running the property for every object. A value of another
                # type goes to the child relation's to_representation, which reads `pk` itself.
                repr_schema.clear()
                repr_schema.update({"type": "list", "child": {"type": "model_attr", "attname": attname},
                                    "child_field": _weak(fld.child_relation)})
        return {"type": "many", "attrs": steps}

    def repr_schema(self, fld, reasons: list[str], overrides=None) -> dict:
        if overrides is None:
            overrides = _instance_overrides(fld)
        shadowed = [n for n in overrides if n in READ_METHODS] if overrides else overrides
        if shadowed:
            reasons.append(f"the field instance overrides {', '.join(shadowed)}")
            return {"type": "python"}
        cls = type(fld)
        handler = _REPR_HANDLERS.get(cls)
        if handler is not None:
            return handler(self, fld, reasons)
        if isinstance(fld, r.HyperlinkedRelatedField):
            return _repr_hyperlink(self, fld, reasons)
        if isinstance(fld, s.ListSerializer):
            return self.nested_many_repr(fld, reasons)
        if isinstance(fld, s.BaseSerializer):
            return self.nested_repr(fld, reasons)
        return _unmapped(fld, _REPR_HANDLERS, "to_representation", f"{cls.__name__} runs in Python", reasons)

    def nested_repr(self, fld, reasons):
        if not _is_drf_serializer_repr(type(fld)):
            reasons.append(f"its own to_representation runs ({type(fld).__name__})")
            return {"type": "python"}
        side = self.nested_side(fld, "read", reasons)
        if side is None:
            return {"type": "python"}
        return {"type": "nested", "serializer": side.compiled}

    def nested_many_repr(self, fld, reasons):
        if not _is_drf_list_repr(type(fld)):
            reasons.append(f"{type(fld).__name__} overrides to_representation")
            return {"type": "python"}
        child = fld.child
        if not isinstance(child, s.BaseSerializer):
            reasons.append(f"the child {type(child).__name__} is not a serializer; DRF's ListSerializer runs it")
            return {"type": "python"}
        if (not isinstance(child, s.Serializer) or _instance_overrides(child)
                or not _is_drf_serializer_repr(type(child))):
            reasons.append(f"the child {type(child).__name__} overrides to_representation")
            return {"type": "python"}
        side = self.nested_side(child, "read", reasons)
        if side is None:
            return {"type": "python"}
        return {"type": "nested", "serializer": side.compiled, "many": True}

    def child_repr(self, child, reasons) -> dict:
        sub: list[str] = []
        schema = self.repr_schema(child, sub)
        reasons.extend(f"child: {text}" for text in sub)
        return schema

    # ---- write side ----

    def write_schema(self, fld, reasons: list[str]) -> dict:
        ser = self.serializer
        name = "validate_" + fld.field_name
        if name in self.validate_names or name in getattr(ser, "__dict__", ()):
            method = getattr(ser, name, None)
        else:
            method = None
        schema = {
            "name": fld.field_name,
            "field": _weak(fld),
            "source_attrs": list(fld.source_attrs),
            "validate_method": _loop_hook(method, ser) if method is not None else None,
            "allow_null": bool(fld.allow_null),
        }
        val = self.val_schema(fld, reasons)
        python_validators = False
        if val["type"] != "python":
            extra = [v for v in fld.validators if not _validator_covered(v, val)]
            if extra:
                python_validators = True
                for v in extra:
                    reasons.append(f"validator {_validator_name(v)} runs in Python")
        schema["python_validators"] = python_validators
        schema["val"] = val
        if val["type"] == "python" or python_validators or method is not None \
                or (fld.default is not f.empty and callable(fld.default)):
            self.impure = True
        if val["type"] in _NATIVE_ERROR_KINDS and type(fld.error_messages) is dict:
            # The field's built-in failures are reported natively, from its own messages.
            schema["error_messages"] = fld.error_messages
            schema["error_detail"] = ErrorDetail
            schema["required"] = bool(fld.required) and not getattr(fld.root, "partial", False)
        return schema

    def val_schema(self, fld, reasons: list[str]) -> dict:
        shadowed = [n for n in _instance_overrides(fld) if n in WRITE_METHODS]
        if shadowed:
            reasons.append(f"the field instance overrides {', '.join(shadowed)}")
            return {"type": "python"}
        cls = type(fld)
        handler = _VAL_HANDLERS.get(cls)
        if handler is not None:
            return handler(self, fld, reasons)
        if isinstance(fld, s.ListSerializer):
            return self.nested_many_val(fld, reasons)
        if isinstance(fld, s.BaseSerializer):
            return self.nested_val(fld, reasons)
        return _unmapped(fld, _VAL_HANDLERS, "to_internal_value", f"{cls.__name__} input runs in Python", reasons)

    def nested_problem(self, ser) -> str | None:
        cls = type(ser)
        if not isinstance(ser, s.Serializer):
            return f"{cls.__name__} is not a Serializer"
        if cls.to_internal_value not in ACCELERATED_SERIALIZER_TIV:
            return f"{cls.__name__} overrides to_internal_value"
        for name, base in (("validate", s.Serializer), ("run_validation", s.Serializer),
                           ("run_validators", s.Serializer), ("validate_empty_values", f.Field),
                           ("get_value", s.Serializer), ("set_value", s.Serializer)):
            if getattr(cls, name) is not getattr(base, name):
                return f"{cls.__name__} overrides {name}"
        if _instance_overrides(ser):
            return f"the {cls.__name__} instance overrides methods"
        return None

    def nested_fields_problem(self, ser) -> str | None:
        """What keeps the nested input of `ser` in Python, known once its fields are built."""
        cls = type(ser)
        if ser.validators:
            return f"{cls.__name__} has serializer validators ({', '.join(_validator_name(v) for v in ser.validators)})"
        if _has_read_only_defaults(ser):
            return f"{cls.__name__} has read-only fields with defaults"
        return None

    def nested_val(self, fld, reasons):
        problem = self.nested_problem(fld)
        if not problem and self.deferred(fld, "write", reasons, "nested input runs in Python until then: "):
            return {"type": "python"}
        problem = problem or self.nested_fields_problem(fld)
        if problem:
            reasons.append(f"nested input runs in Python: {problem}")
            return {"type": "python"}
        side = self.nested_side(fld, "write", reasons, "nested input runs in Python until then: ")
        if side is None:
            return {"type": "python"}
        schema = {"type": "nested", "serializer": side.compiled}
        if not side.pure:
            self.impure = True
            self.impure_nested.add(id(schema))
        return schema

    def nested_many_val(self, fld, reasons):
        cls = type(fld)
        for name in ("to_internal_value", "run_validation", "run_validators", "validate", "run_child_validation",
                     "validate_empty_values", "get_value"):
            if getattr(cls, name) is not getattr(s.ListSerializer, name):
                reasons.append(f"nested input runs in Python: {cls.__name__} overrides {name}")
                return {"type": "python"}
        if fld.validators:
            reasons.append("nested input runs in Python: the list serializer has validators")
            return {"type": "python"}
        problem = self.nested_problem(fld.child)
        if not problem and self.deferred(fld.child, "write", reasons, "nested input runs in Python until then: "):
            return {"type": "python"}
        problem = problem or self.nested_fields_problem(fld.child)
        if problem:
            reasons.append(f"nested input runs in Python: {problem}")
            return {"type": "python"}
        schema = {"type": "nested", "many": True, "allow_empty": bool(fld.allow_empty)}
        for key in ("max_length", "min_length"):
            value = getattr(fld, key)
            if value is not None:
                if type(value) is not int or value < 0:
                    reasons.append(f"nested input runs in Python: {key} is not a plain integer")
                    return {"type": "python"}
                schema[key] = value
        side = self.nested_side(fld.child, "write", reasons, "nested input runs in Python until then: ")
        if side is None:
            return {"type": "python"}
        if not side.pure:
            reasons.append(_IMPURE_IN_LIST)
            return {"type": "python"}
        schema["serializer"] = side.compiled
        return schema

    def child_val(self, child, reasons) -> dict:
        """A list item plan: native only when every validator of the child is enforced by the plan."""
        sub: list[str] = []
        val = self.val_schema(child, sub)
        if val["type"] == "nested" and id(val) in self.impure_nested:
            sub.append(_IMPURE_IN_LIST)
            val = {"type": "python"}
        if val["type"] != "python":
            extra = [v for v in child.validators if not _validator_covered(v, val)]
            if extra:
                sub.extend(f"validator {_validator_name(v)} runs in Python" for v in extra)
                val = {"type": "python"}
        reasons.extend(f"child: {text}" for text in sub)
        return val


# A list's items are validated natively only while a failing item can be handed back to DRF whole: DRF
# then validates every item again, which must repeat no query, validator or method call.
_IMPURE_IN_LIST = "nested input with fields checked in Python runs in Python inside a list"


def _has_read_only_defaults(ser) -> bool:
    return any(fld.read_only and fld.default is not f.empty for fld in ser.fields.values())


def _repr_kind(schema: dict) -> str:
    kind = schema["type"]
    if kind == "method" and isinstance(schema.get("method"), _links.LinkWriter):
        return "link"  # a "method" plan that builds a hyperlinked field's URL
    if kind in ("list", "dict"):
        return f"{kind}[{_repr_kind(schema['child'])}]"
    if kind == "nested" and schema.get("many"):
        return "nested_many"
    return kind


def _val_kind(schema: dict) -> str:
    kind = schema["type"]
    if kind == "list":
        return f"list[{_val_kind(schema['child'])}]"
    if kind == "nested" and schema.get("many"):
        return "nested_many"
    return kind


# --- representation handlers, one per DRF class -----------------------------------------------

# Field classes that only some supported DRF versions have (None where absent; dropped from the tables).
_BIG_INTEGER_FIELD = getattr(f, "BigIntegerField", None)  # DRF 3.17+


def _repr_str(c, fld, reasons):
    return {"type": "str"}


def _repr_int(c, fld, reasons):
    return {"type": "int"}


def _repr_bigint(c, fld, reasons):
    if c.setting_of(fld, "coerce_to_string", "COERCE_BIGINT_TO_STRING"):
        reasons.append("BigIntegerField coerces to string")
        return {"type": "python"}
    return {"type": "int"}


def _repr_float(c, fld, reasons):
    return {"type": "float"}


def _repr_bool(c, fld, reasons):
    return {"type": "bool"}


def _repr_decimal(c, fld, reasons):
    if fld.localize:
        reasons.append("DecimalField localize runs in Python")
        return {"type": "python"}
    if fld.normalize_output:
        reasons.append("DecimalField normalize_output runs in Python")
        return {"type": "python"}
    if fld.decimal_places is not None and fld.max_digits is None:
        reasons.append("DecimalField without max_digits quantizes with the thread's decimal context")
        return {"type": "python"}
    for key in ("decimal_places", "max_digits"):
        value = getattr(fld, key)
        if value is not None and (type(value) is not int or value < 0):
            reasons.append(f"DecimalField {key} is not a plain integer")
            return {"type": "python"}
    coerce = c.setting_of(fld, "coerce_to_string", "COERCE_DECIMAL_TO_STRING")
    return {"type": "decimal", "decimal_places": fld.decimal_places, "max_digits": fld.max_digits,
            "coerce_to_string": bool(coerce)}


def _datetime_tz(c, fld) -> dict:
    if hasattr(fld, "timezone"):
        if fld.timezone is None:
            return {"use_tz": False}
        return {"timezone": fld.timezone}
    c.needs_tz = True
    return {"use_tz": True}


def _repr_datetime(c, fld, reasons):
    fmt = c.setting_of(fld, "format", "DATETIME_FORMAT")
    if not _iso(fmt):
        reasons.append("DateTimeField format is not ISO 8601")
        return {"type": "python"}
    return {"type": "datetime", **_datetime_tz(c, fld)}


def _repr_date(c, fld, reasons):
    if not _iso(c.setting_of(fld, "format", "DATE_FORMAT")):
        reasons.append("DateField format is not ISO 8601")
        return {"type": "python"}
    return {"type": "date"}


def _repr_time(c, fld, reasons):
    if not _iso(c.setting_of(fld, "format", "TIME_FORMAT")):
        reasons.append("TimeField format is not ISO 8601")
        return {"type": "python"}
    return {"type": "time"}


def _repr_uuid(c, fld, reasons):
    if fld.uuid_format != "hex_verbose":
        reasons.append(f"UUIDField format {fld.uuid_format!r} runs in Python")
        return {"type": "python"}
    return {"type": "uuid"}


def _repr_choice(c, fld, reasons):
    return {"type": "choice", "map": dict(fld.choice_strings_to_values)}


def _repr_list(c, fld, reasons):
    return {"type": "list", "child": c.child_repr(fld.child, reasons), "child_field": _weak(fld.child)}


def _repr_dict(c, fld, reasons):
    return {"type": "dict", "child": c.child_repr(fld.child, reasons), "child_field": _weak(fld.child)}


def _repr_unvalidated(c, fld, reasons):
    return {"type": "passthrough"}


def _repr_method(c, fld, reasons):
    method = getattr(fld.parent, fld.method_name, None)
    if method is None:
        reasons.append(f"method {fld.method_name} is missing")
        return {"type": "python"}
    if c.late_methods and type(fld.method_name) is str:
        return {"type": "method_of", "name": fld.method_name}
    return {"type": "method", "method": _loop_hook(method, c.serializer)}


def _repr_passthrough(c, fld, reasons):
    return {"type": "passthrough"}


def _repr_model_field(c, fld, reasons):
    mf = fld.model_field
    if type(mf).value_from_object is not models.Field.value_from_object:
        reasons.append(f"{type(mf).__name__}.value_from_object runs in Python")
        return {"type": "python"}
    return {"type": "model_attr", "attname": mf.attname}


def _repr_pk(c, fld, reasons):
    if fld.pk_field is not None:
        reasons.append("PrimaryKeyRelatedField with pk_field runs in Python")
        return {"type": "python"}
    return {"type": "pk"}


def _slug_attrs(fld):
    """The attribute chain of SlugRelatedField.to_representation (attrgetter of `slug_field` with "__"
    read as "."), or None when `slug_field` is not a plain str."""
    slug = fld.slug_field
    if type(slug) is not str:
        return None
    return slug.replace("__", ".").split(".")


def _repr_slug(c, fld, reasons):
    attrs = _slug_attrs(fld)
    if attrs is None:
        reasons.append("SlugRelatedField slug_field is not a str")
        return {"type": "python"}
    return {"type": "slug", "attrs": attrs}


def _repr_string_related(c, fld, reasons):
    return {"type": "to_str"}


def _repr_json(c, fld, reasons):
    if fld.binary:
        reasons.append("JSONField binary output runs in Python")
        return {"type": "python"}
    return {"type": "passthrough"}


_multiple_choice_output = []


def _multiple_choice_as_set():
    """How the installed MultipleChoiceField.to_representation gives its items: True for a set (DRF
    3.15, 3.16), False for a list without repeats in first-seen order (3.17 on), None when it does
    neither on a probe (its items then go to the field)."""
    if not _multiple_choice_output:
        probe = f.MultipleChoiceField(choices=[("b", "B"), (1, "one")]).to_representation(["b", "1", 2, "b", 1])
        if type(probe) is set and probe == {"b", 1, 2}:
            _multiple_choice_output.append(True)
        elif type(probe) is list and probe == ["b", 1, 2] and type(probe[1]) is int:
            _multiple_choice_output.append(False)
        else:
            _multiple_choice_output.append(None)
    return _multiple_choice_output[0]


def _repr_multiple_choice(c, fld, reasons):
    as_set = _multiple_choice_as_set()
    if as_set is None:
        reasons.append("MultipleChoiceField output runs in Python")
        return {"type": "python"}
    return {"type": "multiple_choice", "map": dict(fld.choice_strings_to_values), "as_set": as_set}


def _repr_hyperlink(c, fld, reasons):
    schema = _links.link_schema(fld, c.late_methods)
    if schema is None:
        reasons.append(f"{type(fld).__name__} overrides get_url or to_representation")
        return {"type": "python"}
    return schema


def _repr_many_related(c, fld, reasons):
    child = fld.child_relation
    if type(child) is r.PrimaryKeyRelatedField and child.pk_field is None and not _instance_overrides(child):
        return {"type": "pk_many"}
    # ManyRelatedField.to_representation calls the child relation for every item, None included.
    if type(child) in (r.SlugRelatedField, r.StringRelatedField) and not _instance_overrides(child):
        sub: list[str] = []
        item = (_repr_slug if type(child) is r.SlugRelatedField else _repr_string_related)(c, child, sub)
        if item["type"] != "python":
            return {"type": "list", "child": item, "child_field": _weak(child), "convert_none": True}
    if isinstance(child, r.HyperlinkedRelatedField) and not _instance_overrides(child):
        item = _links.link_schema(child, c.late_methods, child=True)
        if item is not None:
            return {"type": "list", "child": item, "child_field": _weak(child), "convert_none": True}
    reasons.append(f"each related object goes through {type(child).__name__}.to_representation")
    return {"type": "list", "child": {"type": "python"}, "child_field": _weak(child), "convert_none": True}


# DRF's own use_pk_only_optimization methods of the hyperlinked fields: they read only the field's
# lookup_field, so calling one while compiling runs no user code.
_LINK_PK_ONLY = (r.HyperlinkedRelatedField.use_pk_only_optimization,
                 r.HyperlinkedIdentityField.use_pk_only_optimization)


def _identity_get(fld) -> bool:
    """True for a hyperlinked field whose get_attribute is RelatedField's with the pk-only optimization
    off (HyperlinkedIdentityField; a HyperlinkedRelatedField whose lookup_field is not "pk"): that is
    Field.get_attribute."""
    cls = type(fld)
    return (cls.get_attribute is r.RelatedField.get_attribute
            and cls.use_pk_only_optimization in _LINK_PK_ONLY
            and "use_pk_only_optimization" not in vars(fld)
            and not fld.use_pk_only_optimization())


# Related field classes whose get_attribute is Field.get_attribute (see _Compiler.get_schema).
_RELATED_PLAIN_GET = (r.SlugRelatedField, r.StringRelatedField)


_REPR_HANDLERS = {
    f.CharField: _repr_str,
    f.EmailField: _repr_str,
    f.SlugField: _repr_str,
    f.URLField: _repr_str,
    f.RegexField: _repr_str,
    f.IPAddressField: _repr_str,
    f.IntegerField: _repr_int,
    _BIG_INTEGER_FIELD: _repr_bigint,
    f.FloatField: _repr_float,
    f.BooleanField: _repr_bool,
    f.DecimalField: _repr_decimal,
    f.DateTimeField: _repr_datetime,
    f.DateField: _repr_date,
    f.TimeField: _repr_time,
    f.UUIDField: _repr_uuid,
    f.ChoiceField: _repr_choice,
    f.ListField: _repr_list,
    f.DictField: _repr_dict,
    f._UnvalidatedField: _repr_unvalidated,
    f.SerializerMethodField: _repr_method,
    f.ReadOnlyField: _repr_passthrough,
    f.ModelField: _repr_model_field,
    r.PrimaryKeyRelatedField: _repr_pk,
    r.ManyRelatedField: _repr_many_related,
    r.SlugRelatedField: _repr_slug,
    r.StringRelatedField: _repr_string_related,
    f.JSONField: _repr_json,
    f.MultipleChoiceField: _repr_multiple_choice,
}

_REPR_HANDLERS.pop(None, None)


# --- validation handlers, one per DRF class ---------------------------------------------------


def _bounded(reasons, fld, keys, check) -> dict | None:
    out = {}
    for key in keys:
        value = getattr(fld, key, None)
        if value is None:
            continue
        if not check(value):
            reasons.append(f"{type(fld).__name__} {key}={value!r} is checked in Python")
            return None
        out[key] = value
    return out


def _val_char(c, fld, reasons):
    lengths = _bounded(reasons, fld, ("max_length", "min_length"), lambda v: type(v) is int and v >= 0)
    if lengths is None:
        return {"type": "python"}
    return {"type": "char", "allow_blank": bool(fld.allow_blank), "trim_whitespace": bool(fld.trim_whitespace),
            "email": type(fld) is f.EmailField, **lengths}


def _val_ip_address(c, fld, reasons):
    # IPAddressField reads a text with ':' as an IPv6 address of its own; any other text as CharField.
    schema = _val_char(c, fld, reasons)
    if schema["type"] == "char":
        schema["ip_address"] = True
    return schema


def _val_json(c, fld, reasons):
    if fld.binary:
        reasons.append("JSONField binary input runs in Python")
        return {"type": "python"}
    if fld.encoder is not None:
        reasons.append("JSONField with its own encoder runs in Python")
        return {"type": "python"}
    return {"type": "json"}


def _val_int(c, fld, reasons):
    bounds = _bounded(reasons, fld, ("max_value", "min_value"), _exact_int)
    if bounds is None:
        return {"type": "python"}
    return {"type": "int", **bounds}


def _float_refuses_non_finite() -> bool:
    """Whether the installed DRF's FloatField refuses NaN and the infinities (3.18+; before, float() of
    them is accepted)."""
    try:
        f.FloatField().to_internal_value("nan")
    except Exception:
        return True
    return False


_FLOAT_REFUSES_NON_FINITE = _float_refuses_non_finite()


def _val_float(c, fld, reasons):
    bounds = _bounded(reasons, fld, ("max_value", "min_value"),
                      lambda v: type(v) is float or (type(v) is int and float(v) == v))
    if bounds is None:
        return {"type": "python"}
    return {"type": "float", "non_finite_invalid": _FLOAT_REFUSES_NON_FINITE,
            **{k: float(v) for k, v in bounds.items()}}


def _val_bool(c, fld, reasons):
    return {"type": "bool", "allow_null": bool(fld.allow_null)}


def _val_decimal(c, fld, reasons):
    if fld.localize:
        reasons.append("DecimalField localize runs in Python")
        return {"type": "python"}
    if fld.decimal_places is not None and fld.max_digits is None:
        reasons.append("DecimalField without max_digits quantizes with the thread's decimal context")
        return {"type": "python"}
    digits = _bounded(reasons, fld, ("max_digits", "decimal_places"), lambda v: type(v) is int and v >= 0)
    if digits is None:
        return {"type": "python"}
    return {"type": "decimal", **digits}


# The val kinds whose plans name the field's built-in failures (the plain DRF field classes, whose
# failures are Field.fail with the field's own error_messages).
_NATIVE_ERROR_KINDS = frozenset(("char", "int", "float", "bool", "decimal", "date", "datetime", "time", "duration",
                                 "uuid", "choice", "json", "list"))


def _invalid_format(formats, humanize):
    """The format text of DRF's 'invalid' message when every input format is ISO 8601 (so that a value
    no ISO reading accepts certainly fails with it), else None."""
    try:
        if not formats or not all(_iso(fmt) for fmt in formats):
            return None
        text = humanize(formats)
    except Exception:  # an unusual formats object: DRF reports its own failures
        return None
    return text if type(text) is str else None


def _first_iso(formats) -> bool:
    try:
        return bool(formats) and _iso(formats[0])
    except (TypeError, KeyError, IndexError):
        return False


def _val_date(c, fld, reasons):
    formats = c.setting_of(fld, "input_formats", "DATE_INPUT_FORMATS")
    if not _first_iso(formats):
        reasons.append("DateField input formats do not start with ISO 8601")
        return {"type": "python"}
    return {"type": "date", "invalid_format": _invalid_format(formats, humanize_datetime.date_formats)}


def _val_datetime(c, fld, reasons):
    if not _first_iso(c.setting_of(fld, "input_formats", "DATETIME_INPUT_FORMATS")):
        reasons.append("DateTimeField input formats do not start with ISO 8601")
        return {"type": "python"}
    tz = _datetime_tz(c, fld)
    if tz.get("use_tz") is False:
        reasons.append("DateTimeField input without a time zone runs in Python")
        return {"type": "python"}
    formats = c.setting_of(fld, "input_formats", "DATETIME_INPUT_FORMATS")
    return {"type": "datetime", **tz, "invalid_format": _invalid_format(formats, humanize_datetime.datetime_formats)}


def _val_time(c, fld, reasons):
    formats = c.setting_of(fld, "input_formats", "TIME_INPUT_FORMATS")
    if not _first_iso(formats):
        reasons.append("TimeField input formats do not start with ISO 8601")
        return {"type": "python"}
    return {"type": "time", "invalid_format": _invalid_format(formats, humanize_datetime.time_formats)}


def _duration_invalid_format() -> str | None:
    """The format text that the installed DRF's DurationField gives its 'invalid' message (a literal of
    its to_internal_value), or None when it cannot be told."""
    try:
        f.DurationField(error_messages={"invalid": "{format}"}).to_internal_value("?")
    except ValidationError as exc:
        detail = exc.detail
        if type(detail) is list and len(detail) == 1 and getattr(detail[0], "code", None) == "invalid":
            return str(detail[0])
    except Exception:  # an unexpected failure: the field's errors then come from DRF
        pass
    return None


_DURATION_INVALID_FORMAT = _duration_invalid_format()


def _val_duration(c, fld, reasons):
    schema = {"type": "duration", "invalid_format": _DURATION_INVALID_FORMAT}
    for key in ("max_value", "min_value"):
        # The bounds are checked natively when they are plain timedeltas (else the validators run).
        value = getattr(fld, key, None)
        if type(value) is datetime.timedelta:
            schema[key] = value
    return schema


def _val_uuid(c, fld, reasons):
    return {"type": "uuid"}


def _val_choice(c, fld, reasons):
    return {"type": "choice", "map": dict(fld.choice_strings_to_values), "allow_blank": bool(fld.allow_blank)}


def _val_list(c, fld, reasons):
    child = c.child_val(fld.child, reasons)
    if child["type"] == "python":
        reasons.append("list items run in Python")
        return {"type": "python"}
    lengths = _bounded(reasons, fld, ("max_length", "min_length"), lambda v: type(v) is int and v >= 0)
    if lengths is None:
        return {"type": "python"}
    schema = {"type": "list", "child": child, "child_allow_null": bool(fld.child.allow_null),
              "allow_empty": bool(fld.allow_empty), **lengths}
    if child["type"] in _NATIVE_ERROR_KINDS and type(fld.child.error_messages) is dict \
            and type(fld).run_child_validation is _LIST_RUN_CHILD_VALIDATION:
        # The items' built-in failures are reported natively, from the child's own messages.
        schema["child_error_messages"] = fld.child.error_messages
    return schema


_LIST_RUN_CHILD_VALIDATION = f.ListField.run_child_validation


def _val_dict(c, fld, reasons):
    child = c.child_val(fld.child, reasons)
    if child["type"] == "python":
        reasons.append("dict values run in Python")
        return {"type": "python"}
    return {"type": "dict", "child": child, "child_allow_null": bool(fld.child.allow_null),
            "allow_empty": bool(fld.allow_empty)}


def _val_unvalidated(c, fld, reasons):
    # The default child of ListField and DictField returns what it is given; input read from JSON is
    # taken as it is, anything else goes to the field.
    return {"type": "json"}


_VAL_HANDLERS = {
    f.CharField: _val_char,
    f.EmailField: _val_char,
    # The pattern, URL and slug checks are the fields' validators, which run in Python on the text.
    f.SlugField: _val_char,
    f.URLField: _val_char,
    f.RegexField: _val_char,
    f.IPAddressField: _val_ip_address,
    f.JSONField: _val_json,
    f.IntegerField: _val_int,
    _BIG_INTEGER_FIELD: _val_int,
    f.FloatField: _val_float,
    f.BooleanField: _val_bool,
    f.DecimalField: _val_decimal,
    f.DateField: _val_date,
    f.DateTimeField: _val_datetime,
    f.TimeField: _val_time,
    f.DurationField: _val_duration,
    f.UUIDField: _val_uuid,
    f.ChoiceField: _val_choice,
    f.ListField: _val_list,
    f.DictField: _val_dict,
    f._UnvalidatedField: _val_unvalidated,
}
_VAL_HANDLERS.pop(None, None)


# --- explain -----------------------------------------------------------------------------------


def explain(serializer) -> str:
    """One line per field: read strategy, write strategy, and why a part runs in Python."""
    if isinstance(serializer, type):
        raise TypeError(f"explain() takes a serializer instance, such as {serializer.__name__}(), not a class")
    if not isinstance(serializer, s.BaseSerializer):
        raise TypeError(f"explain() takes a serializer instance, not {type(serializer).__name__}")
    target = serializer.child if isinstance(serializer, s.ListSerializer) else serializer
    if not isinstance(target, s.Serializer):
        kind = "a BaseSerializer" if isinstance(target, s.BaseSerializer) else "not a serializer"
        return f"{type(target).__name__}: its own to_representation runs, and its own to_internal_value ({kind})"
    try:
        with _compiling_class(type(target)):
            entry = _Compiler(target).build()
    except Exception as exc:  # the serializer then runs DRF's own loops
        return f"{type(target).__name__}: cannot be compiled ({type(exc).__name__}: {exc}); DRF's own loops run"
    lines = [f"{type(target).__name__}:"]
    from brisal_core._templates import shared_sides

    shared = shared_sides(type(target))
    if shared:
        lines.append(f"  (instances share plans compiled once for the class: {' and '.join(shared)})")
    if not entry.native_write:
        lines.append(f"  (input runs in Python: {entry.write_reason})")
    cls = type(target)
    if cls.validate is not s.Serializer.validate:
        lines.append(f"  ({cls.__name__}.validate() runs in Python after the fields)")
    validators = getattr(target, "validators", None) or []
    if validators:
        names = ", ".join(_validator_name(v) for v in validators)
        lines.append(f"  (serializer validators run in Python after the fields: {names})")
    width = max((len(rep.name) for rep in entry.reports), default=0)
    for rep in entry.reports:
        read = f"read get={rep.read[0]} repr={rep.read[1]}" if rep.read else "read -"
        if rep.write and rep.write[0] == "python":
            write = "write val=python"
        elif rep.write:
            validators = "python" if rep.write[1] else "native"
            write = f"write val={rep.write[0]} validators={validators}"
        else:
            write = "write -"
        reasons = rep.read_reasons + [t for t in rep.write_reasons if t not in rep.read_reasons]
        line = f"  {rep.name.ljust(width)}  {read:<40} {write}"
        if reasons:
            line += "  # " + "; ".join(reasons)
        lines.append(line.rstrip())
    return "\n".join(lines)

