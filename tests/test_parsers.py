"""The input text recognisers (integers, UUIDs, e-mail addresses, dates, datetimes), seen through the plans that
use them: a recognised text is accepted, anything else is declined. Random texts check that they
accept nothing that the reference reading would not, and never read outside their input (run this
file under ./scripts/test-sanitize)."""

import datetime
import re
import uuid
import zoneinfo

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tests.test_validate import DECLINED, native_outcome

INT = {"type": "int"}
UUID = {"type": "uuid"}
EMAIL = {"type": "char", "email": True, "trim_whitespace": False}
DATE = {"type": "date"}


@pytest.mark.parametrize(
    "text, expected",
    [
        ("42", 42),
        ("-7", -7),
        ("+7", 7),
        ("007", 7),
        ("-0", 0),
        ("12.000", 12),
        ("12.", 12),
        ("0.000", 0),
        ("9" * 18, 10**18 - 1),
        ("-" + "9" * 18, -(10**18 - 1)),
        ("-" + "9" * 18 + ".00", -(10**18 - 1)),
        ("1" + "0" * 18, DECLINED),
        ("12.5", DECLINED),
        ("12.01", DECLINED),
        (".0", DECLINED),
        ("+", DECLINED),
        ("-", DECLINED),
        ("", DECLINED),
        (" 1", DECLINED),
        ("1 ", DECLINED),
        ("1_000", DECLINED),
        ("1e3", DECLINED),
        ("1.0.0", DECLINED),
        ("+-1", DECLINED),
        ("--1", DECLINED),
        ("\u0661\u0662", DECLINED),
        ("0x10", DECLINED),
    ],
)
def test_int_text(text, expected):
    result = native_outcome(INT, text)
    assert result == expected and type(result) is type(expected)


HEX = "12345678-9abc-def0-1234-56789abcdef0"


@pytest.mark.parametrize(
    "text, expected",
    [
        (HEX, uuid.UUID(HEX)),
        (HEX.replace("-", ""), uuid.UUID(HEX)),
        (HEX.upper(), uuid.UUID(HEX)),
        ("12345678-9AbC-dEf0-1234-56789abcdef0", uuid.UUID(HEX)),
        ("00000000-0000-0000-0000-000000000000", uuid.UUID(int=0)),
        ("f" * 32, uuid.UUID(int=2**128 - 1)),
        ("{" + HEX + "}", DECLINED),
        ("urn:uuid:" + HEX, DECLINED),
        (" " + HEX, DECLINED),
        (HEX + "\n", DECLINED),
        ("1234567-89abc-def0-1234-56789abcdef0", DECLINED),
        ("12345678-9abc-def0-1234-56789abcde-0", DECLINED),
        ("12345678-9abc-def0-1234-56789abcdefg", DECLINED),
        (HEX.replace("-", "")[:-1], DECLINED),
        (HEX.replace("-", "") + "0", DECLINED),
        ("12345678-9abc-def01234-56789abcdef0-", DECLINED),
        ("", DECLINED),
    ],
)
def test_uuid_text(text, expected):
    result = native_outcome(UUID, text)
    if expected is DECLINED:
        assert result is DECLINED
    else:
        assert type(result) is uuid.UUID and result == expected and result.int == expected.int
        assert result.is_safe is uuid.SafeUUID.unknown


def test_uuid_objects_behave_like_constructed_ones():
    made = native_outcome(UUID, "f" * 32)
    assert made.int == 2**128 - 1 and hash(made) == hash(uuid.UUID(int=2**128 - 1))
    assert str(made) == "ffffffff-ffff-ffff-ffff-ffffffffffff"
    with pytest.raises(TypeError):
        made.int = 3
    # Same slots, same pickled state, no attribute dict.
    assert made.__reduce_ex__(4) == uuid.UUID(int=2**128 - 1).__reduce_ex__(4)
    assert not hasattr(made, "__dict__")


def _address(length):
    domain = "@example.com"
    return "a" * (length - len(domain)) + domain


