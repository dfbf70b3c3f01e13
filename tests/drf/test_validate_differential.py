"""Native validation against DRF 3.18's own fields and serializers.

The rule for every kind and every input: the native plan either declines the value (the field then
goes through DRF in Python), or accepts a value equal, in value and type, to what the DRF field's
`run_validation` returns. A value that DRF rejects is never accepted natively. Whole serializers give
the same validated data and the same error details and codes as DRF's `to_internal_value`.
"""

import datetime
import decimal
import math
import uuid
import zoneinfo

import pytest
from django.conf import settings
from django.core import validators as django_validators
from django.utils import timezone
from hypothesis import given, settings as hsettings
from hypothesis import strategies as st
from rest_framework import serializers
from rest_framework.exceptions import ValidationError
from rest_framework.validators import ProhibitSurrogateCharactersValidator

from brisal_core import CompiledSerializer
from tests.test_validate import DECLINED, native_outcome, same

UTC = datetime.timezone.utc
PLUS_ONE = datetime.timezone(datetime.timedelta(hours=1))


# A small stand-in for the host's schema compiler: the val schema of a DRF field, and whether the field
# has validators that the plan does not cover.
def val_schema(field):
    if isinstance(field, serializers.ListSerializer):
        return {
            "type": "nested",
            "serializer": compile_serializer(field.child),
            "many": True,
            "allow_empty": field.allow_empty,
            "max_length": field.max_length,
            "min_length": field.min_length,
        }
    if isinstance(field, serializers.Serializer):
        return {"type": "nested", "serializer": compile_serializer(field)}
    if isinstance(field, serializers.ListField):
        return {
            "type": "list",
            "child": val_schema(field.child),
            "child_allow_null": field.child.allow_null,
            "allow_empty": field.allow_empty,
            "max_length": field.max_length,
            "min_length": field.min_length,
        }
    if isinstance(field, serializers.DictField):
        return {
            "type": "dict",
            "child": val_schema(field.child),
            "child_allow_null": field.child.allow_null,
            "allow_empty": field.allow_empty,
        }
    if type(field).__name__ == "_UnvalidatedField":
        return {"type": "json"}
    if isinstance(field, serializers.BooleanField):
        return {"type": "bool", "allow_null": field.allow_null}
    if isinstance(field, serializers.CharField):
        return {
            "type": "char",
            "allow_blank": field.allow_blank,
            "trim_whitespace": field.trim_whitespace,
            "max_length": field.max_length,
            "min_length": field.min_length,
            "email": isinstance(field, serializers.EmailField),
        }
    if isinstance(field, serializers.IntegerField):
        return {"type": "int", "max_value": field.max_value, "min_value": field.min_value}
    if isinstance(field, serializers.FloatField):
        return {"type": "float", "max_value": field.max_value, "min_value": field.min_value}
    if isinstance(field, serializers.DecimalField):
        return {"type": "decimal", "max_digits": field.max_digits, "decimal_places": field.decimal_places}
    if isinstance(field, serializers.DateTimeField):
        if hasattr(field, "timezone"):
            return {"type": "datetime", "timezone": field.timezone}
        return {"type": "datetime", "use_tz": settings.USE_TZ}
    if isinstance(field, serializers.DateField):
        return {"type": "date"}
    if isinstance(field, serializers.TimeField):
        return {"type": "time"}
    if isinstance(field, serializers.DurationField):
        bounds = {"max_value": field.max_value, "min_value": field.min_value}
        return {"type": "duration", **{k: v for k, v in bounds.items() if v is not None}}
    if isinstance(field, serializers.UUIDField):
        return {"type": "uuid"}
    if type(field) is serializers.ChoiceField:
        return {"type": "choice", "map": dict(field.choice_strings_to_values), "allow_blank": field.allow_blank}
    return {"type": "python"}


_COVERED = {
    "char": (
        django_validators.MaxLengthValidator,
        django_validators.MinLengthValidator,
        django_validators.ProhibitNullCharactersValidator,
        ProhibitSurrogateCharactersValidator,
    ),
    "int": (django_validators.MaxValueValidator, django_validators.MinValueValidator),
    "float": (django_validators.MaxValueValidator, django_validators.MinValueValidator),
    "list": (django_validators.MaxLengthValidator, django_validators.MinLengthValidator),
    "duration": (django_validators.MaxValueValidator, django_validators.MinValueValidator),
}


def python_validators(field, val):
    covered = _COVERED.get(val["type"], ())
    if val.get("email"):
        covered = covered + (django_validators.EmailValidator,)
    return any(type(v) not in covered for v in field.validators)


