"""Converting values with Repr plans and the representation loops, with stand-in fields that record
their calls: the exact-type fast paths, the fallback to field.to_representation(), containers, nested
serializers, errors, leaks and threads."""

import collections
import datetime as dt
import decimal
import enum
import threading
import uuid

import pytest

from brisal_core import CompiledSerializer
from tests.support import subproc
from tests.support.leaks import check_no_leak

D = decimal.Decimal


class Field:
    """to_representation answers ("fb", value) and records the values it was given."""

    def __init__(self, raises=None, record=True):
        self.seen = [] if record else None
        self.raises = raises

    def get_attribute(self, instance):
        raise AssertionError("values are read natively in these tests")

    def to_representation(self, value):
        if self.seen is not None:
            self.seen.append(value)
        if self.raises is not None:
            raise type(self.raises)(*self.raises.args)
        return ("fb", value)


class FB:
    """Expected: the field's own to_representation was called with the value."""


def compiled(repr_schema, field=None):
    field = field if field is not None else Field()
    schema = {"name": "v", "field": field, "get": {"type": "attrs", "attrs": ["v"]}, "repr": repr_schema}
    return CompiledSerializer([schema], []), field


def convert(repr_schema, value, current_tz=None, field=None):
    serializer, field = compiled(repr_schema, field)
    return serializer.to_representation({"v": value}, current_tz)["v"], field


class Color(str, enum.Enum):
    RED = "r"


class Num(int, enum.Enum):
    ONE = 1


class MyUUID(uuid.UUID):
    pass


class MyDecimal(D):
    pass


U = uuid.UUID(int=5)
PARIS_SUMMER = dt.timezone(dt.timedelta(hours=2))
CHOICES = {"1": "One", "a": "Aye"}

SAME = object()  # expected: the very value object


@pytest.mark.parametrize(
    "schema, value, expected",
    [
        ({"type": "passthrough"}, object(), SAME),
        ({"type": "pk"}, object(), SAME),
        ({"type": "str"}, "text", SAME),
        ({"type": "str"}, Color.RED, FB),
        ({"type": "str"}, 5, FB),
        ({"type": "int"}, 5, SAME),
        ({"type": "int"}, 2**80, SAME),
        ({"type": "int"}, True, FB),
        ({"type": "int"}, Num.ONE, FB),
        ({"type": "int"}, 5.0, FB),
        ({"type": "float"}, 1.5, SAME),
        ({"type": "float"}, 1, FB),
        ({"type": "bool"}, False, SAME),
        ({"type": "bool"}, 0, FB),
        ({"type": "date"}, dt.date(2024, 3, 7), "2024-03-07"),
        ({"type": "date"}, dt.datetime(2024, 3, 7), FB),
        ({"type": "date"}, "2024-03-07", FB),
        ({"type": "time"}, dt.time(9, 5, 0, 500), "09:05:00.000500"),
        ({"type": "time"}, dt.time(9, 5, tzinfo=dt.timezone.utc), "09:05:00+00:00"),  # no "Z" for times
        ({"type": "time"}, "09:05", FB),
        ({"type": "uuid"}, U, str(U)),
        ({"type": "uuid"}, MyUUID(int=5), FB),
        ({"type": "uuid"}, str(U), FB),
        ({"type": "choice", "map": CHOICES}, 1, "One"),
        ({"type": "choice", "map": CHOICES}, "1", "One"),
        ({"type": "choice", "map": CHOICES}, "", SAME),
        ({"type": "choice", "map": CHOICES}, 2, SAME),
        ({"type": "choice", "map": CHOICES}, "zz", SAME),
        ({"type": "choice", "map": CHOICES}, "\ud800", SAME),  # a lone surrogate is just a missing key
        ({"type": "choice", "map": CHOICES}, True, FB),
        ({"type": "choice", "map": CHOICES}, 1.0, FB),
        ({"type": "choice", "map": CHOICES}, Num.ONE, FB),
        ({"type": "python"}, 5, FB),
        ({"type": "method", "method": lambda v: ("m", v)}, 5, ("m", 5)),
        ({"type": "to_str"}, 5, "5"),
        ({"type": "to_str"}, Color.RED, str(Color.RED)),
        ({"type": "slug", "attrs": ["real"]}, 5, SAME),
        ({"type": "slug", "attrs": ["real", "imag"]}, 5, 0),
        ({"type": "multiple_choice", "map": CHOICES}, [1, "a", 1, 2, "zz"], ["One", "Aye", 2, "zz"]),
        ({"type": "multiple_choice", "map": CHOICES, "as_set": True}, (1, "a", 1, 2), {"One", "Aye", 2}),
        ({"type": "multiple_choice", "map": CHOICES, "as_set": True}, "1a", {"One", "Aye"}),
        ({"type": "multiple_choice", "map": CHOICES}, [], []),
    ],
)
def test_scalar_kinds(schema, value, expected):
    out, field = convert(schema, value)
    if expected is FB:
        assert out == ("fb", value) and field.seen == [value]
        return
    assert field.seen == []
    if expected is SAME:
        assert out is value
    else:
        assert out == expected and type(out) is type(expected)


