"""Compiled plans shared by every instance of a serializer class.

DRF builds a serializer's fields anew for each instance: declared fields are deep-copied, and a
ModelSerializer reads its model and instantiates every field again. For a detail view or a create view
that is most of the work. Yet for many classes the fields come out the same for every instance: the
fields are built by DRF's own methods from what the class declares, and nothing about the instance
(context, initial data, partial flag) goes into them.

For such a class, a template instance is built once (DRF's own constructor, none of the class's), its
fields are built and compiled, and the plans serve every instance whose fields have not been built.
That is exact only where the plans never hand a field of the template to code that could tell it from
the instance's own field: every value is read and converted natively or by one of DRF's own field
classes, no field has a default that needs the serializer's context, no per-field validate method and
no validator that runs in Python. Anything else keeps the per-instance path. The instance's
`fields` are still built, as DRF builds them, the moment anything asks for them (a user's `validate()`,
`save()`), and from then on the instance is served by plans of its own.

A class gets its template on its second instance (a class made for one request costs no more than DRF
alone). The template is kept on the class itself, so that it goes with the class: classes made at run
time are freed with their templates. Templates are dropped when Django reports a changed setting, and a
template's plans, like an instance's, stand only while the DRF settings they were built from hold.
"""

from __future__ import annotations

import threading

from django.core.signals import setting_changed
from rest_framework import fields as f
from rest_framework import relations as r
from rest_framework import serializers as s
from rest_framework.settings import api_settings
from rest_framework.utils.formatting import lazy_format
from rest_framework.validators import UniqueValidator

from brisal_core._brisal_core import CompiledSerializer
from brisal_core import _classes, _compiler, _fields, _installed, _links
from brisal_core._classes import _instance_overrides
from brisal_core._compiler import Side, _Compiler

ENABLED = True  # tests switch it off to exercise the per-instance plans of classes that could share theirs

DRF_CLASSES = _classes.DRF_CLASSES
_builds_like_drf = _classes.builds_like_drf
_owner_in = _classes.owner_in

# What DRF's constructor, binding, field building, validation and representation leave in a serializer's
# __dict__, and the marks of this package. An instance holding anything else had something done to it that
# DRF does not do.
_PLAIN_ATTRS = frozenset({
    "_args", "_kwargs", "_creation_counter", "_context", "_validators", "allow_null", "default", "error_messages",
    "field_name", "help_text", "initial", "initial_data", "instance", "label", "parent", "partial", "read_only",
    "required", "source", "style", "write_only", "source_attrs", "_data", "_errors", "_validated_data",
    "url_field_name", "_brisal_core_read_seen", "_brisal_core_write_seen",
})


class Template:
    """The shared plans of one serializer class. `read` / `write` are None where the class's plans would
    hand a field to Python code; `validators` says how its serializer validators come about without
    building fields (see _validators_kind); `read_only_defaults` whether DRF's run_validators has
    read-only defaults to add."""

    __slots__ = ("serializer", "declared", "meta", "read", "write", "validators", "read_only_defaults", "checks",
                 "late", "size", "write_unbound")

    def __init__(self, serializer, declared, meta):
        self.serializer = serializer  # keeps the fields that the compiled plans refer to alive
        self.declared = declared
        self.meta = meta
        self.late = False  # the read plans call methods of the instance served (see after_read)
        self.size = 0  # the number of fields the class builds
        self.read: Side | None = None
        self.write: Side | None = None
        # The write plans run a validator that reads the serializer's instance (UniqueValidator): they
        # serve only instances without one, as the template has none.
        self.write_unbound = False
        self.validators = None
        self.read_only_defaults = True
        self.checks = None  # a Side holding the DRF settings the plans were built from, if any


# The class attribute that holds (generation, state, class) for a class: state is _SEEN (one instance met),
# _UNFIT (its instances keep plans of their own) or its Template.
TEMPLATE_ATTR = "_brisal_core_template"
_lock = threading.Lock()
_UNFIT = object()
_SEEN = object()

