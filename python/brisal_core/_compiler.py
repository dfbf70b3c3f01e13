"""Turns a bound DRF serializer instance into a `CompiledSerializer` and a per-field report, and keeps the
compiled sides on the instance.

A field gets a native plan only where the native result is exactly what the DRF field itself returns
(see `_fields`); every other field is described with the "python" kinds, and the reason is kept for
`explain()`. A side stands only while the settings it was built from keep their values and the nested
serializers it leaves to Python stay uncompiled.
"""

from __future__ import annotations

import contextlib
import operator
import threading
import warnings
from dataclasses import dataclass, field as dc_field

from rest_framework import fields as f
from rest_framework import relations as r
from rest_framework import serializers as s
from rest_framework.exceptions import ErrorDetail, ValidationError
from rest_framework.settings import api_settings

from brisal_core import _installed
from brisal_core._brisal_core import CompiledSerializer
from brisal_core._classes import (READ_METHODS, WRITE_METHODS, _cached, _class_facts, _instance_overrides,
                                  _is_drf_list_repr, _is_drf_serializer_repr, _is_drf_serializer_tiv,
                                  _validate_methods, _write_allowed, field_building_problem)
from brisal_core._fields import (_IMPURE_IN_LIST, _NATIVE_ERROR_KINDS, _RELATED_PLAIN_GET, _REPR_HANDLERS,
                                 _VAL_HANDLERS, _has_read_only_defaults, _identity_get, _PrimaryKeyRead,
                                 _repr_hyperlink, _repr_kind, _unmapped, _val_kind, _validator_covered,
                                 _validator_name)
from brisal_core._models import _concrete_forward_attname, _integer_key_attname, _model_of, _steps, _to_many_model
from brisal_core._weakrefs import _loop_hook, _weak