def dec(places=None, digits=None, coerce=True):
    schema = {"type": "decimal", "coerce_to_string": coerce}
    if places is not None:
        schema["decimal_places"] = places
    if digits is not None:
        schema["max_digits"] = digits
    return schema


@pytest.mark.parametrize(
    "schema, value, expected",
    [
        (dec(2), D("1.50"), "1.50"),
        (dec(2), D("1.5"), FB),
        (dec(2), D("1.500"), FB),
        (dec(2), D("-0.00"), "-0.00"),
        (dec(2), D("-12.34"), "-12.34"),
        (dec(0), D("12"), "12"),
        (dec(0), D("12.0"), FB),
        (dec(2, 3), D("12.34"), FB),
        (dec(2, 3), D("0.00"), "0.00"),
        (dec(2, 3), D("1.23"), "1.23"),
        (dec(2, 3), D("0.05"), "0.05"),
        (dec(2, 4), D("-12.34"), "-12.34"),
        (dec(None, 1), D("123456.7"), "123456.7"),
        (dec(), D("1E+2"), FB),
        (dec(), D("1.5E-7"), FB),
        (dec(), D("NaN"), FB),
        (dec(), D("-Infinity"), FB),
        (dec(2), D("sNaN"), FB),
        (dec(2), MyDecimal("1.50"), FB),
        (dec(2), 1.5, FB),
        (dec(2, coerce=False), D("1.50"), SAME),
        (dec(coerce=False), D("1E+2"), FB),
    ],
)
def test_decimal(schema, value, expected):
    out, field = convert(schema, value)
    if expected is FB:
        assert out == ("fb", value) and field.seen == [value]
    elif expected is SAME:
        assert out is value and field.seen == []
    else:
        assert out == expected and type(out) is str and field.seen == []


class SpyUTC(dt.tzinfo):
    """A zone that counts astimezone() conversions into it."""

    conversions = 0

    def utcoffset(self, when):
        return dt.timedelta(0)

    def fromutc(self, when):
        SpyUTC.conversions += 1
        return when.replace(tzinfo=self)


class NoOffset(dt.tzinfo):
    def utcoffset(self, when):
        return None


class OtherDatetime(dt.datetime):
    pass


NAIVE = dt.datetime(2024, 3, 7, 9, 5)
AWARE = dt.datetime(2024, 3, 7, 11, 5, tzinfo=PARIS_SUMMER)
FIXED_UTC = {"type": "datetime", "timezone": dt.timezone.utc}
CURRENT = {"type": "datetime", "use_tz": True}
NAIVE_PLAN = {"type": "datetime"}


@pytest.mark.parametrize(
    "schema, value, current_tz, expected",
    [
        (FIXED_UTC, AWARE.astimezone(dt.timezone.utc), None, "2024-03-07T09:05:00Z"),
        (FIXED_UTC, AWARE, None, "2024-03-07T09:05:00Z"),
        (FIXED_UTC, NAIVE, None, FB),
        (FIXED_UTC, NAIVE.replace(tzinfo=NoOffset()), None, FB),
        (FIXED_UTC, OtherDatetime(2024, 3, 7, tzinfo=dt.timezone.utc), None, FB),
        (FIXED_UTC, dt.date(2024, 3, 7), None, FB),
        (CURRENT, NAIVE, None, "2024-03-07T09:05:00"),
        (CURRENT, AWARE, None, FB),
        (CURRENT, AWARE, dt.timezone.utc, "2024-03-07T09:05:00Z"),
        (CURRENT, AWARE, dt.timezone(dt.timedelta(hours=-5)), "2024-03-07T04:05:00-05:00"),
        (CURRENT, NAIVE, dt.timezone.utc, FB),
        (NAIVE_PLAN, NAIVE, dt.timezone.utc, "2024-03-07T09:05:00"),  # a Naive plan ignores current_tz
        (NAIVE_PLAN, AWARE, dt.timezone.utc, FB),
        (NAIVE_PLAN, NAIVE.replace(tzinfo=NoOffset()), None, "2024-03-07T09:05:00"),
        ({"type": "datetime", "timezone": None, "use_tz": True}, AWARE, dt.timezone.utc, "2024-03-07T09:05:00Z"),
        # Out of range after conversion: the field reports it in its own words.
        (CURRENT, dt.datetime(1, 1, 1, tzinfo=PARIS_SUMMER), dt.timezone.utc, FB),
    ],
)
def test_datetime(schema, value, current_tz, expected):
    out, field = convert(schema, value, current_tz)
    if expected is FB:
        assert out == ("fb", value) and field.seen == [value]
    else:
        assert out == expected and field.seen == []


