"""Field-to-schema handlers: for each DRF field class, the native plan that gives exactly what the field
itself gives, or the "python" kind with the reason kept for `explain()`. A handler is called with the
compiler (for settings, nested serializers and the late-binding mode), the bound field and the reasons
list; it reads nothing else of the serializer."""

from __future__ import annotations

import datetime
import json
import inspect

from django.core import validators as dj_validators
from django.db import models
from django.utils import duration as django_duration
from rest_framework import fields as f
from rest_framework import relations as r
from rest_framework.exceptions import ValidationError
from rest_framework.utils import humanize_datetime
from rest_framework.utils import json as drf_json
from rest_framework.validators import ProhibitSurrogateCharactersValidator

from brisal_core import _installed, _links
from brisal_core._classes import _instance_overrides, _is_drf_code
from brisal_core._weakrefs import _loop_hook, _weak

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1


def _iso(fmt) -> bool:
    return isinstance(fmt, str) and fmt.lower() == f.ISO_8601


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


# --- fields without a native plan ---------------------------------------------------------------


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


# A list's items are validated natively only while a failing item can be handed back to DRF whole: DRF
# then validates every item again, which must repeat no query, validator or method call.
_IMPURE_IN_LIST = "nested input with fields checked in Python runs in Python inside a list"


def _has_read_only_defaults(ser) -> bool:
    return any(fld.read_only and fld.default is not f.empty for fld in ser.fields.values())


def _repr_kind(schema: dict) -> str:
    kind = schema["type"]
    if kind == "method" and _links.is_link(schema):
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


def _duration_formats() -> bool | None:
    """Whether the installed DurationField.to_representation reads a format (DRF 3.17 on: the field's
    `format` or DURATION_FORMAT; before, Django's duration_string always), or None when it gives
    neither output on a probe (its values then go to the field)."""
    value = datetime.timedelta(days=-2, seconds=3723, microseconds=5)
    try:
        with_formats = "format" in inspect.signature(f.DurationField.__init__).parameters
        field = f.DurationField(format="django") if with_formats else f.DurationField()
        if field.to_representation(value) != "-2 01:02:03.000005":
            return None
        if with_formats and f.DurationField(format="iso-8601").to_representation(value) != "-P1DT22H57M56.999995S":
            return None
    except Exception:  # an unexpected DurationField: its values go to it
        return None
    return with_formats


def _repr_duration(c, fld, reasons):
    formats = _installed.probe("DurationField output", _duration_formats)
    if formats is None or f.__dict__.get("duration_string") is not django_duration.duration_string \
            or f.__dict__.get("duration_iso_string", django_duration.duration_iso_string) \
            is not django_duration.duration_iso_string:
        reasons.append("DurationField output runs in Python")
        return {"type": "python"}
    if not formats:
        return {"type": "duration"}
    fmt = c.setting_of(fld, "format", "DURATION_FORMAT")
    if fmt is None:
        return {"type": "passthrough"}
    if type(fmt) is str and fmt.lower() in ("django", f.ISO_8601):
        return {"type": "duration", "iso": fmt.lower() == f.ISO_8601}
    reasons.append(f"DurationField format {fmt!r} runs in Python")
    return {"type": "python"}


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


def _multiple_choice_as_set():
    """How the installed MultipleChoiceField.to_representation gives its items: True for a set (DRF
    3.15, 3.16), False for a list without repeats in first-seen order (3.17 on), None when it does
    neither on a probe (its items then go to the field)."""

    def run():
        probe = f.MultipleChoiceField(choices=[("b", "B"), (1, "one")]).to_representation(["b", "1", 2, "b", 1])
        if type(probe) is set and probe == {"b", 1, 2}:
            return True
        if type(probe) is list and probe == ["b", 1, 2] and type(probe[1]) is int:
            return False
        return None

    return _installed.probe("MultipleChoiceField output", run)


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
    if not _installed.pristine(type(child)):
        reasons.append(f"each related object goes through {type(child).__name__}.to_representation, not DRF's own")
        return {"type": "list", "child": {"type": "python"}, "child_field": _weak(child), "convert_none": True}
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
    f.DurationField: _repr_duration,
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


# What a binary JSONField parses its input with: DRF's json.loads, which refuses NaN and the infinities
# spelled out, over the standard library's.
_DRF_JSON_LOADS = drf_json.loads
_JSON_LOADS = json.loads


def _val_json(c, fld, reasons):
    if fld.binary:
        if fld.decoder is not None or f.json.loads is not _DRF_JSON_LOADS or drf_json.json.loads is not _JSON_LOADS:
            reasons.append("JSONField binary input with its own decoder runs in Python")
            return {"type": "python"}
        return {"type": "json", "binary": True}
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




def _val_float(c, fld, reasons):
    bounds = _bounded(reasons, fld, ("max_value", "min_value"),
                      lambda v: type(v) is float or (type(v) is int and float(v) == v))
    if bounds is None:
        return {"type": "python"}
    refuses = _installed.probe("FloatField non-finite", _float_refuses_non_finite)
    return {"type": "float", "non_finite_invalid": bool(refuses),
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




def _val_duration(c, fld, reasons):
    schema = {"type": "duration",
              "invalid_format": _installed.probe("DurationField invalid format", _duration_invalid_format)}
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