def compile_serializer(serializer):
    write = []
    for field in serializer._writable_fields:
        val = val_schema(field)
        write.append(
            {
                "name": field.field_name,
                "field": field,
                "source_attrs": field.source_attrs,
                "validate_method": getattr(serializer, "validate_" + field.field_name, None),
                "allow_null": field.allow_null,
                "python_validators": python_validators(field, val),
                "val": val,
            }
        )
    return CompiledSerializer([], write)


class Inner(serializers.Serializer):
    a = serializers.IntegerField()
    b = serializers.CharField(source="x.b", max_length=3)


FIELDS = {
    "char": serializers.CharField(),
    "char-blank": serializers.CharField(allow_blank=True),
    "char-notrim": serializers.CharField(trim_whitespace=False),
    "char-length": serializers.CharField(max_length=3, min_length=2),
    "email": serializers.EmailField(),
    "int": serializers.IntegerField(),
    "int-bounds": serializers.IntegerField(max_value=10, min_value=-5),
    "float": serializers.FloatField(),
    "float-bounds": serializers.FloatField(max_value=1.5, min_value=-2),
    "bool": serializers.BooleanField(),
    "bool-null": serializers.BooleanField(allow_null=True),
    "decimal-5-2": serializers.DecimalField(5, 2),
    "decimal-free": serializers.DecimalField(None, None),
    "decimal-places": serializers.DecimalField(None, 2),
    "decimal-3-0": serializers.DecimalField(3, 0),
    "decimal-1-2": serializers.DecimalField(1, 2),
    "date": serializers.DateField(),
    "datetime": serializers.DateTimeField(),
    "datetime-plus-one": serializers.DateTimeField(default_timezone=PLUS_ONE),
    "datetime-paris": serializers.DateTimeField(default_timezone=zoneinfo.ZoneInfo("Europe/Paris")),
    "datetime-zoneinfo-utc": serializers.DateTimeField(default_timezone=zoneinfo.ZoneInfo("UTC")),
    "time": serializers.TimeField(),
    "duration": serializers.DurationField(),
    "duration-bounds": serializers.DurationField(max_value=datetime.timedelta(hours=1), min_value=datetime.timedelta(0)),
    "uuid": serializers.UUIDField(),
    "choice": serializers.ChoiceField(choices=[1, "a", ("x", "X"), (2.5, "two and a half")]),
    "choice-blank": serializers.ChoiceField(choices=["a", "b"], allow_blank=True),
    "list-int": serializers.ListField(child=serializers.IntegerField()),
    "list-char": serializers.ListField(child=serializers.CharField(), allow_empty=False, max_length=2),
    "list-null": serializers.ListField(child=serializers.IntegerField(allow_null=True)),
    "list-any": serializers.ListField(),
    "dict-int": serializers.DictField(child=serializers.IntegerField(max_value=3)),
    "dict-char": serializers.DictField(child=serializers.CharField(allow_null=True), allow_empty=False),
    "dict-any": serializers.DictField(),
    "nested": Inner(),
    "nested-many": Inner(many=True, max_length=2),
}

HEX = "12345678-9abc-def0-1234-56789abcdef0"
INPUTS = [
    "", " ", "   ", "  ab  ", "ab", "abcd", "a\x00", "a\ud800", "ééé", " éééé ", "\x1fa\u3000",
    "42", "-7", "+7", "007", "42.00", "42.", "4.5", "1e3", " 42", "42 ", "9" * 18, "9" * 19, "-0",
    "0.001", "123.4", "1234.5", " -0.5 ", ".", "+", ".5", "5.", "-.5", "007.10", "NaN", "Infinity", "1_000",
    "0x10", "1" * 27, "1.5", "2.5", "10", "11", "-6",
    "yes", "Yes", "YES", "yEs", "true", "TRUE", "on", "Off", "null", "Null", "NULL", "1", "0", "t", "n",
    "2024-02-29", "2023-02-29", "2024-13-01", "20240229", "0000-01-01", "2024-1-1",
    "2024-01-01T12:00:00+02:00", "2024-01-01T12:00:00", "2024-01-01T12:00:00Z", "2024-01-01 12:00:00.123456-05:30",
    "2024-W01-1T10:00Z", "2024-03-31T02:30:00+00:00", "9999-12-31T23:59:59-01:00", "0001-01-01T00:00:00+01:00",
    "12:30", "1:2:3.5", "23:59:59.999999", "24:00", "12:30:45,123", "1 day, 1:00:00", "-1 -00:00:00.5", "59:59",
    "P1D", "3 days 04:05:06",
    HEX, HEX.upper(), HEX.replace("-", ""), "{" + HEX + "}", "urn:uuid:" + HEX, HEX[:-1] + "g",
    "a@example.com", "a..b@example.com", "  x@y.org ", "a@b", "a@localhost", "a", "x", "b", "X",
    42, 0, 1, 2, -1, 10, 11, -5, -6, 7, 2**63, -(2**63), 10**20,
    True, False, 3.0, 4.5, -0.0, 1.5, 2.5, 1e15, 999999999999999.0, 1e16, math.nan, math.inf,
    [], [1, "2"], [None], [1, None], ["a", "b"], ["a", "b", "c"], ["", "a"], [[1]], (1,),
    {}, {"a": 1, "b": "q"}, {"a": "1", "b": " qq "}, {"a": None, "b": "2"}, {1: "1"}, {"x": [1, {"y": None}]},
    {"a": 1, "b": 5}, {"a": "x", "b": "q"}, {"a": 1, "b": "long"},
    [{"a": 1, "b": "q"}], [{"a": 1, "b": "q"}, {"a": 2, "b": "r"}], [{"a": 1, "b": "q"}] * 3, [{"a": 1}, 5],
    datetime.date(2024, 1, 1), datetime.datetime(2024, 1, 1, tzinfo=UTC), uuid.UUID(HEX), datetime.time(1, 2),
    datetime.timedelta(minutes=30), datetime.timedelta(days=-1),
    decimal.Decimal("1.5"), b"42",
]