def zone(key):
    import zoneinfo

    return zoneinfo.ZoneInfo(key)


class ShiftedUTC(dt.tzinfo):
    """A Python tzinfo whose fromutc() gives what its argument says, or something else."""

    def __init__(self, result=None):
        self.result = result

    def utcoffset(self, when):
        return dt.timedelta(hours=1)

    def fromutc(self, when):
        if self.result is not None:
            return self.result
        return (when + dt.timedelta(hours=1)).replace(tzinfo=self)


def shown_as(value, target):
    """value.astimezone(target) as the datetime field shows it, or FB where that raises."""
    try:
        shown = value.astimezone(target)
    except (OverflowError, TypeError, ValueError):
        return FB
    if type(shown) is not dt.datetime:
        return FB
    text = shown.isoformat()
    return text[:-6] + "Z" if text.endswith("+00:00") else text


PLUS_0530 = dt.timezone(dt.timedelta(hours=5, minutes=30))
MINUS_5 = dt.timezone(dt.timedelta(hours=-5))


@pytest.mark.parametrize(
    "value, target",
    [
        # Around the spring gap and the autumn fold of Paris: the folded hour is shown twice, with the
        # summer offset first.
        (dt.datetime(2024, 3, 31, 0, 59, 59, 999999, tzinfo=dt.timezone.utc), "Europe/Paris"),
        (dt.datetime(2024, 3, 31, 1, tzinfo=dt.timezone.utc), "Europe/Paris"),
        (dt.datetime(2024, 10, 27, 0, 30, tzinfo=dt.timezone.utc), "Europe/Paris"),
        (dt.datetime(2024, 10, 27, 1, 30, tzinfo=dt.timezone.utc), "Europe/Paris"),
        (dt.datetime(2024, 10, 27, 2, 30, 0, 1, tzinfo=PLUS_0530), "Europe/Paris"),
        (dt.datetime(2024, 3, 10, 7, 0, tzinfo=dt.timezone.utc), "America/New_York"),
        (dt.datetime(2024, 4, 6, 14, 45, tzinfo=dt.timezone.utc), "Australia/Lord_Howe"),
        # Before the first transition (local mean time, an offset with seconds) and after the last one.
        (dt.datetime(1850, 6, 1, 12, tzinfo=dt.timezone.utc), "Europe/Paris"),
        (dt.datetime(2200, 7, 1, 12, tzinfo=dt.timezone.utc), "America/New_York"),
        # The ends of datetime's range, before and after conversion.
        (dt.datetime(1, 1, 1, tzinfo=dt.timezone.utc), "Europe/Paris"),
        (dt.datetime(1, 1, 1, 3, tzinfo=PLUS_0530), "Europe/Paris"),
        (dt.datetime(1, 1, 1, 3, tzinfo=PLUS_0530), dt.timezone.utc),
        (dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=dt.timezone.utc), "Europe/Paris"),
        (dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=dt.timezone.utc), MINUS_5),
        (dt.datetime(9999, 12, 31, 22, tzinfo=MINUS_5), dt.timezone(dt.timedelta(hours=-5))),
        (dt.datetime(9999, 12, 31, 18, 59, 59, 999999, tzinfo=MINUS_5), dt.timezone.utc),
        # Between fixed offsets: leap days, month and year ends, offsets with seconds and microseconds.
        (dt.datetime(2024, 2, 28, 22, 30, tzinfo=MINUS_5), PLUS_0530),
        (dt.datetime(2023, 12, 31, 23, 59, 59, 1, tzinfo=MINUS_5), dt.timezone.utc),
        (dt.datetime(2000, 3, 1, 0, 0, 1, tzinfo=dt.timezone.utc), MINUS_5),
        (dt.datetime(1900, 3, 1, 3, tzinfo=PLUS_0530), dt.timezone(dt.timedelta(seconds=-30, microseconds=-5))),
        (dt.datetime(2024, 5, 5, 5, tzinfo=dt.timezone(dt.timedelta(0))), dt.timezone.utc),
        (dt.datetime(2024, 5, 5, 5, tzinfo=dt.timezone.utc), dt.timezone(dt.timedelta(0), "Zulu")),
        (dt.datetime(2024, 5, 5, 5, 0, 0, 120000, tzinfo=PLUS_0530), PLUS_0530),
        # Targets that are not zoneinfo zones: a Python tzinfo, whose fromutc() decides; not a tzinfo.
        (dt.datetime(2024, 5, 5, 5, tzinfo=dt.timezone.utc), ShiftedUTC()),
        (dt.datetime(2024, 5, 5, 5, tzinfo=dt.timezone.utc), ShiftedUTC(result="not a datetime")),
        (dt.datetime(2024, 5, 5, 5, tzinfo=dt.timezone.utc), ShiftedUTC(result=OtherDatetime(2024, 1, 1))),
        (dt.datetime(2024, 5, 5, 5, tzinfo=dt.timezone.utc), "not a zone"),
    ],
)
def test_datetime_from_fixed_offset_matches_astimezone(value, target):
    if isinstance(target, str) and "/" in target:
        target = zone(target)
    expected = shown_as(value, target)
    for schema, current_tz in [(CURRENT, target), ({"type": "datetime", "timezone": target}, None)]:
        out, field = convert(schema, value, current_tz)
        if expected is FB:
            assert out == ("fb", value) and field.seen == [value]
        else:
            assert out == expected and type(out) is str and field.seen == []