@pytest.mark.parametrize(
    "text, accepted",
    [
        ("a.b+c@mail.example.org", True),
        ("user@example.com", True),
        ("x@a-b.co", True),
        ("!#$%&'*+/=?^_`{|}~-@example.com", True),
        ("a@1.example.io", True),
        (_address(254), True),
        (_address(255), False),
        ("a..b@example.com", False),
        (".a@example.com", False),
        ("a.@example.com", False),
        ("@example.com", False),
        ("a@example", False),
        ("a@example.c", False),
        ("a@example.c0m", False),
        ("a@-example.com", False),
        ("a@example-.com", False),
        ("a@.example.com", False),
        ("a@example..com", False),
        ("a@example.com.", False),
        ("a@b@example.com", False),
        ("\u00e9@example.com", False),
        ("a@ex\u00e4mple.com", False),
        ("\"a\"@example.com", False),
        ("a@[127.0.0.1]", False),
        ("a b@example.com", False),
        ("a@" + "b" * 63 + ".com", True),
        ("a@" + "b" * 64 + ".com", False),
        ("a@b." + "c" * 63, True),
        ("a@b." + "c" * 64, False),
        ("example.com", False),
    ],
)
def test_email_text(text, accepted):
    assert native_outcome(EMAIL, text) == (text if accepted else DECLINED)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("2024-02-29", datetime.date(2024, 2, 29)),
        ("0001-01-01", datetime.date(1, 1, 1)),
        ("9999-12-31", datetime.date(9999, 12, 31)),
        # Recognised but out of range: the date construction refuses them.
        ("0000-00-00", DECLINED),
        ("2024-02-30", DECLINED),
        ("2024-2-29", DECLINED),
        ("20240229", DECLINED),
        ("2024-02-29T00:00", DECLINED),
        ("+2024-02-29", DECLINED),
        (" 2024-02-29", DECLINED),
        ("2024-02-29 ", DECLINED),
        ("2024/02/29", DECLINED),
        ("\uff12024-02-29", DECLINED),
    ],
)
def test_date_text(text, expected):
    assert native_outcome(DATE, text) == expected


DATETIME = {"type": "datetime", "use_tz": True}
PARIS = zoneinfo.ZoneInfo("Europe/Paris")


class _Shifted(datetime.tzinfo):
    """A zone written in Python: its fromutc is the one of the tzinfo base class."""

    def utcoffset(self, dt):
        return datetime.timedelta(hours=-3)

    def dst(self, dt):
        return datetime.timedelta(0)


class _ParisLike(zoneinfo.ZoneInfo):
    pass


ZONES = [
    datetime.timezone.utc,
    datetime.timezone(datetime.timedelta(hours=5, minutes=30)),
    datetime.timezone(datetime.timedelta(0), "zero"),
    datetime.timezone(-datetime.timedelta(hours=23, minutes=59)),
    datetime.timezone(datetime.timedelta(microseconds=1)),
    PARIS,
    zoneinfo.ZoneInfo("UTC"),
    _ParisLike("Europe/Paris"),
    _Shifted(),
    "not a zone",
]


# The spelling that the native parser reads on every Python version (an offset's minutes below 60; other
# offsets only where fromisoformat reads them).
_CANONICAL_DATETIME = re.compile(
    r"[0-9]{4}-[0-9]{2}-[0-9]{2}[T ][0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{1,6})?(Z|[+-][0-9]{2}:[0-5][0-9])"
)


def reference_datetime(text, zone):
    """What DRF's reading gives for an aware datetime text, then astimezone; DECLINED for the texts that
    the native path leaves to DRF. DRF reads with Django's parse_datetime: fromisoformat, then a regular
    expression for what fromisoformat refuses. The native path reads what fromisoformat reads, and the
    canonical spelling, which fromisoformat reads from Python 3.11 on and only the expression on 3.10."""
    from django.utils.dateparse import parse_datetime

    try:
        try:
            parsed = datetime.datetime.fromisoformat(text)
        except ValueError:
            if not _CANONICAL_DATETIME.fullmatch(text):
                raise
            parsed = parse_datetime(text)
        return DECLINED if parsed.utcoffset() is None else parsed.astimezone(zone)
    except (ValueError, TypeError, OverflowError):
        return DECLINED


def check_datetime(text, zone):
    result = native_outcome(DATETIME, text, zone)
    expected = reference_datetime(text, zone)
    if expected is DECLINED:
        assert result is DECLINED, (text, zone)
        return
    assert type(result) is type(expected), (text, zone)
    assert result.replace(tzinfo=None) == expected.replace(tzinfo=None), (text, zone)
    assert result.tzinfo is expected.tzinfo and result.fold == expected.fold, (text, zone)