def drf_outcome(field, value):
    """What the DRF field returns for `value`, or DECLINED when it rejects it (by any exception)."""
    try:
        return field.run_validation(value)
    except Exception:  # DRF's ValidationError, or anything else it raises: a rejection either way
        return DECLINED


def check_rule(name, value):
    field = FIELDS[name]
    val = val_schema(field)
    assert not python_validators(field, val), name
    native = native_outcome(val, value, timezone.get_current_timezone())
    if native is DECLINED:
        return False
    expected = drf_outcome(field, value)
    assert expected is not DECLINED, f"{name}: {value!r} accepted natively as {native!r}, rejected by DRF"
    assert same(native, expected), f"{name}: {value!r} gives {native!r}, DRF gives {expected!r}"
    if isinstance(expected, datetime.datetime):
        assert native.tzinfo == expected.tzinfo and native.fold == expected.fold
    return True


@pytest.mark.parametrize("name", FIELDS)
def test_every_input_follows_the_rule(name):
    accepted = [value for value in INPUTS if check_rule(name, value)]
    # The fast path does work for each kind; a decimal field with more places than digits refuses
    # every value in DRF.
    assert bool(accepted) == (name != "decimal-1-2"), name


# Inputs that must be accepted natively, so that the fast path is not vacuous.
@pytest.mark.parametrize(
    "name, value",
    [
        ("char", "  ab  "), ("char-length", "ééé"), ("email", "  x@y.org "), ("int", "42.00"), ("int", 3.0),
        ("float", 7), ("bool", "Yes"), ("bool-null", "NULL"), ("decimal-5-2", " -0.5 "), ("decimal-5-2", 7),
        ("decimal-free", "007.10"), ("decimal-places", ".5"), ("date", "2024-02-29"),
        ("datetime", "2024-01-01T12:00:00+02:00"), ("datetime-paris", "2024-03-31T02:30:00+00:00"),
        ("time", "1:2:3.5"), ("duration", "-1 -00:00:00.5"), ("duration", 7), ("duration-bounds", "59:59"),
        ("uuid", HEX.upper()), ("choice", 1), ("choice", "2.5"), ("choice-blank", ""), ("list-int", [1, "2"]),
        ("list-null", [1, None]), ("list-any", [1, None, {"a": [2.5]}]), ("dict-int", {"a": "1", "b": 3}),
        ("dict-char", {"a": None, "b": " x "}), ("dict-any", {"x": [1, {"y": None}]}),
        ("nested", {"a": "1", "b": " qq "}), ("nested-many", [{"a": 1, "b": "q"}]),
    ],
)
def test_native_path_accepts(name, value):
    assert check_rule(name, value)