ENTRY_ATTR = "_brisal_core_entry"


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

    __slots__ = ("compiled", "needs_tz", "deps", "deps_get", "deps_values", "pending", "checks", "partial", "pure",
                 "generation")

    def __init__(self, compiled, needs_tz, deps=(), pending=()):
        # The library classes' generation the plans were built in (see _installed): in a newer one a method
        # they stand for may have been replaced, and they are built again.
        self.generation = _installed.generation()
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
    another value now, a library class they stand for has changed, or a nested serializer they leave to
    Python has been compiled since."""
    if side.generation != _installed.generation():
        return True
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


def _failed(serializer, exc, kind=None) -> Side:
    """Records a failed compile; with `kind`, the serializer's class is not compiled for that side again
    (its instances run DRF's loop) until the per-class facts are cleared."""
    if len(COMPILE_FAILURES) < 100:
        COMPILE_FAILURES.append((type(serializer).__name__, f"{type(exc).__name__}: {exc}"))
    if kind is not None:
        _cached(type(serializer), ("failed", kind), lambda: True)
    return Side(None, False)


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
        return Side(None, False)
    with _compiling_class(cls):
        try:
            compiler = _Compiler(serializer)
            if kind == "read":
                schemas = [compiler.read_schema(fld, _DISCARD) for fld in serializer._readable_fields]
                compiled = CompiledSerializer(schemas, [])
            else:
                schemas = [compiler.write_schema(fld, _DISCARD) for fld in serializer._writable_fields]
                compiled = None if compiler.drf_loop else CompiledSerializer([], schemas)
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
    if side is None or side.generation != _installed.generation() or (side.checks and stale(side)):
        side = entry.read = _compile_side(serializer, "read")
    return side


def write_side(serializer) -> Side:
    """The compiled validation of a serializer instance (see read_side)."""
    entry = entry_for(serializer)
    side = entry.write
    if (side is None or side.generation != _installed.generation() or (side.checks and stale(side))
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



class _ProbeItem(s.Serializer):
    """A list item that fails for "bad" and passes anything else, without fields."""

    def run_validation(self, data=f.empty):
        if data == "bad":
            raise ValidationError({"x": [ErrorDetail("bad", code="invalid")]})
        return data


def _item_errors_probe() -> str | None:
    """Runs DRF's ListSerializer.to_internal_value on a failing, a valid and a failing item and reads the
    shape of its errors (see _Compiler.item_errors_shape), or "warns" where it warns of them."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            s.ListSerializer(child=_ProbeItem()).to_internal_value(["bad", "ok", "bad"])
        except ValidationError as exc:
            detail = exc.detail
        else:
            return None
    if caught:
        return "warns"
    if type(detail) is list and len(detail) == 3 and detail[1] == {} and detail[0] == detail[2] == {"x": ["bad"]}:
        return "list"
    if type(detail) is dict and list(detail) == [0, 2] and detail[0] == detail[2] == {"x": ["bad"]}:
        return "dict"
    return None


def _replaced(cls) -> str:
    """The reason a DRF field class keeps its own code: a function of it or of a base is not DRF's own."""
    for klass in cls.__mro__:
        for name, value in vars(klass).items():
            if _installed._functions_of(value) != [] and not _installed.own(klass, name):
                return f"{klass.__name__}.{name} is not DRF's own; the field runs in Python"
    return f"{cls.__name__} runs in Python"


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
        # Why the serializer's input keeps DRF's own loop whatever its plans (see warning_list), or None.
        self.drf_loop: str | None = None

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
            self.deps.update(side.deps)  # (a side that keeps DRF's loop under these settings)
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
        if not _installed.owner_own(cls, "get_attribute") or not _installed.pristine(f.Field) \
                or _installed.own_function(f, "get_attribute") is not vars(f).get("get_attribute"):
            reasons.append(f"{cls.__name__}.get_attribute is not its class's own")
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
        if handler is not None or isinstance(fld, r.HyperlinkedRelatedField):
            if not _installed.pristine(cls):
                reasons.append(_replaced(cls))
                return {"type": "python"}
            if handler is None:
                return _repr_hyperlink(self, fld, reasons)
            return handler(self, fld, reasons)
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
        val = {"type": "python"} if self.warning_list(fld, reasons) else self.val_schema(fld, reasons)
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
            if not _installed.pristine(cls):
                reasons.append(_replaced(cls))
                return {"type": "python"}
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
        if not _is_drf_serializer_tiv(cls):
            return f"{cls.__name__} overrides to_internal_value"
        for name, base in (("validate", s.Serializer), ("run_validation", s.Serializer),
                           ("run_validators", s.Serializer), ("validate_empty_values", f.Field),
                           ("get_value", s.Serializer), ("set_value", s.Serializer)):
            if getattr(cls, name) is not getattr(base, name) or not _installed.owner_own(cls, name):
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
            if getattr(cls, name) is not getattr(s.ListSerializer, name) or not _installed.owner_own(cls, name):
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
        shape = self.item_errors_shape()
        if shape in ("list", "dict"):
            schema["item_errors"] = shape
        return schema

    def warning_list(self, fld, reasons) -> bool:
        """True when `fld`, a list serializer among the fields, may warn of its items' errors (DRF's
        ListSerializer under LIST_SERIALIZER_ERRORS_AS_DICT = False): the serializer then keeps DRF's loop,
        which DRF's warning (stacklevel=4) names the caller of, as a frame of the module that called it."""
        if not isinstance(fld, s.ListSerializer) or self.item_errors_shape() != "warns":
            return False
        self.drf_loop = f"{fld.field_name} warns of its items' errors, naming the frame that called DRF's loop"
        reasons.append(f"input runs in DRF's loop: {self.drf_loop}")
        return True

    def item_errors_shape(self) -> str | None:
        """How the installed ListSerializer.to_internal_value raises its items' errors: "list" (one entry per
        item, {} where it validated), "dict" (the failing items' errors by index), "warns" where it warns
        of the list form, or None where that cannot be told. Read off DRF's code by a probe, under the
        LIST_SERIALIZER_ERRORS_AS_DICT setting where DRF has it (the plans then hold while it keeps its
        value)."""
        try:
            as_dict = api_settings.LIST_SERIALIZER_ERRORS_AS_DICT
        except AttributeError:  # a DRF without the setting
            as_dict = None
        else:
            self.deps["LIST_SERIALIZER_ERRORS_AS_DICT"] = as_dict
        return _installed.probe(("ListSerializer item errors", bool(as_dict)), _item_errors_probe)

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


