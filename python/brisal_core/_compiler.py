"""Turns a bound DRF serializer instance into a `CompiledSerializer` and a per-field report.

A field gets a native plan only where the native result is exactly what the DRF field itself returns;
every other field is described with the "python" kinds, and the reason is kept for `explain()`.
Facts that do not depend on the serializer instance (method overrides of a class, relation steps of a
model, settings) are cached per class and dropped when Django reports a changed setting.
"""

from __future__ import annotations

import inspect
import weakref
from dataclasses import dataclass, field as dc_field

from django.core import validators as dj_validators
from django.core.signals import setting_changed
from django.db import models
from django.db.models.fields import related_descriptors as rd
from rest_framework import fields as f
from rest_framework import relations as r
from rest_framework import serializers as s
from rest_framework.settings import api_settings
from rest_framework.validators import ProhibitSurrogateCharactersValidator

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

_class_cache: dict = {}
# The facts looked up once per field or step, in caches of their own keyed without wrapping.
_methods_cache: dict = {}
_steps_cache: dict = {}


def _clear_caches(**kwargs):
    _class_cache.clear()
    _methods_cache.clear()
    _steps_cache.clear()


setting_changed.connect(_clear_caches, dispatch_uid="brisal_core.compiler.clear_caches")


def _cached(key, compute):
    try:
        return _class_cache[key]
    except KeyError:
        value = _class_cache[key] = compute()
        return value


def _iso(fmt) -> bool:
    return isinstance(fmt, str) and fmt.lower() == f.ISO_8601


def _method_names(cls: type) -> frozenset:
    try:
        return _methods_cache[cls]
    except KeyError:
        pass
    names = set()
    for klass in cls.__mro__:
        names.update(name for name, value in vars(klass).items() if inspect.isfunction(value))
    names = _methods_cache[cls] = frozenset(names)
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

    return _cached(("validate_methods", cls), compute)


READ_METHODS = ("to_representation", "get_attribute")
WRITE_METHODS = ("to_internal_value", "run_validation", "validate_empty_values", "get_value", "run_validators")


def _is_drf_serializer_repr(cls) -> bool:
    return cls.to_representation in ACCELERATED_SERIALIZER_REPR


def _is_drf_list_repr(cls) -> bool:
    return cls.to_representation in ACCELERATED_LIST_REPR


# --- the entry kept on each serializer instance ------------------------------------------------


@dataclass
class FieldReport:
    name: str
    read: tuple[str, str] | None = None
    write: tuple[str, bool] | None = None
    read_reasons: list[str] = dc_field(default_factory=list)
    write_reasons: list[str] = dc_field(default_factory=list)


@dataclass
class Side:
    """The compiled read or write side of one serializer instance."""

    compiled: CompiledSerializer | None
    needs_tz: bool


class Entry:
    """What brisal_core keeps on a serializer instance: each side compiled on its first use."""

    __slots__ = ("fields", "read", "write", "both", "native_write", "write_reason")

    def __init__(self, serializer, fields):
        self.fields = fields
        self.read = None
        self.write = None
        self.both = None
        self.native_write, self.write_reason = _write_allowed(serializer)


def entry_for(serializer) -> Entry:
    fields = serializer.fields
    entry = serializer.__dict__.get(ENTRY_ATTR)
    if entry is None or entry.fields is not fields:
        entry = serializer.__dict__[ENTRY_ATTR] = Entry(serializer, fields)
    return entry


# Serializers that could not be compiled, as (class name, exception) pairs: they run DRF's own loops,
# and the tests check that this stays empty.
COMPILE_FAILURES: list = []
_FAILED = Side(None, False)


def _failed(serializer, exc) -> Side:
    if len(COMPILE_FAILURES) < 100:
        COMPILE_FAILURES.append((type(serializer).__name__, exc))
    return _FAILED