def test_fixed_offset_zones_of_one_call_are_told_apart():
    # A plan's zone and current_tz, both fixed offsets, in one call and in alternation.
    serializer = CompiledSerializer(
        [
            reading("a", {"type": "attrs", "attrs": ["v"]}, {"type": "datetime", "timezone": PLUS_0530}),
            reading("b", {"type": "attrs", "attrs": ["v"]}, CURRENT),
        ],
        [],
    )
    value = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    out = serializer.to_representation_many([{"v": value}] * 2, MINUS_5)
    assert out == [{"a": "2024-01-01T05:30:00+05:30", "b": "2023-12-31T19:00:00-05:00"}] * 2


def test_datetime_in_its_own_zone_is_not_converted():
    zone = SpyUTC()
    before = SpyUTC.conversions
    assert convert({"type": "datetime", "timezone": zone}, NAIVE.replace(tzinfo=zone))[0] == "2024-03-07T09:05:00Z"
    assert SpyUTC.conversions == before
    assert convert({"type": "datetime", "timezone": zone}, AWARE)[0] == "2024-03-07T09:05:00Z"
    assert SpyUTC.conversions == before + 1


INT_LIST = {"type": "list", "child": {"type": "int"}}
INT_DICT = {"type": "dict", "child": {"type": "int"}}


def container(schema, child_field):
    return dict(schema, child_field=child_field)


def gen(items):
    yield from items


class ItemsOf:
    def __init__(self, pairs):
        self.pairs = pairs

    def items(self):
        return iter(self.pairs)


@pytest.mark.parametrize(
    "schema, value, expected",
    [
        (INT_LIST, [1, None, True], [1, None, ("fb", True)]),
        (dict(INT_LIST, convert_none=True), [1, None, True], [1, ("fb", None), ("fb", True)]),
        ({"type": "list", "child": {"type": "to_str"}, "convert_none": True}, [1, None], ["1", "None"]),
        (INT_LIST, (1, 2), [1, 2]),
        (INT_LIST, gen([3, 4]), [3, 4]),
        (INT_LIST, [], []),
        ({"type": "list", "child": {"type": "str"}}, "ab", ["a", "b"]),
        (INT_LIST, 5, TypeError("'int' object is not iterable")),
        ({"type": "list", "child": dict(INT_LIST, child_field=Field())}, [[1], None, [True]], [[1], None, [("fb", True)]]),
        (INT_DICT, {1: 2, "1": None}, {"1": None}),
        (INT_DICT, {"a": 1, "b": True, "c": None}, {"a": 1, "b": ("fb", True), "c": None}),
        (INT_DICT, collections.OrderedDict(b=1, a=2), {"b": 1, "a": 2}),
        (INT_DICT, ItemsOf([["a", 1]]), TypeError("'list' object is not an instance of 'tuple'")),
        (INT_DICT, ItemsOf([("a", 1, 2)]), ValueError("expected tuple of length 2, but got tuple of length 3")),
        (INT_DICT, [("a", 1)], AttributeError("'list' object has no attribute 'items'")),
    ],
)
def test_containers(schema, value, expected):
    child = Field()
    serializer, field = compiled(container(schema, child))
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as info:
            serializer.to_representation({"v": value})
        assert str(info.value) == str(expected)
    else:
        out = serializer.to_representation({"v": value})["v"]
        assert out == expected and type(out) is type(expected) and field.seen == []
        if type(out) is dict:
            assert list(out) == list(expected)


def test_dict_keys_keep_first_position_later_value():
    out = convert(container(INT_DICT, Field()), {"1": 1, "b": 2, 1: 3})[0]
    assert list(out.items()) == [("1", 3), ("b", 2)]


def test_child_error_discards_the_whole_field():
    child = Field(raises=ValueError("third"))
    items = [1, 2, "x", 4]
    with pytest.raises(ValueError, match="^third$"):
        convert(container({"type": "list", "child": {"type": "int"}}, child), items)
    assert child.seen == ["x"]


class Row:
    def __init__(self, pk, **kw):
        self.pk = pk
        self.__dict__.update(kw)


