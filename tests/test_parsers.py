"""The input text recognisers (integers, UUIDs, e-mail addresses, dates), seen through the plans that
use them: a recognised text is accepted, anything else is declined. Random texts check that they
accept nothing that the reference reading would not, and never read outside their input (run this
file under ./scripts/test-sanitize)."""

import datetime
import re
import uuid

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