_numbers = st.one_of(
    st.from_regex(r"\A[ \t]?[+-]?[0-9]{0,20}(\.[0-9]{0,6})?[ \n]?\Z"),
    st.integers(min_value=-(2**64), max_value=2**64),
    st.floats(allow_nan=True, allow_infinity=True),
    st.decimals(allow_nan=False, places=3).map(str),
)
_texts = st.one_of(
    st.text(max_size=12),
    st.text(alphabet=" \t\x00abAB-.@é", max_size=8),
    st.from_regex(r"\A[0-9]{4}-[0-9]{2}-[0-9]{2}\Z"),
    st.datetimes(timezones=st.one_of(st.none(), st.timezones())).map(lambda d: d.isoformat()),
    st.uuids().map(str),
    st.uuids().map(lambda u: u.hex.upper()),
    st.emails(),
    st.sampled_from(["yes", "no", "Yes", "NULL", "null", "on", "1", "0", "a", "x", "2.5"]),
    st.times().map(lambda t: t.isoformat()),
    st.timedeltas().map(str),
    st.from_regex(r"\A(-?[0-9]{1,3} (days?, )?)?-?([0-9]{1,3}[:.,]){0,3}[0-9]{0,8}[ \nZ+-]?\Z"),
    st.text(alphabet="0123456789:.,-+ TZPDHMSWdays\n", max_size=10),
)
_values = st.one_of(
    _numbers,
    _texts,
    st.booleans(),
    st.dates(),
    st.times(),
    st.timedeltas(),
    st.lists(st.one_of(st.none(), st.integers(-3, 20), st.text(max_size=4)), max_size=4),
    st.fixed_dictionaries({"a": st.one_of(st.integers(-3, 3), st.text(max_size=3)), "b": st.text(max_size=5)}),
    st.dictionaries(st.one_of(st.text(max_size=3), st.integers(0, 3)),
                    st.one_of(st.none(), st.integers(-3, 5), st.text(max_size=3)), max_size=3),
)


@hsettings(max_examples=1500, deadline=None)
@given(st.sampled_from(sorted(FIELDS)), _values)
def test_property_native_never_disagrees_with_drf(name, value):
    check_rule(name, value)


# Whole serializers: the native loop with the host's hooks against DRF's own to_internal_value.
def _plain(detail):
    """Error details as plain data with their codes, so that codes are compared too."""
    if isinstance(detail, dict):
        return {key: _plain(value) for key, value in detail.items()}
    if isinstance(detail, list):
        return [_plain(value) for value in detail]
    return (str(detail), getattr(detail, "code", None))


class Payload(serializers.Serializer):
    name = serializers.CharField(max_length=20)
    slug = serializers.SlugField()
    email = serializers.EmailField(required=False)
    count = serializers.IntegerField(min_value=0)
    ratio = serializers.FloatField(allow_null=True)
    price = serializers.DecimalField(6, 2, max_value=decimal.Decimal("1000"))
    active = serializers.BooleanField()
    day = serializers.DateField(source="when.day")
    at = serializers.DateTimeField(source="when.at")
    token = serializers.UUIDField()
    kind = serializers.ChoiceField(choices=["a", "b"])
    tags = serializers.ListField(child=serializers.CharField(), required=False)
    inner = Inner(required=False)
    many = Inner(many=True, required=False)
    note = serializers.CharField(default="none", allow_blank=True)

    def validate_count(self, value):
        if value == 13:
            raise ValidationError("unlucky", code="unlucky")
        return value * 2


VALID = {
    "name": " Ada ", "slug": "ada-l", "email": "ada@example.org", "count": "3", "ratio": None, "price": "12.5",
    "active": "true", "day": "2024-02-29", "at": "2024-01-01T12:00:00+02:00", "token": HEX, "kind": "a",
    "tags": ["x", " y "], "inner": {"a": "1", "b": "q"}, "many": [{"a": 2, "b": "r"}],
}


@pytest.mark.parametrize(
    "changes",
    [
        {},
        {"note": ""},
        {"name": ""},
        {"name": "x" * 21, "slug": "not a slug", "email": "nope"},
        {"count": "13"},
        {"count": -1, "price": "1000.01"},
        {"price": "12.345", "ratio": "nan"},
        {"active": "maybe", "day": "2023-02-29", "at": "2024-01-01T12:00:00"},
        {"token": "{" + HEX + "}", "kind": "c"},
        {"tags": ["ok", ""], "inner": {"a": "x", "b": "long"}, "many": [{"a": 1, "b": "q"}, {"b": "z"}]},
        {"inner": None, "many": "nope", "tags": "x"},
        {"day": "2024-02-29T00:00", "count": True, "name": 5},
    ],
)
def test_serializer_matches_drf(changes):
    data = dict(VALID, **changes)
    serializer = Payload()
    compiled = compile_serializer(serializer)
    validated, errors = compiled.to_internal_value(data, timezone.get_current_timezone())
    try:
        expected, expected_errors = Payload().to_internal_value(data), None
    except ValidationError as exc:
        expected, expected_errors = None, exc.detail
    if expected_errors is None:
        assert errors is None
        assert validated == expected
        assert list(validated) == list(expected)
        assert same(validated["price"], expected["price"]) and same(validated["when"]["at"], expected["when"]["at"])
    else:
        assert errors is not None
        assert _plain(errors) == _plain(expected_errors)
        assert list(errors) == list(expected_errors)