@pytest.mark.parametrize(
    "value, expected",
    [
        ([Row(1), Row("a")], [1, "a"]),
        ((r for r in [Row(None)]), [None]),
        ([Row(1), None], AttributeError),
        (3, TypeError),
    ],
)
def test_pk_many(value, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            convert({"type": "pk_many"}, value)
    else:
        assert convert({"type": "pk_many"}, value)[0] == expected


@pytest.mark.parametrize(
    "attr, expected",
    [
        (7, 7),
        (True, True),
        (None, None),
        (1.5, 1.5),
        (Num.ONE, Num.ONE),
        (U, FB),
        ("7", FB),
        (D("7"), FB),
    ],
)
def test_model_attr(attr, expected):
    row = Row(1, author_id=attr)
    out, field = convert({"type": "model_attr", "attname": "author_id"}, row)
    if expected is FB:
        assert out == ("fb", row) and field.seen == [row]
    else:
        assert out is attr and field.seen == []


def test_model_attr_missing_attribute_raises():
    with pytest.raises(AttributeError):
        convert({"type": "model_attr", "attname": "author_id"}, Row(1))


def inner_serializer():
    return CompiledSerializer(
        [{"name": "n", "field": Field(record=False), "get": {"type": "attrs", "attrs": ["n"]}, "repr": {"type": "int"}}],
        [],
    )


def manager_of(items):
    from django.db.models.manager import BaseManager

    class Manager(BaseManager):
        def all(self):
            return list(items)

    return Manager()


@pytest.mark.parametrize(
    "many, value, expected",
    [
        (False, {"n": 1}, {"n": 1}),
        (True, [{"n": 1}, {"n": 2}], [{"n": 1}, {"n": 2}]),
        (True, gen([{"n": 3}]), [{"n": 3}]),
        (True, "manager", [{"n": 4}]),
        (True, 5, TypeError("'int' object is not iterable")),
    ],
)
def test_nested(many, value, expected):
    if value == "manager":
        value = manager_of([{"n": 4}])
    schema = {"type": "nested", "serializer": inner_serializer(), "many": many}
    if isinstance(expected, Exception):
        with pytest.raises(type(expected), match=str(expected)):
            convert(schema, value)
    else:
        assert convert(schema, value)[0] == expected


def test_nested_passes_current_tz_down():
    inner = CompiledSerializer(
        [{"name": "t", "field": Field(), "get": {"type": "attrs", "attrs": ["t"]}, "repr": CURRENT}], []
    )
    outer = CompiledSerializer(
        [{"name": "v", "field": Field(), "get": {"type": "attrs", "attrs": ["v"]},
          "repr": {"type": "nested", "serializer": inner, "many": True}}], []
    )
    out = outer.to_representation({"v": [{"t": AWARE}]}, current_tz=dt.timezone.utc)
    assert out == {"v": [{"t": "2024-03-07T09:05:00Z"}]}


@pytest.mark.parametrize(
    "schema, value, error",
    [
        ({"type": "slug", "attrs": ["real", "nope"]}, 5, (AttributeError, "'int' object has no attribute 'nope'")),
        ({"type": "multiple_choice", "map": CHOICES, "as_set": True}, [[1]], (TypeError, "unhashable type: 'list'")),
        ({"type": "multiple_choice", "map": CHOICES}, 5, (TypeError, "'int' object is not iterable")),
        ({"type": "to_str"}, Field(raises=ValueError("x")), None),
    ],
)
def test_kinds_without_fallback_raise(schema, value, error):
    """These kinds are the field's whole to_representation: errors are the ones that code raises."""
    if error is None:
        class Bad:
            def __str__(self):
                raise ValueError("no text")

        value, error = Bad(), (ValueError, "no text")
    with pytest.raises(error[0]) as info:
        convert(schema, value)
    assert str(info.value) == error[1]


def test_multiple_choice_keeps_first_equal_item_and_set_order():
    out, _ = convert({"type": "multiple_choice", "map": {}}, [1, 1.0, True, 2])
    assert out == [1, 2] and type(out[0]) is int
    items = ["b", "a", 3, "c", 3.0]
    out, _ = convert({"type": "multiple_choice", "map": {}, "as_set": True}, items)
    assert list(out) == list({item for item in items})


class Served:
    """A serializer stand-in: get_x reads the instance's own state."""

    def __init__(self, tag):
        self.tag = tag
        self.calls = []

    def get_x(self, obj):
        self.calls.append(obj)
        return (self.tag, obj["v"])


def method_of_serializer():
    return CompiledSerializer(
        [{"name": "x", "field": Field(), "get": {"type": "star"}, "repr": {"type": "method_of", "name": "get_x"}}], []
    )


def test_method_of_calls_the_method_of_the_serializer_served():
    compiled_plan = method_of_serializer()
    first, second = Served("a"), Served("b")
    assert compiled_plan.to_representation({"v": 1}, serializer=first) == {"x": ("a", 1)}
    assert compiled_plan.to_representation_many([{"v": 2}, {"v": 3}], None, serializer=second) == [
        {"x": ("b", 2)}, {"x": ("b", 3)}]
    assert first.calls == [{"v": 1}] and len(second.calls) == 2
    with pytest.raises(AttributeError, match="'object' object has no attribute 'get_x'"):
        compiled_plan.to_representation({"v": 1}, serializer=object())
    for missing in ({}, {"serializer": None}):
        with pytest.raises(TypeError, match=r"the method field 'get_x' needs the serializer being served"):
            compiled_plan.to_representation({"v": 1}, **missing)


def test_method_of_in_a_nested_plan_does_not_see_the_outer_serializer():
    outer = CompiledSerializer(
        [{"name": "n", "field": Field(), "get": {"type": "attrs", "attrs": ["n"]},
          "repr": {"type": "nested", "serializer": method_of_serializer(), "many": False}},
         {"name": "x", "field": Field(), "get": {"type": "star"}, "repr": {"type": "method_of", "name": "get_x"}}],
        [],
    )
    with pytest.raises(TypeError, match="needs the serializer being served"):
        outer.to_representation({"n": {"v": 1}, "v": 2}, serializer=Served("outer"))
    outer = CompiledSerializer(
        [{"name": "n", "field": Field(), "get": {"type": "attrs", "attrs": ["n"]},
          "repr": {"type": "nested", "serializer": inner_serializer(), "many": True}},
         {"name": "x", "field": Field(), "get": {"type": "star"}, "repr": {"type": "method_of", "name": "get_x"}}],
        [],
    )
    # Back at the outer level after the nested plans, the served serializer is there again.
    assert outer.to_representation({"n": [{"n": 1}], "v": 2}, serializer=Served("o")) == {"n": [{"n": 1}],
                                                                                          "x": ("o", 2)}


def test_method_of_no_leaks():
    compiled_plan = method_of_serializer()
    instance = {"v": 1}

    class Quiet(Served):
        def get_x(self, obj):
            return obj["v"]

    quiet = Quiet("q")
    check_no_leak(lambda: compiled_plan.to_representation(instance, serializer=quiet), instance, quiet, compiled_plan)
    items = [instance, instance]
    check_no_leak(lambda: compiled_plan.to_representation_many(items, serializer=quiet), items, quiet)
    check_no_leak(lambda: compiled_plan.to_representation(instance, serializer=object()), instance)
    check_no_leak(lambda: compiled_plan.to_representation(instance), instance)


# The loop itself.


def reading(name, get=None, repr_schema=None, field=None):
    schema = {"name": name, "field": field or Field(), "repr": repr_schema or {"type": "passthrough"}}
    if get is not None:
        schema["get"] = get
    return schema


class Getter(Field):
    def __init__(self, value):
        super().__init__()
        self.value = value

    def get_attribute(self, instance):
        if isinstance(self.value, Exception):
            raise type(self.value)(*self.value.args)
        return self.value


def test_empty_serializer_gives_empty_mappings():
    serializer = CompiledSerializer([], [])
    assert serializer.to_representation(object()) == {}
    assert serializer.to_representation_many([1, 2]) == [{}, {}]


def test_none_is_stored_without_conversion_and_keys_follow_field_order():
    int_field = Field()
    serializer = CompiledSerializer(
        [
            reading("b", {"type": "attrs", "attrs": ["b"]}, {"type": "int"}, int_field),
            reading("a", {"type": "attrs", "attrs": ["a"]}, {"type": "int"}, int_field),
            reading("b", {"type": "attrs", "attrs": ["c"]}, {"type": "int"}, int_field),
        ],
        [],
    )
    out = serializer.to_representation({"a": None, "b": 1, "c": True})
    assert list(out.items()) == [("b", ("fb", True)), ("a", None)]
    assert int_field.seen == [True]


def test_skip_field_and_pk_only_objects():
    from rest_framework.fields import SkipField
    from rest_framework.relations import PKOnlyObject

    with_pk = PKOnlyObject(pk=5)
    conv = Field()
    serializer = CompiledSerializer(
        [
            reading("skipped", field=Getter(SkipField())),
            reading("none_pk", field=Getter(PKOnlyObject(pk=None)), repr_schema={"type": "python"}),
            reading("pk", field=Getter(with_pk), repr_schema={"type": "python"}),
            reading("kept", {"type": "star"}, {"type": "python"}, conv),
        ],
        [],
    )
    out = serializer.to_representation("inst")
    assert list(out) == ["none_pk", "pk", "kept"]
    assert out["none_pk"] is None
    assert out["pk"] == ("fb", with_pk)
    # Only values read through get_attribute are checked for PKOnlyObject.
    star = CompiledSerializer([reading("v", {"type": "star"}, {"type": "python"}, conv)], [])
    none_pk = PKOnlyObject(pk=None)
    assert star.to_representation(none_pk) == {"v": ("fb", none_pk)}


@pytest.mark.parametrize(
    "fields, expected",
    [
        # A skipped field leaves no key behind, wherever it stands; the others keep field order.
        ([("a", 1), ("b", "skip"), ("c", None)], [("a", 1), ("c", None)]),
        ([("a", "skip"), ("b", "skip")], []),
        # A name read twice: its key stands where it was first stored, so a skipped first reading
        # puts it after the names stored before the second one.
        ([("a", "skip"), ("b", 2), ("a", 3)], [("b", 2), ("a", 3)]),
        ([("a", 1), ("b", 2), ("a", "skip")], [("a", 1), ("b", 2)]),
    ],
)
def test_skipped_fields_and_key_order(fields, expected):
    from rest_framework.fields import SkipField

    schemas = [reading(name, field=Getter(SkipField() if value == "skip" else value)) for name, value in fields]
    serializer = CompiledSerializer(schemas, [])
    for _ in range(2):
        assert list(serializer.to_representation("inst").items()) == expected
    assert [list(out.items()) for out in serializer.to_representation_many(["x", "y"])] == [expected] * 2


@pytest.mark.parametrize("error", [ValueError("boom"), KeyError("k"), AttributeError("attr")])
def test_get_attribute_error_fails_the_call(error):
    serializer = CompiledSerializer([reading("v", field=Getter(error))], [])
    with pytest.raises(type(error)) as info:
        serializer.to_representation({})
    assert info.value.args == error.args


def test_to_representation_many():
    serializer, field = compiled({"type": "int"})
    assert serializer.to_representation_many([{"v": 1}, {"v": True}]) == [{"v": 1}, {"v": ("fb", True)}]
    items = gen([{"v": 1}, {"v": 2}])
    assert serializer.to_representation_many(items) == [{"v": 1}, {"v": 2}]
    assert list(items) == []
    assert serializer.to_representation_many([]) == []
    with pytest.raises(TypeError, match="^'int' object is not iterable$"):
        serializer.to_representation_many(3)


class Mutating(Field):
    """to_representation changes the list being walked once, on the item {"v": "go"}."""

    def __init__(self, change):
        super().__init__()
        self.change = change
        self.items = None

    def to_representation(self, value):
        if value == "go" and self.change is not None:
            self.change, change = None, self.change
            change(self.items)
        return value


@pytest.mark.parametrize(
    "change",
    [
        lambda items: items.append({"v": "added"}),
        lambda items: items.clear(),
        lambda items: items.pop(),
        lambda items: items.insert(0, {"v": "front"}),
    ],
)
def test_many_over_a_list_changed_while_walked(change):
    # Items appended meanwhile are visited and removed ones are not, as by iterating the list.
    def run(walk):
        field = Mutating(change)
        field.items = [{"v": 1}, {"v": "go"}, {"v": 3}]
        return walk(field, field.items)

    native = run(lambda field, items: CompiledSerializer([reading("v", {"type": "attrs", "attrs": ["v"]},
                                                                  {"type": "python"}, field)], [])
                 .to_representation_many(items))
    python = run(lambda field, items: [{"v": field.to_representation(item["v"])} for item in items])
    assert native == python


def test_many_third_item_error_gives_no_partial_list():
    serializer, field = compiled({"type": "int"}, Field(raises=ValueError("third")))
    with pytest.raises(ValueError, match="^third$"):
        serializer.to_representation_many([{"v": 1}, {"v": 2}, {"v": "x"}, {"v": 4}])


def test_many_iterator_error_propagates():
    def broken():
        yield {"v": 1}
        raise RuntimeError("iter")

    serializer, _ = compiled({"type": "int"})
    with pytest.raises(RuntimeError, match="^iter$"):
        serializer.to_representation_many(broken())


def test_current_tz_none_is_absent():
    serializer, _ = compiled(CURRENT)
    assert serializer.to_representation({"v": NAIVE}, None) == serializer.to_representation({"v": NAIVE})
    assert serializer.to_representation({"v": NAIVE}, current_tz=None) == {"v": "2024-03-07T09:05:00"}
    assert serializer.to_representation_many([{"v": AWARE}], current_tz=dt.timezone.utc) == [
        {"v": "2024-03-07T09:05:00Z"}
    ]


def run_python(code):
    return subproc.run_python(code).strip()


CONFIGURE = """
import collections
from brisal_core import _brisal_core as native

class Skip(Exception): pass
class Missing(Exception): pass
class PK: pass
class Manager: pass

def configure(factory):
    """ + subproc.configure_call(empty="object()", skip_field="Skip", object_does_not_exist="Missing",
                                 pk_only_object="PK", manager_class="Manager", dict_factory="factory",
                                 resolve_callable="lambda v, n: v()") + """

class F:
    def to_representation(self, value): return value

schema = [{"name": n, "field": F(), "get": {"type": "attrs", "attrs": [n]}, "repr": {"type": "int"}} for n in "ba"]
serializer = native.CompiledSerializer(schema, [])
"""


def test_unconfigured_process_refuses_before_touching_the_argument():
    code = CONFIGURE + """
class Touchy:
    def __iter__(self): raise AssertionError("iterated")
    def __getattr__(self, name): raise AssertionError("read")
for call in (serializer.to_representation, serializer.to_representation_many):
    try:
        call(Touchy())
    except RuntimeError as exc:
        print(exc)
"""
    assert run_python(code).splitlines() == ["brisal_core.configure() has not been called"] * 2


def test_dict_factory_mapping_subclass():
    code = CONFIGURE + """
configure(collections.OrderedDict)
out = serializer.to_representation({"a": 1, "b": 2})
print(type(out).__name__, list(out.items()))
"""
    assert run_python(code) == "OrderedDict [('b', 2), ('a', 1)]"


def test_dict_factory_error_propagates():
    code = CONFIGURE + """
def failing():
    raise LookupError("factory")
configure(failing)
try:
    serializer.to_representation({"a": 1, "b": 2})
except LookupError as exc:
    print(exc)
"""
    assert run_python(code) == "factory"


def test_threads_share_one_serializer():
    int_field = Field()
    inner = inner_serializer()
    serializer = CompiledSerializer(
        [
            reading("n", {"type": "attrs", "attrs": ["n"]}, {"type": "int"}, int_field),
            reading("when", {"type": "attrs", "attrs": ["when"]}, CURRENT),
            reading("kids", {"type": "attrs", "attrs": ["kids"]}, {"type": "nested", "serializer": inner, "many": True}),
            reading("d", {"type": "attrs", "attrs": ["d"]}, dec(2)),
        ],
        [],
    )
    rows = [{"n": i, "when": AWARE, "kids": [{"n": i}, {"n": -i}], "d": D(f"{i}.25")} for i in range(200)]
    expected = serializer.to_representation_many(rows, dt.timezone.utc)
    results = []

    def work():
        for _ in range(20):
            results.append(serializer.to_representation_many(rows, dt.timezone.utc) == expected)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [True] * 80


LEAK_CASES = [
    (dec(2), D("1.50")),
    (dec(2), D("1.5")),
    (CURRENT, AWARE),
    (FIXED_UTC, NAIVE),
    ({"type": "uuid"}, U),
    ({"type": "time"}, dt.time(1, 2)),
    ({"type": "choice", "map": CHOICES}, 1),
    ({"type": "list", "child": {"type": "int"}, "child_field": Field(record=False)}, [1, None, True]),
    ({"type": "dict", "child": {"type": "int"}, "child_field": Field(record=False)}, {1: 1, "b": None}),
    ({"type": "dict", "child": {"type": "int"}, "child_field": Field(record=False)}, ItemsOf([("a", 1, 2)])),
    ({"type": "dict", "child": {"type": "int"}, "child_field": Field(raises=ValueError("x"), record=False)}, {"a": True}),
    ({"type": "pk_many"}, [Row(1), None]),
    ({"type": "model_attr", "attname": "pk"}, Row(U)),
    ({"type": "nested", "serializer": inner_serializer(), "many": True}, [{"n": 1}, {"n": "x"}]),
    ({"type": "python"}, 1),
    # (ints beyond the interpreter's small-int cache: before 3.12 every user of 5 moves its count)
    ({"type": "to_str"}, 5000),
    ({"type": "slug", "attrs": ["real", "imag"]}, 5000),
    ({"type": "slug", "attrs": ["real", "nope"]}, 5000),
    ({"type": "multiple_choice", "map": CHOICES}, [1, "a", 1, [2]]),
    ({"type": "multiple_choice", "map": CHOICES, "as_set": True}, [1, "a", 1, 2.5]),
    ({"type": "multiple_choice", "map": CHOICES, "as_set": True}, [1, [2]]),
    ({"type": "duration"}, dt.timedelta(days=-1, microseconds=3)),
    ({"type": "duration", "iso": True}, dt.timedelta(days=-1, microseconds=3)),
    ({"type": "duration"}, 5000),
]


@pytest.mark.parametrize("schema, value", LEAK_CASES)
def test_no_leaks(schema, value):
    serializer, field = compiled(schema, Field(record=False))
    instance = {"v": value}
    check_no_leak(lambda: serializer.to_representation(instance, dt.timezone.utc), instance, value, serializer, field)
    items = [instance, instance]
    check_no_leak(lambda: serializer.to_representation_many(items, dt.timezone.utc), items, value, serializer)


def test_no_leaks_on_conversion_error():
    serializer, field = compiled({"type": "int"}, Field(raises=ValueError("no"), record=False))
    items = [{"v": 1}, {"v": True}]
    check_no_leak(lambda: serializer.to_representation_many(items), items, serializer)