def read_side(serializer) -> Side:
    """The compiled representation of a serializer instance, built on first use and kept on it. A side
    whose `compiled` is None could not be compiled; its serializer keeps DRF's loop. Raises what
    reading `serializer.fields` raises."""
    entry = entry_for(serializer)
    if entry.read is None:
        try:
            compiler = _Compiler(serializer)
            schemas = [compiler.read_schema(fld, _DISCARD) for fld in serializer._readable_fields]
            entry.read = Side(CompiledSerializer(schemas, []), compiler.needs_tz)
        except Exception as exc:  # a field set-up the compiler does not foresee: DRF does the work
            entry.read = _failed(serializer, exc)
    return entry.read


def write_side(serializer) -> Side:
    """The compiled validation of a serializer instance, built on first use and kept on it (see
    read_side)."""
    entry = entry_for(serializer)
    if entry.write is None:
        try:
            compiler = _Compiler(serializer)
            schemas = [compiler.write_schema(fld, _DISCARD) for fld in serializer._writable_fields]
            entry.write = Side(CompiledSerializer([], schemas), compiler.needs_tz)
        except Exception as exc:  # a field set-up the compiler does not foresee: DRF does the work
            entry.write = _failed(serializer, exc)
    return entry.write


def compiled_both(serializer) -> CompiledSerializer:
    """Both sides in one `CompiledSerializer` (for `compile_serializer`), kept on the instance."""
    entry = entry_for(serializer)
    if entry.both is None:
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


def _relation_step(model, name):
    """(step, next model) for attribute `name` of `model`; a plain name when no relation applies."""

    def compute():
        descriptor = inspect.getattr_static(model, name, None)
        kind = type(descriptor)
        try:
            if kind in (rd.ForwardManyToOneDescriptor, rd.ForwardOneToOneDescriptor):
                fk = descriptor.field
                step = {"kind": "forward", "cache_name": fk.cache_name, "null": bool(fk.null), "name": name,
                        "model": model}
                return step, fk.related_model
            if kind is rd.ReverseOneToOneDescriptor:
                rel = descriptor.related
                step = {"kind": "reverse_one", "cache_name": rel.cache_name, "name": name, "model": model}
                return step, rel.related_model
            if kind is rd.ReverseManyToOneDescriptor:
                rel = descriptor.rel
                fk = descriptor.field
                required = _required_names(model, *(t.attname for t in fk.foreign_related_fields))
                step = {"kind": "many", "cache_name": rel.cache_name, "required": required, "name": name,
                        "model": model}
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
                step = {"kind": "many", "cache_name": cache_name, "required": required, "name": name,
                        "model": model}
                return step, None
        except Exception:  # an unusual relation set-up: read it by name
            return name, None
        return name, None

    return _cached(("relation", model, name), compute)


def _steps(model, source_attrs) -> list:
    """The get plan steps of `source_attrs` read from instances of `model` (None: any object). A new
    list each time (the step dicts themselves are shared and never changed)."""
    key = (model, *source_attrs)
    try:
        return list(_steps_cache[key])
    except KeyError:
        pass
    steps = []
    for index, name in enumerate(source_attrs):
        if model is None:
            steps.append(name)
            continue
        step, model = _relation_step(model, name)
        if isinstance(step, dict) and step["kind"] == "many" and index != len(source_attrs) - 1:
            step, model = name, None
        steps.append(step)
    _steps_cache[key] = tuple(steps)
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
    return _cached(("to_many_model", model, name), compute)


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

    return _cached(("attname", model, name), compute)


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
    return False


def _validator_name(v) -> str:
    return type(v).__name__


# --- the compiler ----------------------------------------------------------------------------


