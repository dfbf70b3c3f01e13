"""Differential tests of the native conversions against DRF's own fields: for each repr kind, a table of
values (awkward ones included) where the native output equals the field's to_representation(value), in
value and type, or raises the same exception.

This file also holds the small read-schema builder that the representation tests use for DRF fields."""

import datetime as dt
import decimal
import enum
import uuid
import zoneinfo

import pytest
from django.conf import settings
from django.db import models
from django.test import override_settings
from django.utils import timezone
from rest_framework import serializers
from rest_framework.relations import ManyRelatedField, PrimaryKeyRelatedField
from rest_framework.settings import api_settings

from brisal_core import CompiledSerializer
from brisal_core._models import _cache_name

# Read schemas for DRF fields (a test stand-in for the host's schema compiler).

_ISO = "iso-8601"


def _iso(field, setting):
    fmt = getattr(field, "format", setting)
    return fmt is not None and fmt.lower() == _ISO


def repr_schema(field):
    """The repr schema of a bound DRF field; "python" where the native plan would not be exact."""
    t = type(field)
    simple = {
        serializers.IntegerField: "int",
        serializers.CharField: "str",
        serializers.FloatField: "float",
        serializers.BooleanField: "bool",
        serializers.ReadOnlyField: "passthrough",
    }
    if t in simple:
        return {"type": simple[t]}
    if t is serializers.DecimalField and not field.localize and not field.normalize_output:
        schema = {"type": "decimal",
                  "coerce_to_string": getattr(field, "coerce_to_string", api_settings.COERCE_DECIMAL_TO_STRING)}
        if field.decimal_places is not None:
            schema["decimal_places"] = field.decimal_places
        if field.max_digits is not None:
            schema["max_digits"] = field.max_digits
        return schema
    if t is serializers.DateTimeField and _iso(field, api_settings.DATETIME_FORMAT):
        if "timezone" in field.__dict__:
            return {"type": "datetime", "timezone": field.timezone}
        return {"type": "datetime", "use_tz": settings.USE_TZ}
    if t is serializers.DateField and _iso(field, api_settings.DATE_FORMAT):
        return {"type": "date"}
    if t is serializers.TimeField and _iso(field, api_settings.TIME_FORMAT):
        return {"type": "time"}
    if t is serializers.UUIDField and field.uuid_format == "hex_verbose":
        return {"type": "uuid"}
    if t is serializers.ChoiceField:
        return {"type": "choice", "map": dict(field.choice_strings_to_values)}
    if t in (serializers.ListField, serializers.DictField):
        return {"type": "list" if t is serializers.ListField else "dict", "child": repr_schema(field.child),
                "child_field": field.child}
    if t is serializers.SerializerMethodField:
        return {"type": "method", "method": getattr(field.parent, field.method_name)}
    if t is PrimaryKeyRelatedField and field.pk_field is None:
        return {"type": "pk"}
    if t is ManyRelatedField and type(field.child_relation) is PrimaryKeyRelatedField:
        if field.child_relation.pk_field is None:
            return {"type": "pk_many"}
    if t is serializers.ModelField:
        return {"type": "model_attr", "attname": field.model_field.attname}
    if isinstance(field, serializers.ListSerializer):
        return {"type": "nested", "serializer": compile_serializer(field.child), "many": True}
    if isinstance(field, serializers.Serializer):
        return {"type": "nested", "serializer": compile_serializer(field)}
    return {"type": "python"}


def _relation_step(model, name):
    """A Rel step for `name` on `model`, and the model it leads to; (name, None) for plain attributes."""
    if model is None:
        return name, None
    try:
        f = model._meta.get_field(name)
    except Exception:
        return name, None
    if not f.is_relation:
        return name, None
    step = {"name": name, "model": model}
    if f.many_to_many or f.one_to_many:
        step.update(kind="many", cache_name=name, required=[model._meta.pk.attname])
    elif f.concrete:
        step.update(kind="forward", cache_name=_cache_name(f), null=f.null)
    else:
        step.update(kind="reverse_one", cache_name=_cache_name(f))
    return step, f.related_model


def get_schema(field, model):
    """The get schema of a bound DRF field read from instances of `model` (or None for plain objects)."""
    if field.source == "*":
        return {"type": "star"}
    if type(field) is PrimaryKeyRelatedField and model is not None and len(field.source_attrs) == 1:
        f = model._meta.get_field(field.source_attrs[0])
        if f.many_to_one and f.concrete:
            return {"type": "pk_attname", "attname": f.attname, "from_dict": True}
    if type(field) in (serializers.SerializerMethodField, serializers.ModelField):
        return {"type": "star"}
    steps = []
    for attr in field.source_attrs:
        step, model = _relation_step(model, attr)
        steps.append(step)
    if type(field) is ManyRelatedField or isinstance(field, serializers.ListSerializer):
        return {"type": "many", "attrs": steps}
    return {"type": "attrs", "attrs": steps}