_generation = 0  # counts the clearings: a state from an earlier generation is not used


def clear(**kwargs) -> None:
    global _generation
    with _lock:
        _generation += 1


setting_changed.connect(clear, dispatch_uid="brisal_core.templates.clear")


def _owner(cls, name):
    return _owner_in(cls.__mro__, name)


def _state(cls):
    """The class's own state in the current generation, or None. (A subclass sees its base's attribute:
    the class in the record tells whose it is.)"""
    held = getattr(cls, TEMPLATE_ATTR, None)
    if held is None or held[2] is not cls or held[0] != _generation:
        return None
    return held[1]


def _set_state(cls, generation, state) -> bool:
    """Keeps `state` on the class unless the settings changed since `generation`; False when it could not
    be kept."""
    with _lock:
        if generation != _generation:
            return False
        try:
            type.__setattr__(cls, TEMPLATE_ATTR, (generation, state, cls))
        except (TypeError, AttributeError):  # a class that takes no attributes gets no template
            return False
        return True


def cached(cls):
    """The template kept for `cls` now, or None."""
    state = _state(cls)
    return state if isinstance(state, Template) else None


def _plain_instance(serializer, built_fields_allowed=False) -> bool:
    """Nothing in the instance's __dict__ beyond what DRF itself puts there (its built fields and plans
    only where allowed); `fields` not built means that they would come out as the class builds them."""
    keys = serializer.__dict__.keys()
    if built_fields_allowed:
        keys = keys - {"fields", _compiler.ENTRY_ATTR}
    return keys <= _PLAIN_ATTRS and not _instance_overrides(serializer)


def _nested_fits(fld) -> bool:
    """A nested serializer (or list of them) inside a template, built from its declaration."""
    if isinstance(fld, s.ListSerializer) and _instance_overrides(fld):
        return False
    nested = _nested_of(fld)
    return _builds_like_drf(type(nested)) and _plain_instance(nested, built_fields_allowed=True)


def _field_fits(fld) -> bool:
    return not getattr(fld.default, "requires_context", False)


# DRF's own field classes whose to_representation reads nothing but the field's own constructor
# arguments (format, zone, decimal settings, uuid_format, encoder, model_field, choices, slug_field, child)
# and process-wide state (DRF's settings, the active time zone, the decimal context), never the parent,
# root or context: read from DRF's source, the same in every supported release, and taken only while the
# class's functions are DRF's own (a replacement may read anything). Such a
# field gives the same output whichever serializer instance it is bound to, so the template's field may
# convert values for any instance. Hyperlinked and file fields read the request in the context, method
# fields call the parent: they are not here (a hyperlinked field's link is built in shared plans from the
# served instance's context, see _links.LinkWriter). Containers depend on their child, checked separately.
_INSTANCE_FREE = frozenset({
    f.CharField, f.EmailField, f.SlugField, f.URLField, f.RegexField, f.IPAddressField, f.IntegerField,
    f.FloatField, f.BooleanField, f.DecimalField, f.DateTimeField, f.DateField, f.TimeField, f.DurationField,
    f.UUIDField, f.ChoiceField, f.MultipleChoiceField, f.FilePathField, f.JSONField, f.ModelField,
    f.ReadOnlyField, r.SlugRelatedField, r.StringRelatedField, getattr(f, "BigIntegerField", f.IntegerField),
})
_CONTAINERS = (f.ListField, f.DictField, f.HStoreField)


def _child_of(fld):
    if type(fld) is r.ManyRelatedField:
        return fld.child_relation
    if type(fld) in _CONTAINERS:
        return fld.child
    return None


def _instance_free(fld) -> bool:
    """True when `fld.to_representation` gives the same result whichever serializer `fld` is bound to."""
    if _instance_overrides(fld) or not _installed.pristine(type(fld)):
        return False
    child = _child_of(fld)
    if child is not None:
        return _instance_free(child)
    return type(fld) in _INSTANCE_FREE