def _unmapped(fld, handlers, method: str, plain_reason: str, reasons: list[str]) -> dict:
    """The "python" schema of a field that has no native plan, with the reason added to `reasons`: a
    subclass of a mapped DRF class says whether it overrides `method`; anything else gets `plain_reason`."""
    cls = type(fld)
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
        if cls.get_attribute is not f.Field.get_attribute:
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
        if isinstance(fld, s.ListSerializer):
            return self.nested_many_repr(fld, reasons)
        if isinstance(fld, s.BaseSerializer):
            return self.nested_repr(fld, reasons)
        return _unmapped(fld, _REPR_HANDLERS, "to_representation", f"{cls.__name__} runs in Python", reasons)

    def nested_repr(self, fld, reasons):
        if not _is_drf_serializer_repr(type(fld)):
            reasons.append(f"{type(fld).__name__} overrides to_representation")
            return {"type": "python"}
        side = read_side(fld)
        if side.compiled is None:
            reasons.append(f"{type(fld).__name__} could not be compiled")
            return {"type": "python"}
        self.needs_tz |= side.needs_tz
        return {"type": "nested", "serializer": side.compiled}

    def nested_many_repr(self, fld, reasons):
        if not _is_drf_list_repr(type(fld)):
            reasons.append(f"{type(fld).__name__} overrides to_representation")
            return {"type": "python"}
        child = fld.child
        if not isinstance(child, s.Serializer) or _instance_overrides(child) or not _is_drf_serializer_repr(type(child)):
            reasons.append(f"the child {type(child).__name__} overrides to_representation")
            return {"type": "python"}
        side = read_side(child)
        if side.compiled is None:
            reasons.append(f"{type(child).__name__} could not be compiled")
            return {"type": "python"}
        self.needs_tz |= side.needs_tz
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
            "validate_method": _weak_callable(method),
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
        if ser.validators:
            return f"{cls.__name__} has serializer validators ({', '.join(_validator_name(v) for v in ser.validators)})"
        if _has_read_only_defaults(ser):
            return f"{cls.__name__} has read-only fields with defaults"
        return None

    def nested_val(self, fld, reasons):
        problem = self.nested_problem(fld)
        if problem:
            reasons.append(f"nested input runs in Python: {problem}")
            return {"type": "python"}
        side = write_side(fld)
        if side.compiled is None:
            reasons.append(f"nested input runs in Python: {type(fld).__name__} could not be compiled")
            return {"type": "python"}
        self.needs_tz |= side.needs_tz
        return {"type": "nested", "serializer": side.compiled}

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
        if problem:
            reasons.append(f"nested input runs in Python: {problem}")
            return {"type": "python"}
        side = write_side(fld.child)
        if side.compiled is None:
            reasons.append(f"nested input runs in Python: {type(fld.child).__name__} could not be compiled")
            return {"type": "python"}
        self.needs_tz |= side.needs_tz
        schema = {"type": "nested", "serializer": side.compiled, "many": True,
                  "allow_empty": bool(fld.allow_empty)}
        for key in ("max_length", "min_length"):
            value = getattr(fld, key)
            if value is not None:
                if type(value) is not int or value < 0:
                    reasons.append(f"nested input runs in Python: {key} is not a plain integer")
                    return {"type": "python"}
                schema[key] = value
        return schema

    def child_val(self, child, reasons) -> dict:
        """A list item plan: native only when every validator of the child is enforced by the plan."""
        sub: list[str] = []
        val = self.val_schema(child, sub)
        if val["type"] != "python":
            extra = [v for v in child.validators if not _validator_covered(v, val)]
            if extra:
                sub.extend(f"validator {_validator_name(v)} runs in Python" for v in extra)
                val = {"type": "python"}
        reasons.extend(f"child: {text}" for text in sub)
        return val


def _has_read_only_defaults(ser) -> bool:
    return any(fld.read_only and fld.default is not f.empty for fld in ser.fields.values())


def _repr_kind(schema: dict) -> str:
    kind = schema["type"]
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


def _repr_str(c, fld, reasons):
    return {"type": "str"}


def _repr_int(c, fld, reasons):
    return {"type": "int"}


def _repr_bigint(c, fld, reasons):
    if getattr(fld, "coerce_to_string", api_settings.COERCE_BIGINT_TO_STRING):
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
    coerce = getattr(fld, "coerce_to_string", api_settings.COERCE_DECIMAL_TO_STRING)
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
    fmt = getattr(fld, "format", api_settings.DATETIME_FORMAT)
    if not _iso(fmt):
        reasons.append("DateTimeField format is not ISO 8601")
        return {"type": "python"}
    return {"type": "datetime", **_datetime_tz(c, fld)}