@pytest.mark.parametrize(
    "text",
    [
        "2024-01-01T12:00:00Z",
        "2024-01-01 12:00:00.5+02:00",
        "2024-01-01T12:00:00.123456-05:30",
        "2024-01-01T12:00:00.000001+00:00",
        "2024-01-01T12:00:00-00:00",
        "2024-01-01T12:00:00+23:59",
        "2024-02-29T23:30:00-01:00",
        "2023-12-31T23:00:00-01:00",
        "2024-10-27T00:30:00Z",
        "2024-10-27T01:30:00Z",
        "2024-03-31T01:30:00Z",
        "9999-12-31T23:59:59.999999Z",
        "9999-12-31T23:59:59-00:01",
        "0001-01-01T00:00:00Z",
        "0001-01-01T00:00:00+00:01",
        "0001-01-01T23:59:59+23:59",
        # Other spellings, read by the interpreter.
        "2024-01-01T12:00Z",
        "2024-01-01T12:00:00.1234567Z",
        "2024-01-01T12:00:00+05:75",
        "2024-01-01T12:00:00.5-00:60",
        "2024-01-01t12:00:00Z",
        "2024-01-01T12:00:00+0200",
        "2024-01-01T12:00:00,5Z",
        "2024-01-01T12:00:00+00:00:00.5",
        # Rejected.
        "2024-01-01T12:00:00",
        "2024-01-01T12:00:00.5",
        "2024-02-30T12:00:00Z",
        "2023-02-29T12:00:00Z",
        "2024-13-01T12:00:00Z",
        "2024-01-01T24:00:00Z",
        "2024-01-01T12:60:00Z",
        "2024-01-01T12:00:60Z",
        "2024-01-01T12:00:00+24:00",
        "0000-01-01T00:00:00Z",
        "2024-01-01T12:00:00z",
        "2024-01-01T12:00:00.Z",
        "2024-01-01T12:00:00Z ",
        "2024-01-01X12:00:00Z",
        "2024-01-01T12:00:00\u00b1\u0661",
    ],
)
def test_datetime_text(text):
    for zone in ZONES:
        check_datetime(text, zone)


def _datetime_texts():
    offset = st.integers(-1439, 1439).map(lambda m: f"{'-' if m < 0 else '+'}{abs(m) // 60:02}:{abs(m) % 60:02}")
    moment = st.datetimes(min_value=datetime.datetime(1, 1, 2), max_value=datetime.datetime(9999, 12, 30))
    spelled = st.tuples(
        moment, st.sampled_from("T t"), st.sampled_from(["seconds", "milliseconds", "microseconds", "minutes"])
    ).map(lambda m: m[0].isoformat(sep=m[1], timespec=m[2]))
    return st.one_of(
        st.tuples(spelled, st.one_of(st.just("Z"), offset, st.just(""))).map("".join),
        st.from_regex(r"\A[0-9]{4}-[01][0-9]-[0-3][0-9][T ][0-2][0-9]:[0-6][0-9]:[0-6][0-9](\.[0-9]{0,7})?"
                      r"(Z|[+-][0-2][0-9]:[0-6][0-9])?\Z"),
    )


@settings(max_examples=300, deadline=None)
@given(_datetime_texts(), st.sampled_from(ZONES))
def test_random_datetime_texts(text, zone):
    check_datetime(text, zone)


# References for the random texts below: what each recogniser may accept.
_INT_RE = re.compile(r"[+-]?[0-9]{1,18}(\.0*)?")
_UUID_RE = re.compile(r"[0-9a-fA-F]{32}|[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}")
_LABEL = r"[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
_ATOM = r"[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+"
_EMAIL_RE = re.compile(rf"{_ATOM}(?:\.{_ATOM})*@(?:{_LABEL}\.)+[A-Za-z]{{2,63}}")

_texts = st.one_of(
    st.binary(max_size=64).map(lambda b: b.decode("utf-8", "surrogateescape")),
    st.binary(max_size=40).map(lambda b: b.decode("latin-1")),
    st.text(alphabet="0123456789abcdefABCDEF-+.@{}:_ eé\x00", max_size=40),
    st.text(max_size=40),
)


@settings(max_examples=400, deadline=None)
@given(_texts)
def test_random_texts(text):
    result = native_outcome(INT, text)
    if result is not DECLINED:
        assert _INT_RE.fullmatch(text) and result == int(text.split(".")[0])

    result = native_outcome(UUID, text)
    if result is not DECLINED:
        assert _UUID_RE.fullmatch(text) and result == uuid.UUID(text)

    result = native_outcome(EMAIL, text)
    if result is not DECLINED:
        assert _EMAIL_RE.fullmatch(text) and len(text.encode()) <= 254 and result is text

    result = native_outcome(DATE, text)
    if result is not DECLINED:
        assert re.fullmatch(r"[0-9]{4}-[0-9]{2}-[0-9]{2}", text) and result == datetime.date.fromisoformat(text)


@settings(max_examples=200, deadline=None)
@given(st.text(alphabet="0123456789-", min_size=8, max_size=12))
def test_random_date_shapes(text):
    result = native_outcome(DATE, text)
    try:
        expected = datetime.date.fromisoformat(text) if re.fullmatch(r"\d{4}-\d\d-\d\d", text) else DECLINED
    except ValueError:
        expected = DECLINED
    assert result == expected