def _repr_free(schema: dict, fld, top: bool = True) -> bool:
    """True when the plan never hands a value to code that could tell the instance served from the
    template: a method field looks its method up on the instance served ("method_of"); a field
    converted in Python must be `_instance_free`; a nested serializer inside a container is not checked
    for this, so it is refused."""
    kind = schema["type"]
    if kind == "method":
        # given the serializer served ("served"), where the plans have it: not below a nested serializer
        return bool(schema.get("served"))
    if kind == "python":
        return _instance_free(fld)
    if kind == "nested":
        return top
    if kind in ("list", "dict"):
        child = _child_of(fld)
        return child is not None and _repr_free(schema["child"], child, False)
    return True


def _late(schema: dict) -> bool:
    """True for a read plan that needs the serializer served (serializer=)."""
    kind = schema["type"]
    if kind in ("list", "dict"):
        return _late(schema["child"])
    return kind == "method_of" or (kind == "method" and bool(schema.get("served")))


# DRF's own field classes whose input path (get_value, validate_empty_values, run_validation,
# to_internal_value) reads nothing but the field's own arguments, the root serializer's partial flag and
# process-wide state (settings, the database through the field's own queryset), never the parent's
# instance or context: read from DRF's source, the same in every supported release (and only while the class's
# functions are DRF's own). A
# template's field of such a class validates input as the instance's own field would, apart from its
# validators (see _validators_free) and a default that needs the context (see _field_fits). The shared
# plans serve only serializers that are neither nested nor partial, as the template is.
_INPUT_FREE = _INSTANCE_FREE | {r.PrimaryKeyRelatedField, r.SlugRelatedField, r.ManyRelatedField, f.HiddenField,
                                f.ListField, f.DictField}


def _input_free(fld) -> bool:
    """True when `fld.run_validation` gives the same result whichever serializer `fld` is bound to,
    validators aside."""
    if _instance_overrides(fld) or type(fld) not in _INPUT_FREE or not _field_fits(fld) \
            or not _installed.pristine(type(fld)):
        return False
    child = _child_of(fld)
    if child is not None:
        return _input_free(child) and _validators_free(child) is False
    pk_field = getattr(fld, "pk_field", None) if type(fld) is r.PrimaryKeyRelatedField else None
    return pk_field is None or (type(pk_field) in _INSTANCE_FREE and not _instance_overrides(pk_field))


def _validators_free(fld):
    """False when every validator of `fld` is called with the value alone; True when, besides those, it
    has DRF's own UniqueValidator, which reads the field's parent's instance (the plans then serve only
    serializers without one); None when a validator needs the field itself otherwise."""
    unbound = False
    for validator in fld.validators:
        if type(validator) is UniqueValidator:
            unbound = True
        elif getattr(validator, "requires_context", False):
            return None
    return unbound


class _FreshText:
    """The message of a length or bound validator that a DRF field makes for itself: DRF's lazy_format
    formats its text once, in the language active then, and keeps it for the life of the field. A
    template's field serves every request, so its validators' messages are formatted again each time
    they are read, as a field made for the request would format its own."""

    __slots__ = ("format_string", "args", "kwargs")

    def __init__(self, lazy):
        self.format_string, self.args, self.kwargs = lazy.format_string, lazy.args, lazy.kwargs

    def __str__(self):
        return self.format_string.format(*self.args, **self.kwargs)

    def __mod__(self, value):
        return str(self) % value


def _fresh_messages(fld) -> bool:
    """Gives the validators that `fld` (and its children, nested serializers' fields included) made for
    themselves a `_FreshText` message; False when one was formatted already and cannot be."""
    if isinstance(fld, s.ListSerializer):
        return _fresh_messages(fld.child)
    if isinstance(fld, s.BaseSerializer):
        return all(_fresh_messages(inner) for inner in fld.fields.values())
    given = getattr(fld, "_kwargs", {}).get("validators") or ()  # the caller's own objects: left as they are
    for validator in fld.validators:
        message = getattr(validator, "message", None)
        if isinstance(message, lazy_format) and not any(validator is other for other in given):
            if message.format_string is None:
                return False
            validator.message = _FreshText(message)
    child = _child_of(fld)
    return child is None or _fresh_messages(child)


