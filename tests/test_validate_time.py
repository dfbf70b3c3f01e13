"""Val plans "time" and "duration" applied to single values: what each accepts (value and type), what it
declines, the failures it names for certain (with the 'invalid' message of the field's error_messages),
duration bounds, and leak checks on every path."""

import datetime
import decimal

import pytest

from brisal_core import STATUS_ERROR, STATUS_SKIP, CompiledSerializer
from tests.support import hooks
from tests.support.leaks import check_no_leak
from tests.test_validate import DECLINED, OUTER, native_outcome, one_field, same

T = datetime.time
D = datetime.timedelta
TIME = {"type": "time"}
DURATION = {"type": "duration"}
REJECTED = "<rejected>"


@pytest.mark.parametrize(
    "value, expected",
    [
        ("12:30", T(12, 30)),
        ("12:30:45", T(12, 30, 45)),
        ("1:2", T(1, 2)),
        ("1:2:3", T(1, 2, 3)),
        ("12:30:45.1", T(12, 30, 45, 100000)),
        ("12:30:45.12", T(12, 30, 45, 120000)),
        ("12:30:45.123", T(12, 30, 45, 123000)),
        ("12:30:45.1234", T(12, 30, 45, 123400)),
        ("12:30:45.000001", T(12, 30, 45, 1)),
        ("12:30:45,5", T(12, 30, 45, 500000)),
        ("00:00", T(0, 0)),
        ("23:59:59.999999", T(23, 59, 59, 999999)),
        # Spellings whose reading depends on the interpreter, or that another reading may accept.
        ("24:00", DECLINED),
        ("24:00:00", DECLINED),
        ("12:30:45.1234567", DECLINED),
        ("1230", DECLINED),
        ("T12:30", DECLINED),
        ("12:30Z", DECLINED),
        ("12:30+01:00", DECLINED),
        ("12:30\n", DECLINED),
        ("12", DECLINED),
        ("123:00", DECLINED),
        ("12:30:45.", DECLINED),
        ("12:30:4a", DECLINED),
        ("\u0661\u0662:30", DECLINED),
        # Failures are declined without invalid_format.
        ("25:00", DECLINED),
        ("noon", DECLINED),
        (1230, DECLINED),
        (T(9, 5), T(9, 5)),
        (T(9, 5, tzinfo=datetime.timezone.utc), T(9, 5, tzinfo=datetime.timezone.utc)),
        (datetime.datetime(2024, 1, 1, 9, 5), DECLINED),
    ],
)
def test_time(value, expected):
    result = native_outcome(TIME, value)
    assert same(result, expected), (value, result)
    if expected is not DECLINED:
        assert result.tzinfo == expected.tzinfo and result.fold == 0


def test_time_object_is_returned_itself():
    value = T(9, 5, 7)
    assert native_outcome(TIME, value) is value


_HUGE_DAYS = "999999999 23:59:59.999999"