def compile_serializer(serializer):
    """CompiledSerializer of a DRF serializer instance's readable fields."""
    model = getattr(getattr(serializer, "Meta", None), "model", None)
    read = []
    for field in serializer._readable_fields:
        get = get_schema(field, model)
        repr_ = repr_schema(field)
        if type(field) is PrimaryKeyRelatedField and get["type"] != "pk_attname":
            # Without the key column at hand DRF's get_attribute makes the PKOnlyObject.
            get, repr_ = {"type": "python"}, {"type": "python"}
        read.append({"name": field.field_name, "field": field, "get": get, "repr": repr_})
    return CompiledSerializer(read, [])


def current_tz():
    return timezone.get_current_timezone() if settings.USE_TZ else None


# Differential tables.


def bound(field):
    class Holder(serializers.Serializer):
        v = field

        def get_v(self, value):
            return {"got": value}

    return Holder().fields["v"]


def outcome(call):
    try:
        return call()
    except Exception as exc:  # noqa: BLE001 - compared as part of the outcome
        return exc


def same(native, expected):
    if isinstance(expected, Exception):
        assert type(native) is type(expected) and str(native) == str(expected)
    elif isinstance(expected, decimal.Decimal) and expected.is_nan():
        assert type(native) is type(expected) and str(native) == str(expected)
    else:
        assert native == expected and type(native) is type(expected)
        if isinstance(expected, (list, tuple)):
            for a, b in zip(native, expected):
                same(a, b)
        if isinstance(expected, dict):
            assert list(native) == list(expected)
            for key in expected:
                same(native[key], expected[key])


def check(field, value):
    field = bound(field)
    compiled = CompiledSerializer(
        [{"name": "v", "field": field, "get": {"type": "attrs", "attrs": ["v"]}, "repr": repr_schema(field)}], []
    )
    native = outcome(lambda: compiled.to_representation({"v": value}, current_tz())["v"])
    same(native, outcome(lambda: field.to_representation(value)))


D = decimal.Decimal


class MyDecimal(D):
    pass


class MyUUID(uuid.UUID):
    pass


class Color(str, enum.Enum):
    RED = "r"


class Level(enum.IntEnum):
    LOW = 1


class Num(int, enum.Enum):
    ONE = 1


class Kind(models.IntegerChoices):
    NOVEL = 1, "Novel"


class State(models.TextChoices):
    DRAFT = "d", "Draft"


SCALARS = [
    (serializers.IntegerField, [5, 0, -3, 2**70, True, 5.7, "12", D("3"), Level.LOW, Num.ONE]),
    (serializers.CharField, ["x", "", "\ud800", Color.RED, State.DRAFT, 5, 1.5]),
    (serializers.FloatField, [1.5, float("inf"), 2, "3.5", D("1.1"), True]),
    (serializers.BooleanField, [True, False, 1, 0, "yes", "maybe", 0.0, Level.LOW]),
    (serializers.ReadOnlyField, [object, [1], "x"]),
    (serializers.UUIDField, [uuid.UUID(int=0), uuid.uuid4(), MyUUID(int=7), "not-a-uuid", 5]),
    (serializers.DateField, [dt.date(1, 1, 1), dt.date(2024, 2, 29), dt.datetime(2024, 1, 1), "2024-01-01"]),
    (serializers.TimeField, [dt.time(0, 0), dt.time(9, 5, 0, 120000), dt.time(9, 5, tzinfo=dt.timezone.utc), "10:00"]),
]


@pytest.mark.parametrize(
    "field_class, value", [(cls, value) for cls, values in SCALARS for value in values]
)
def test_scalar_fields(field_class, value):
    check(field_class(), value)


DECIMALS = [
    D("1.50"), D("1.5"), D("1.005"), D("1.015"), D("123.45"), D("-123.45"), D("1234.5"), D("999.999"),
    D("-0.00"), D("0"), D("0E-10"), D("1E+2"), D("NaN"), D("Infinity"), MyDecimal("1.50"), 1.5, 3, "2.50",
]