def _val_free(schema: dict) -> bool:
    kind = schema["type"]
    if kind == "python":
        return False
    if kind == "list":
        return _val_free(schema["child"])
    return True


def _nested_of(fld):
    return fld.child if isinstance(fld, s.ListSerializer) else fld


def _shared_get(fld) -> bool:
    """True for a hyperlinked field whose value is read by DRF's RelatedField.get_attribute, which reads
    nothing but the field's own arguments (its source and lookup field): the template's field reads the
    same value for any instance."""
    cls = type(fld)
    return (isinstance(fld, r.HyperlinkedRelatedField) and cls.get_attribute is r.RelatedField.get_attribute
            and cls.use_pk_only_optimization in _fields._LINK_PK_ONLY and not _instance_overrides(fld))


def _read_problem(fld, schema: dict, reasons: list[str]) -> str | None:
    """Why the read schema of `fld` hands the field to code that could tell instances apart, or None.
    (A field converted by its own DRF class's code that reads only the field's arguments is fine: the
    reasons then only say why it is not native.)"""
    if "get" not in schema and not _shared_get(fld):
        return reasons[0] if reasons else "its value is read by the field's own get_attribute"
    if not _repr_free(schema["repr"], fld):
        if reasons:
            return reasons[0]
        kind = schema["repr"]["type"]
        if _links.is_link(schema["repr"]):
            return "its link is built from the request in the serializer's context"
        return ("its method is called on the nested serializer, which the shared plans do not have" if kind == "method"
                else "its value is converted by Python code")
    if reasons and not _instance_free(fld) and not (_shared_get(fld) and _links.is_link(schema["repr"])):
        return reasons[0]
    if not _field_fits(fld):
        return "its default needs the serializer's context"
    return None


def _read_schemas(ser, compiler, why=None):
    """The read schemas of `ser` when none of them hands a field to Python code, else None (and with a
    `why` list, the first field that does, and why, appended to it)."""
    schemas = []
    for fld in ser._readable_fields:
        reasons: list[str] = []
        schema = compiler.read_schema(fld, reasons)
        problem = _read_problem(fld, schema, reasons)
        if problem is not None:
            if why is not None:
                why.append(f"{fld.field_name}: {problem}")
            return None
        if schema["repr"]["type"] == "nested" and _nested_refused(fld, _read_schemas, why):
            return None
        schemas.append(schema)
    return schemas


def _nested_refused(fld, schemas_of, why) -> bool:
    """True when the nested serializer of `fld` cannot serve inside shared plans (its reason then added to
    `why`, when given): it is not built as declared, or `schemas_of` (_read_schemas or _write_schemas)
    finds a field of it that hands the field to Python code."""
    nested = _nested_of(fld)
    if not _nested_fits(fld):
        if why is not None:
            why.append(f"{fld.field_name}: {type(nested).__name__} is not built as declared")
        return True
    inner = None if why is None else []
    if schemas_of(nested, _Compiler(nested), inner) is None:
        if why is not None:
            why.append(f"{fld.field_name}." + (inner[0] if inner else "a nested field runs in Python"))
        return True
    return False


