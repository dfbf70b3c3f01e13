"""ISO 8601 text of dates and datetimes and the text of UUIDs, as the representation writes them
natively: equal to Python's isoformat() (with "Z" for any zero UTC offset) and str(uuid)."""

import datetime as dt
import uuid
import zoneinfo

import pytest

from brisal_core import CompiledSerializer


class NoFallback:
    def to_representation(self, value):
        raise AssertionError(f"fallback called with {value!r}")


def represent(repr_schema, value):
    schema = {"name": "v", "field": NoFallback(), "get": {"type": "attrs", "attrs": ["v"]}, "repr": repr_schema}
    return CompiledSerializer([schema], []).to_representation({"v": value})["v"]


def python_iso(value):
    text = value.isoformat()
    offset = value.utcoffset()
    if offset is not None and offset == dt.timedelta(0):
        text = text[: -len("+00:00")] + "Z"
    return text


@pytest.mark.parametrize(
    "value, expected",
    [
        (dt.date(1, 1, 1), "0001-01-01"),
        (dt.date(9999, 12, 31), "9999-12-31"),
        (dt.date(5, 3, 7), "0005-03-07"),
        (dt.date(2024, 3, 7), "2024-03-07"),
    ],
)
def test_date_text(value, expected):
    assert represent({"type": "date"}, value) == expected == value.isoformat()


class FixedOffset(dt.tzinfo):
    """A tzinfo that is not datetime.timezone, so its utcoffset() is called through Python."""

    def __init__(self, offset):
        self.offset = offset

    def utcoffset(self, when):
        return self.offset

    def dst(self, when):
        return None


def tz(**delta):
    return dt.timezone(dt.timedelta(**delta))


@pytest.mark.parametrize(
    "value, expected",
    [
        (dt.datetime(2024, 3, 7, 9, 5, tzinfo=dt.timezone.utc), "2024-03-07T09:05:00Z"),
        (dt.datetime(2024, 3, 7, 9, 5, 0, 1, tzinfo=dt.timezone.utc), "2024-03-07T09:05:00.000001Z"),
        (dt.datetime(2024, 3, 7, 9, 5, 0, 120000, tzinfo=dt.timezone.utc), "2024-03-07T09:05:00.120000Z"),
        (dt.datetime(2024, 3, 7, 9, 5, 0, 500, tzinfo=dt.timezone.utc), "2024-03-07T09:05:00.000500Z"),
        (dt.datetime(2024, 3, 7, 9, 5, tzinfo=tz(hours=5, minutes=30)), "2024-03-07T09:05:00+05:30"),
        (dt.datetime(2024, 3, 7, 9, 5, tzinfo=tz(hours=-3)), "2024-03-07T09:05:00-03:00"),
        (dt.datetime(2024, 3, 7, 9, 5, tzinfo=tz(days=-1, hours=23)), "2024-03-07T09:05:00-01:00"),
        (dt.datetime(2024, 3, 7, 9, 5, tzinfo=tz(seconds=30)), "2024-03-07T09:05:00+00:00:30"),
        (dt.datetime(2024, 3, 7, 9, 5, tzinfo=tz(seconds=30, microseconds=500)), "2024-03-07T09:05:00+00:00:30.000500"),
        (dt.datetime(2024, 3, 7, 9, 5, tzinfo=tz(hours=-23, minutes=-59, seconds=-59, microseconds=-1)),
         "2024-03-07T09:05:00-23:59:59.000001"),
        (dt.datetime(2024, 3, 7, 9, 5, tzinfo=FixedOffset(dt.timedelta(0))), "2024-03-07T09:05:00Z"),
        (dt.datetime(2024, 3, 7, 9, 5, tzinfo=FixedOffset(dt.timedelta(hours=1))), "2024-03-07T09:05:00+01:00"),
        (dt.datetime(2024, 7, 1, 12, tzinfo=zoneinfo.ZoneInfo("Europe/Paris")), "2024-07-01T12:00:00+02:00"),
        (dt.datetime(2024, 7, 1, 12, tzinfo=zoneinfo.ZoneInfo("UTC")), "2024-07-01T12:00:00Z"),
        (dt.datetime(1, 1, 1, tzinfo=dt.timezone.utc), "0001-01-01T00:00:00Z"),
        (dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=dt.timezone.utc), "9999-12-31T23:59:59.999999Z"),
    ],
)
def test_aware_datetime_text(value, expected):
    # The zone is the value's own tzinfo, so the value is written as it is, with its own offset.
    assert represent({"type": "datetime", "timezone": value.tzinfo}, value) == expected == python_iso(value)


class NoOffset(dt.tzinfo):
    def utcoffset(self, when):
        return None


class IntOffset(dt.tzinfo):
    def utcoffset(self, when):
        return 3600


@pytest.mark.parametrize(
    "value, expected",
    [
        (dt.datetime(2024, 3, 7, 9, 5), "2024-03-07T09:05:00"),
        (dt.datetime(2024, 3, 7, 9, 5, 7, 10), "2024-03-07T09:05:07.000010"),
        (dt.datetime(2024, 3, 7, 9, 5, tzinfo=NoOffset()), "2024-03-07T09:05:00"),  # no offset: no suffix
        (dt.datetime(2024, 3, 7, 9, 5, tzinfo=IntOffset()), TypeError(
            r"tzinfo.utcoffset\(\) must return None or timedelta, not 'int'")),  # the interpreter's own check
    ],
)
def test_naive_datetime_text(value, expected):
    if isinstance(expected, Exception):
        with pytest.raises(type(expected), match=f"^{expected.args[0]}$"):
            represent({"type": "datetime"}, value)
    else:
        assert represent({"type": "datetime"}, value) == expected == value.isoformat()


def bent_uuid(number):
    """A uuid.UUID whose int slot holds `number`, which UUID's own constructor would refuse."""
    value = uuid.UUID(int=0)
    object.__setattr__(value, "int", number)
    return value


@pytest.mark.parametrize(
    "value, expected",
    [
        (uuid.UUID(int=0), "00000000-0000-0000-0000-000000000000"),
        (uuid.UUID(int=2**128 - 1), "ffffffff-ffff-ffff-ffff-ffffffffffff"),
        (uuid.UUID("12345678-9ABC-DEF0-1234-56789ABCDEF0"), "12345678-9abc-def0-1234-56789abcdef0"),
        (uuid.UUID(int=1), "00000000-0000-0000-0000-000000000001"),
        (bent_uuid(-1), ValueError),
        (bent_uuid(2**128), OverflowError("Python int larger than 128 bits")),
        (bent_uuid("text"), TypeError),
    ],
)
def test_uuid_text(value, expected):
    if isinstance(expected, type) or isinstance(expected, Exception):
        kind = expected if isinstance(expected, type) else type(expected)
        with pytest.raises(kind) as info:
            represent({"type": "uuid"}, value)
        if isinstance(expected, Exception):
            assert str(info.value) == str(expected)
    else:
        assert represent({"type": "uuid"}, value) == expected == str(value)