@pytest.mark.parametrize(
    "kwargs",
    [
        {"max_digits": 5, "decimal_places": 2},
        {"max_digits": 5, "decimal_places": 2, "coerce_to_string": False},
        {"max_digits": None, "decimal_places": 2},
        {"max_digits": 3, "decimal_places": 0},
        {"max_digits": None, "decimal_places": None},
        {"max_digits": None, "decimal_places": None, "coerce_to_string": False},
        {"max_digits": 5, "decimal_places": 2, "normalize_output": True},
        {"max_digits": 5, "decimal_places": 2, "localize": True},
    ],
)
@pytest.mark.parametrize("value", DECIMALS)
def test_decimal_field(kwargs, value):
    check(serializers.DecimalField(**kwargs), value)


NEW_YORK = zoneinfo.ZoneInfo("America/New_York")
KOLKATA = zoneinfo.ZoneInfo("Asia/Kolkata")
DATETIMES = [
    dt.datetime(2024, 3, 7, 9, 5),
    dt.datetime(2024, 3, 10, 2, 30),  # a New York DST gap when made aware
    dt.datetime(2024, 3, 7, 9, 5, 0, 500, tzinfo=dt.timezone.utc),
    dt.datetime(2024, 3, 7, 9, 5, tzinfo=dt.timezone(dt.timedelta(hours=2))),
    dt.datetime(2024, 7, 1, 12, tzinfo=NEW_YORK),
    dt.datetime(2024, 11, 3, 1, 30, fold=1, tzinfo=NEW_YORK),
    dt.datetime(2024, 7, 1, 12, tzinfo=KOLKATA),
    dt.datetime(1, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=2))),  # out of range in UTC
    dt.datetime(9999, 12, 31, 23, tzinfo=dt.timezone(dt.timedelta(hours=-2))),
    dt.date(2024, 3, 7),
    "2024-03-07T09:05:00",
]


@pytest.mark.parametrize("use_tz, zone", [(True, "UTC"), (True, "America/New_York"), (True, "Asia/Kolkata"),
                                          (False, "UTC")])
@pytest.mark.parametrize("value", DATETIMES)
def test_datetime_field_current_zone(use_tz, zone, value):
    with override_settings(USE_TZ=use_tz, TIME_ZONE="UTC"), timezone.override(zoneinfo.ZoneInfo(zone)):
        check(serializers.DateTimeField(), value)


@pytest.mark.parametrize("zone", [dt.timezone.utc, KOLKATA, NEW_YORK, None])
@pytest.mark.parametrize("value", DATETIMES)
def test_datetime_field_fixed_zone(zone, value):
    with timezone.override(KOLKATA):  # never consulted with a fixed zone
        check(serializers.DateTimeField(default_timezone=zone), value)


def test_datetime_field_with_time_zone_setting():
    with override_settings(TIME_ZONE="America/New_York"):
        for value in DATETIMES:
            check(serializers.DateTimeField(), value)


CHOICE_VALUES = [1, "1", 2, "2", 3, "", "\ud800", True, 1.0, Level.LOW, Num.ONE, Kind.NOVEL, State.DRAFT, "d", Color.RED]


@pytest.mark.parametrize(
    "choices",
    [
        [(1, "one"), ("2", "two")],
        Kind.choices,
        State.choices,
        [("Group", [(1, "one"), (2, "two")]), ("d", "dee")],
        [(Level.LOW, "low"), (Color.RED, "red")],
    ],
)
@pytest.mark.parametrize("value", CHOICE_VALUES)
def test_choice_field(choices, value):
    check(serializers.ChoiceField(choices=choices), value)


def gen(items):
    yield from items


@pytest.mark.parametrize(
    "field, value",
    [
        (serializers.ListField(child=serializers.IntegerField()), [1, None, True, "4"]),
        (serializers.ListField(child=serializers.IntegerField()), (1, 2)),
        (serializers.ListField(child=serializers.IntegerField()), "12"),
        (serializers.ListField(child=serializers.IntegerField()), 5),
        (serializers.ListField(child=serializers.IntegerField()), [1, "x"]),
        (serializers.ListField(child=serializers.ListField(child=serializers.DateField())),
         [[dt.date(2024, 1, 1), None], []]),
        (serializers.ListField(), [object, None]),
        (serializers.DictField(child=serializers.IntegerField()), {1: 2, "1": None}),
        (serializers.DictField(child=serializers.IntegerField()), {"a": True, "b": 3, (1, 2): 4}),
        (serializers.DictField(child=serializers.DecimalField(max_digits=4, decimal_places=1)),
         {"a": D("1.0"), "b": D("1.05")}),
        (serializers.DictField(child=serializers.UUIDField()), {"u": uuid.UUID(int=1)}),
        (serializers.DictField(child=serializers.IntegerField()), [("a", 1)]),
    ],
)
def test_container_fields(field, value):
    check(field, value)