@pytest.mark.parametrize(
    "value, expected",
    [
        ("5", D(seconds=5)),
        ("-5", D(seconds=-5)),
        ("0005", D(seconds=5)),
        ("5.5", D(seconds=5, microseconds=500000)),
        ("5,5", D(seconds=5, microseconds=500000)),
        ("5.000001", D(seconds=5, microseconds=1)),
        ("5.1234567", D(seconds=5, microseconds=123456)),
        ("5.123456789012", D(seconds=5, microseconds=123456)),
        ("5.1234567890123", DECLINED),
        ("1:2", D(minutes=1, seconds=2)),
        ("1:2:3", D(hours=1, minutes=2, seconds=3)),
        ("100:00", D(minutes=100)),
        ("1:75:99", D(hours=1, minutes=75, seconds=99)),
        ("-01:02:03.5", -D(hours=1, minutes=2, seconds=3, microseconds=500000)),
        ("1 00:00:00", D(days=1)),
        ("-1 00:00:00", D(days=-1)),
        ("-0 00:00:01", D(seconds=1)),
        ("1 -00:00:01", D(days=1, seconds=-1)),
        ("-1 -01:00:00", D(days=-1, hours=-1)),
        ("1 day, 10:00:00", D(days=1, hours=10)),
        ("2 days, 10:00:00", D(days=2, hours=10)),
        ("1 days, 5", D(days=1, seconds=5)),
        ("-1 day, 23:59:59.999999", D(microseconds=-1)),
        (_HUGE_DAYS, D.max),
        ("-999999999 00:00:00", D.min),
        ("23999999999:59:59", D(hours=23999999999, minutes=59, seconds=59)),
        ("86399999999999", D(seconds=86399999999999)),
        # Other patterns, overflow (DRF's 'overflow' failure), numbers float() reads inexactly.
        ("-999999999 -00:00:01", DECLINED),
        ("1000000000 00:00:00", DECLINED),
        ("24000000000:00:00", DECLINED),
        ("86400000000000", DECLINED),
        ("1000000000000001", DECLINED),
        ("3 days 04:05:06", DECLINED),
        ("P1DT2H", DECLINED),
        ("", DECLINED),
        ("5\n", DECLINED),
        ("1:2:3:4", DECLINED),
        ("1 day 5", DECLINED),
        ("\u0665", DECLINED),
        ("five", DECLINED),
        (5, D(seconds=5)),
        (-5, D(seconds=-5)),
        (0, D(0)),
        (2**70, DECLINED),
        (1.5, D(seconds=1, microseconds=500000)),
        (-0.0, D(0)),
        (1e-05, DECLINED),
        (True, DECLINED),
        (decimal.Decimal("1.5"), DECLINED),
        (D(hours=1), D(hours=1)),
        (T(1, 2), DECLINED),
    ],
)
def test_duration(value, expected):
    result = native_outcome(DURATION, value)
    assert same(result, expected), (value, result)


def test_timedelta_is_returned_itself():
    value = D(hours=3)
    assert native_outcome(DURATION, value) is value


def _detail(text, code):
    return (text, code)


def native_errors(val, value):
    """The validated value, REJECTED with the error of the field (made natively), or DECLINED."""
    schema = {"name": "f", "field": OUTER, "source_attrs": ["f"], "val": val,
              "error_messages": {"invalid": "bad: {format}"}, "error_detail": _detail}
    serializer = CompiledSerializer([], [schema])
    declined = []

    def run_field(field, data, method):
        declined.append(data)
        return (STATUS_SKIP, None)

    with hooks.use(run_field=run_field):
        validated, errors = serializer.to_internal_value({"f": value})
    if declined:
        return DECLINED
    if errors is not None:
        assert errors == {"f": [("bad: " + val["invalid_format"], "invalid")]}
        return REJECTED
    return validated["f"]


TIME_ISO = dict(TIME, invalid_format="hh:mm[:ss[.uuuuuu]]")
DURATION_ERRORS = dict(DURATION, invalid_format="[DD] [HH:[MM:]]ss[.uuuuuu]")


@pytest.mark.parametrize(
    "val, value, expected",
    [
        (TIME_ISO, "12:30", T(12, 30)),
        (TIME_ISO, "", REJECTED),
        (TIME_ISO, "noon", REJECTED),
        (TIME_ISO, "12h30", REJECTED),
        (TIME_ISO, "12:30 pm", REJECTED),
        (TIME_ISO, "25:00", REJECTED),
        (TIME_ISO, "12:60", REJECTED),
        (TIME_ISO, "23:59:60", REJECTED),
        (TIME_ISO, "24:00", DECLINED),
        (TIME_ISO, "12aZ", DECLINED),  # CPython 3.11+ reads it as 12:00
        (TIME_ISO, "12:30 +01:00", DECLINED),
        (TIME_ISO, "1230", DECLINED),
        (TIME_ISO, "\u00e9", DECLINED),
        (TIME_ISO, 1230, REJECTED),
        (TIME_ISO, 12.5, REJECTED),
        (TIME_ISO, True, REJECTED),
        (TIME_ISO, ["12:30"], REJECTED),
        (TIME_ISO, {}, REJECTED),
        (TIME_ISO, b"12:30", DECLINED),
        (TIME_ISO, datetime.datetime(2024, 1, 1), DECLINED),
        (DURATION_ERRORS, "five", REJECTED),
        (DURATION_ERRORS, "1e5", REJECTED),
        (DURATION_ERRORS, "5 x", REJECTED),
        (DURATION_ERRORS, " ", REJECTED),
        (DURATION_ERRORS, "", DECLINED),  # PostgreSQL's pattern reads it as 0
        (DURATION_ERRORS, "\n", DECLINED),
        (DURATION_ERRORS, "P", DECLINED),
        (DURATION_ERRORS, "-PT", DECLINED),
        (DURATION_ERRORS, "1:2:3:4", DECLINED),
        (DURATION_ERRORS, "\u0665x", DECLINED),
        (DURATION_ERRORS, 1e-05, REJECTED),
        (DURATION_ERRORS, float("inf"), REJECTED),
        (DURATION_ERRORS, float("nan"), REJECTED),
        (DURATION_ERRORS, 1e20, REJECTED),
        (DURATION_ERRORS, False, REJECTED),
        (DURATION_ERRORS, [1, "a"], REJECTED),
        (DURATION_ERRORS, {"a": [None]}, REJECTED),
        (DURATION_ERRORS, [object()], DECLINED),
        (DURATION_ERRORS, [2**70], DECLINED),
        (DURATION_ERRORS, 2**70, DECLINED),
    ],
)
def test_certain_failures_are_named(val, value, expected):
    result = native_errors(val, value)
    assert same(result, expected), (value, result)