def _write_problem(fld, schema: dict, reasons: list[str], unbound: list[bool]) -> str | None:
    """Why the write schema of `fld` hands the field to Python code that could tell the instance served
    from the template, or None. Appends True to `unbound` when the plans may serve only instances
    without a serializer instance (see Template.write_unbound)."""
    if schema["validate_method"] is not None:
        return f"validate_{fld.field_name}() runs in Python"
    if not _field_fits(fld):
        return "its default needs the serializer's context"
    if not _val_free(schema["val"]) and not _input_free(fld):
        return reasons[0] if reasons else "its input is checked by Python code"
    if schema["python_validators"] or not _val_free(schema["val"]):
        free = _validators_free(fld)
        if free is None:
            return next((text for text in reasons if text.startswith("validator ")), "a validator runs in Python")
        if free:
            unbound.append(True)
    return None


def _write_schemas(ser, compiler, why=None, unbound=None):
    """The write schemas of `ser` when none of them hands a field to Python code that could tell the
    instance served from the template, else None (see _read_schemas for `why`, _write_problem for
    `unbound`)."""
    if unbound is None:
        unbound = []
    allowed, reason = _classes._write_allowed(ser)
    if not allowed:
        if why is not None:
            why.append(reason)
        return None
    schemas = []
    for fld in ser._writable_fields:
        reasons: list[str] = []
        schema = compiler.write_schema(fld, reasons)
        problem = _write_problem(fld, schema, reasons, unbound)
        if problem is not None:
            if why is not None:
                why.append(f"{fld.field_name}: {problem}")
            return None
        if schema["val"]["type"] == "nested" and _nested_refused(fld, _write_schemas, why):
            return None
        schemas.append(schema)
    if compiler.drf_loop:
        if why is not None:
            why.append(compiler.drf_loop)
        return None
    return schemas


def _validators_kind(template_ser):
    """How DRF's get_validators of the class comes out without an instance: "serializer" (Serializer's:
    a copy of Meta.validators), "model" (ModelSerializer's, whose unique-constraint validators the
    template shows to be none) or None."""
    owner = _owner(type(template_ser), "get_validators")
    if owner is s.Serializer:
        return "serializer"
    if owner is s.ModelSerializer:
        uniques = template_ser.get_unique_together_validators() + template_ser.get_unique_for_date_validators()
        return "model" if uniques == [] else None
    return None


def _build(cls, why=None):
    """The template of `cls`, or _UNFIT. With a `why` dict, the reason each side ("representation",
    "validation") or the whole class ("class") is not shared is stored in it."""
    if not _builds_like_drf(cls) or _classes.field_building_problem(cls) is not None:
        if why is not None:
            why["class"] = _classes.field_building_problem(cls) or f"{cls.__name__} has its own run_validators"
        return _UNFIT
    try:
        template = cls.__new__(cls)
        s.BaseSerializer.__init__(template)
        with _compiler._compiling_class(cls):
            fields = template.fields
            read_only_defaults = any(fld.read_only and fld.default is not f.empty and fld.source != "*"
                                     and "." not in fld.source for fld in fields.values())
            entry = Template(template, cls._declared_fields, getattr(cls, "Meta", None))
            entry.read_only_defaults = read_only_defaults
            entry.size = len(fields)
            read_why = None if why is None else []
            compiler = _Compiler(template)
            compiler.late_methods = True
            schemas = _read_schemas(template, compiler, read_why)
            if schemas is not None:
                entry.read = compiler.side(CompiledSerializer(schemas, []))
                entry.late = any(_late(schema["repr"]) for schema in schemas)
            elif read_why:
                why["representation"] = read_why[0]
            write_why = None if why is None else []
            compiler = _Compiler(template)
            unbound: list[bool] = []
            schemas = _write_schemas(template, compiler, write_why, unbound)
            if schemas is not None and not all(_fresh_messages(fld) for fld in template._writable_fields):
                schemas = None
                if why is not None:
                    write_why.append("a validator's message was formatted before the plans were built")
            if schemas is not None:
                entry.write = compiler.side(CompiledSerializer([], schemas))
                entry.write_unbound = bool(unbound)
            elif write_why:
                why["validation"] = write_why[0]
            entry.validators = _validators_kind(template)
            # The settings both sides were built from, tested together on each use (shared plans never
            # leave a nested serializer pending).
            deps = {}
            for side in (entry.read, entry.write):
                if side is not None:
                    deps.update(side.deps)
            entry.checks = Side(None, False, tuple(deps.items())) if deps else None
    except Exception as exc:  # a class whose fields cannot be built without an instance: each instance builds its own
        if why is not None:
            text = str(exc).strip().splitlines()[0] if str(exc).strip() else ""
            why["class"] = f"its fields cannot be built without an instance ({type(exc).__name__}: {text})"
        return _UNFIT
    return entry