def test_generator_in_a_list_field():
    field = bound(serializers.ListField(child=serializers.IntegerField()))
    compiled = CompiledSerializer(
        [{"name": "v", "field": field, "get": {"type": "attrs", "attrs": ["v"]}, "repr": repr_schema(field)}], []
    )
    assert compiled.to_representation({"v": gen([1, True])}) == {"v": [1, 1]}


@pytest.mark.parametrize("value", [1, "x", {"a": 1}])
def test_method_field(value):
    check(serializers.SerializerMethodField(), value)


def _refuse(value):
    raise AssertionError(f"the native path fell back for {value!r}")


@pytest.mark.parametrize(
    "field, value",
    [
        (serializers.IntegerField(), 5),
        (serializers.CharField(), "x"),
        (serializers.FloatField(), 1.5),
        (serializers.BooleanField(), False),
        (serializers.DecimalField(max_digits=5, decimal_places=2), D("-1.50")),
        (serializers.DecimalField(max_digits=None, decimal_places=None), D("123456.789")),
        (serializers.DateField(), dt.date(2024, 3, 7)),
        (serializers.TimeField(), dt.time(9, 5)),
        (serializers.UUIDField(), uuid.UUID(int=9)),
        (serializers.DateTimeField(), dt.datetime(2024, 7, 1, 12, tzinfo=NEW_YORK)),
        (serializers.DateTimeField(), dt.datetime(2024, 7, 1, 12, tzinfo=dt.timezone.utc)),
        (serializers.DateTimeField(default_timezone=KOLKATA), dt.datetime(2024, 7, 1, 12, tzinfo=dt.timezone.utc)),
        (serializers.ChoiceField(choices=[(1, "one"), ("2", "two")]), 1),
        (serializers.ChoiceField(choices=[(1, "one"), ("2", "two")]), "2"),
        (serializers.ListField(child=serializers.IntegerField()), [1, None, 2]),
        (serializers.DictField(child=serializers.DateField()), {1: dt.date(2024, 1, 1)}),
    ],
)
@pytest.mark.parametrize("zone", ["UTC", "America/New_York"])
def test_common_values_are_converted_natively(field, value, zone):
    with timezone.override(zoneinfo.ZoneInfo(zone)):
        field = bound(field)
        expected = field.to_representation(value)
        compiled = CompiledSerializer(
            [{"name": "v", "field": field, "get": {"type": "attrs", "attrs": ["v"]}, "repr": repr_schema(field)}], []
        )
        field.to_representation = _refuse
        child = getattr(field, "child", None)
        if child is not None:
            child.to_representation = _refuse
        same(compiled.to_representation({"v": value}, current_tz())["v"], expected)


@pytest.mark.parametrize("precision", [28, 5, 40])
@pytest.mark.parametrize("value", [D("1234567890123456789012345678.90"), D("123.45"), D("1234.50"), D("0.00")])
def test_decimal_places_without_max_digits_follow_the_context_precision(precision, value):
    with decimal.localcontext() as context:
        context.prec = precision
        check(serializers.DecimalField(max_digits=None, decimal_places=2), value)


from hypothesis import given, settings as hsettings, strategies as st  # noqa: E402


@hsettings(max_examples=300, deadline=None)
@given(
    value=st.decimals(allow_nan=True, allow_infinity=True),
    places=st.none() | st.integers(0, 6),
    digits=st.none() | st.integers(1, 12),
    coerce=st.booleans(),
)
def test_decimal_field_any_value(value, places, digits, coerce):
    check(serializers.DecimalField(max_digits=digits, decimal_places=places, coerce_to_string=coerce), value)


# zoneinfo's UTC and Etc/GMT-14 keep one offset (shown without their fromutc()); the others change it.
ZONES = [dt.timezone.utc, NEW_YORK, KOLKATA, zoneinfo.ZoneInfo("Australia/Lord_Howe"),
         dt.timezone(dt.timedelta(seconds=-30)), zoneinfo.ZoneInfo("UTC"), zoneinfo.ZoneInfo("Etc/GMT-14")]


@hsettings(max_examples=300, deadline=None)
@given(
    value=st.datetimes(timezones=st.none() | st.sampled_from(ZONES)),
    current=st.sampled_from(ZONES),
    fixed=st.none() | st.sampled_from(ZONES),
)
def test_datetime_field_any_value(value, current, fixed):
    with timezone.override(current):
        check(serializers.DateTimeField(default_timezone=fixed), value)