def _repr_date(c, fld, reasons):
    if not _iso(getattr(fld, "format", api_settings.DATE_FORMAT)):
        reasons.append("DateField format is not ISO 8601")
        return {"type": "python"}
    return {"type": "date"}


def _repr_time(c, fld, reasons):
    if not _iso(getattr(fld, "format", api_settings.TIME_FORMAT)):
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
    return {"type": "method", "method": _weak_callable(method)}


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


def _repr_many_related(c, fld, reasons):
    child = fld.child_relation
    if type(child) is r.PrimaryKeyRelatedField and child.pk_field is None and not _instance_overrides(child):
        return {"type": "pk_many"}
    # The related objects of a to-many relation are never None, so a list plan calls the child relation
    # for each of them, as ManyRelatedField.to_representation does.
    reasons.append(f"each related object goes through {type(child).__name__}.to_representation")
    return {"type": "list", "child": {"type": "python"}, "child_field": _weak(child)}


_REPR_HANDLERS = {
    f.CharField: _repr_str,
    f.EmailField: _repr_str,
    f.SlugField: _repr_str,
    f.URLField: _repr_str,
    f.RegexField: _repr_str,
    f.IPAddressField: _repr_str,
    f.IntegerField: _repr_int,
    f.BigIntegerField: _repr_bigint,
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
}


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


def _val_int(c, fld, reasons):
    bounds = _bounded(reasons, fld, ("max_value", "min_value"), _exact_int)
    if bounds is None:
        return {"type": "python"}
    return {"type": "int", **bounds}


def _val_float(c, fld, reasons):
    bounds = _bounded(reasons, fld, ("max_value", "min_value"),
                      lambda v: type(v) is float or (type(v) is int and float(v) == v))
    if bounds is None:
        return {"type": "python"}
    return {"type": "float", **{k: float(v) for k, v in bounds.items()}}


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


def _first_iso(fld, default) -> bool:
    formats = getattr(fld, "input_formats", default)
    try:
        return bool(formats) and _iso(formats[0])
    except (TypeError, KeyError, IndexError):
        return False


def _val_date(c, fld, reasons):
    if not _first_iso(fld, api_settings.DATE_INPUT_FORMATS):
        reasons.append("DateField input formats do not start with ISO 8601")
        return {"type": "python"}
    return {"type": "date"}


def _val_datetime(c, fld, reasons):
    if not _first_iso(fld, api_settings.DATETIME_INPUT_FORMATS):
        reasons.append("DateTimeField input formats do not start with ISO 8601")
        return {"type": "python"}
    tz = _datetime_tz(c, fld)
    if tz.get("use_tz") is False:
        reasons.append("DateTimeField input without a time zone runs in Python")
        return {"type": "python"}
    return {"type": "datetime", **tz}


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
    return {"type": "list", "child": child, "child_allow_null": bool(fld.child.allow_null),
            "allow_empty": bool(fld.allow_empty), **lengths}


_VAL_HANDLERS = {
    f.CharField: _val_char,
    f.EmailField: _val_char,
    f.IntegerField: _val_int,
    f.BigIntegerField: _val_int,
    f.FloatField: _val_float,
    f.BooleanField: _val_bool,
    f.DecimalField: _val_decimal,
    f.DateField: _val_date,
    f.DateTimeField: _val_datetime,
    f.UUIDField: _val_uuid,
    f.ChoiceField: _val_choice,
    f.ListField: _val_list,
}


# --- explain -----------------------------------------------------------------------------------


def explain(serializer) -> str:
    """One line per field: read strategy, write strategy, and why a part runs in Python."""
    if isinstance(serializer, type):
        raise TypeError(f"explain() takes a serializer instance, such as {serializer.__name__}(), not a class")
    if not isinstance(serializer, s.BaseSerializer):
        raise TypeError(f"explain() takes a serializer instance, not {type(serializer).__name__}")
    target = serializer.child if isinstance(serializer, s.ListSerializer) else serializer
    try:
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