def _entry(cls):
    """The class's template, built on its second instance. The build runs DRF's code, so it runs outside
    the lock; of two threads building at once, the last to finish is kept. One built while the settings
    changed may be stale: it is not kept, and this call goes without it."""
    generation = _generation
    state = _state(cls)
    if state is None:
        _set_state(cls, generation, _SEEN)
        return _UNFIT
    if state is not _SEEN:
        return state
    entry = _build(cls)
    if not _set_state(cls, generation, entry):
        return _UNFIT
    return entry


def template_for(serializer):
    """The template serving `serializer`, or None when the instance must build its own fields."""
    if not ENABLED:
        return None
    cls = type(serializer)
    held = getattr(cls, TEMPLATE_ATTR, None)
    if held is not None and held[2] is cls and held[0] == _generation and held[1].__class__ is Template:
        entry = held[1]
    else:
        entry = _entry(cls)
        if entry is _UNFIT:
            return None
    if cls._declared_fields is not entry.declared or getattr(cls, "Meta", None) is not entry.meta:
        _set_state(cls, _generation, _SEEN)  # the class was changed after its template was built: built again
        return None
    checks = entry.checks
    if checks is not None and checks.deps_get(api_settings) != checks.deps_values:
        _set_state(cls, _generation, _SEEN)  # built again on the next instance
        return None
    return entry if _plain_instance(serializer) else None


def after_read(serializer, entry) -> None:
    """Raises what DRF's loop raises where a method of the instance, called by the shared plans, built
    its fields and added or removed one: DRF walks the fields dict while it calls the methods."""
    fields = serializer.__dict__.get("fields")
    if fields is not None and len(fields) != entry.size:
        raise RuntimeError("dictionary changed size during iteration")


def shared_sides(cls) -> list[str]:
    """The sides ("representation", "validation") whose plans the instances of `cls` share."""
    if not ENABLED:
        return []
    generation = _generation
    entry = _state(cls)
    if entry is None or entry is _SEEN:
        entry = _build(cls)
        _set_state(cls, generation, entry)
    if not isinstance(entry, Template):
        return []
    return [name for name, plan in (("representation", entry.read), ("validation", entry.write)) if plan is not None]


def unshared_reasons(cls) -> dict[str, str]:
    """Why the instances of `cls` do not share plans: "class" (no side is shared) or "representation" /
    "validation" mapped to the first field that keeps that side per instance, and why. Empty when both
    sides are shared. Builds a template of its own: nothing is kept on the class."""
    if not ENABLED:
        return {"class": "shared plans are switched off"}
    why: dict[str, str] = {}
    _build(cls, why)
    return why


def run_validators(serializer, value, original):
    """Serializer.run_validators for an instance whose fields are not built: what DRF's would do, without
    building them when the template shows that they change nothing here."""
    entry = template_for(serializer)
    if entry is None or entry.read_only_defaults or entry.validators is None:
        return original(serializer, value)
    attrs = serializer.__dict__
    if "_validators" not in attrs:
        declared = getattr(getattr(serializer, "Meta", None), "validators", None)
        if entry.validators == "serializer":
            attrs["_validators"] = list(declared) if declared else []
        else:
            attrs["_validators"] = list(declared) if declared is not None else []
    if isinstance(value, dict):
        to_validate = {}
        to_validate.update(value)
    else:
        to_validate = value
    return super(s.Serializer, serializer).run_validators(to_validate)