MAX_DAY = dict(DURATION, max_value=D(days=1), min_value=D(seconds=-1))


@pytest.mark.parametrize(
    "value, within",
    [
        ("1 00:00:00", True),
        ("1 00:00:00.000001", False),
        ("-1", True),
        ("-1.000001", False),
        (86400, True),
        (86401, False),
        (D(days=1), True),
        (D(days=2), False),
        (D(seconds=-2), False),
    ],
)
def test_duration_bounds(value, within):
    """A value beyond a bound is converted and goes to finish_field, where the validators judge it."""
    finished = []

    def finish_field(field, converted, method, run_validators):
        finished.append((converted, run_validators))
        return (STATUS_ERROR, ["beyond"])

    schema = {"name": "f", "field": OUTER, "source_attrs": ["f"], "val": MAX_DAY,
              "error_messages": {}, "error_detail": _detail}
    with hooks.use(finish_field=finish_field):
        validated, errors = CompiledSerializer([], [schema]).to_internal_value({"f": value})
    converted = value if isinstance(value, D) else native_outcome(DURATION, value)
    if within:
        assert (validated, errors, finished) == ({"f": converted}, None, [])
    else:
        assert (validated, errors, finished) == ({}, {"f": ["beyond"]}, [(converted, True)])


@pytest.mark.parametrize(
    "val, error",
    [
        (dict(DURATION, max_value=5), "'int' object is not an instance of 'timedelta'"),
        (dict(DURATION, min_value="1:00"), "'str' object is not an instance of 'timedelta'"),
        (dict(TIME, invalid_format=5), "'int' object is not an instance of 'str'"),
    ],
)
def test_broken_schemas(val, error):
    with pytest.raises(TypeError) as caught:
        one_field(val)
    assert str(caught.value) == error


def test_kind_names():
    assert one_field(TIME).describe()["write"]["f"][0] == "time"
    assert one_field(MAX_DAY).describe()["write"]["f"][0] == "duration"


@pytest.mark.parametrize(
    "val, value",
    [
        (TIME, "23:59:59.999999"),
        (TIME, T(1, 2)),
        (TIME, "1230"),
        (TIME_ISO, "noon"),
        (TIME_ISO, 123456),
        (TIME_ISO, "25:00"),
        (MAX_DAY, "1 00:00:00"),
        (MAX_DAY, "2 00:00:00"),
        (MAX_DAY, D(hours=1)),
        (DURATION_ERRORS, 1.5),
        (DURATION_ERRORS, 12345),
        (DURATION_ERRORS, 1e300),
        (DURATION_ERRORS, "five"),
        (DURATION_ERRORS, ["a", {"b": 1}]),
        (DURATION_ERRORS, "1000000000 00:00:00"),
    ],
)
def test_no_leak(val, value):
    schema = {"name": "f", "field": OUTER, "source_attrs": ["f"], "val": val,
              "error_messages": {"invalid": "bad: {format}"}, "error_detail": _detail}
    serializer = CompiledSerializer([], [schema])
    data = {"f": value}

    def run_field(field, data, method):
        return (STATUS_SKIP, None)

    def finish_field(field, converted, method, run_validators):
        return (STATUS_ERROR, ["beyond"])

    with hooks.use(run_field=run_field, finish_field=finish_field):
        check_no_leak(lambda: serializer.to_internal_value(data), data, value)
