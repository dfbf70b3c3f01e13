"""from_json against json.loads: every document it accepts gives json.loads' value (types, key order
and float bits included); malformed input raises json.loads' own JSONDecodeError where json reports
it, else ValueError with the kind, line and column."""

import gc
import json
import math
import random
import struct
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from brisal_core._brisal_core import from_json
from tests.support.corpus import BENCHMARK_DIR, DOCUMENTS, JSON_DIR, needs_corpus
from tests.support.leaks import check_no_leak

PARSING = sorted((JSON_DIR / "test_parsing").glob("*.json"))


def same(a, b):
    """Equal values of equal types, dict keys in the same order, floats bit for bit."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b) or (math.isnan(a) and math.isnan(b))
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


def loads_or_error(data):
    try:
        return json.loads(data), None
    except (ValueError, RecursionError) as error:
        return None, error


@needs_corpus
@pytest.mark.parametrize("path", PARSING, ids=[p.name for p in PARSING])
def test_parsing_suite(path):
    raw = path.read_bytes()
    expected, error = loads_or_error(raw)
    inputs = [raw]
    try:
        inputs.append(raw.decode("utf-8"))
    except UnicodeDecodeError:
        pass
    for data in inputs:
        if path.name.startswith("n_"):
            with pytest.raises(ValueError):
                from_json(data)
            continue
        try:
            value = from_json(data)
        except ValueError:
            assert path.name.startswith("i_"), f"{path.name} refused"
            continue
        assert error is None, f"{path.name} accepted, json.loads raised {error!r}"
        assert same(value, expected)


class ByteSubclass(bytes):
    pass


class ByteArraySubclass(bytearray):
    pass


class StrSubclass(str):
    pass


@needs_corpus
@pytest.mark.parametrize("name", DOCUMENTS)
@pytest.mark.parametrize("kind", [bytes, bytearray, ByteSubclass, ByteArraySubclass, str, StrSubclass])
def test_benchmark_documents(name, kind):
    raw = (BENCHMARK_DIR / name).read_bytes()
    data = kind(raw.decode()) if issubclass(kind, str) else kind(raw)
    assert same(from_json(data), json.loads(raw))


text = st.text(st.one_of(st.characters(blacklist_categories=("Cs",)),
                         st.sampled_from("\x00\x1f\"\\/\x7f\u2028\U0001f600")))
numbers = st.one_of(st.integers(), st.integers(-(10**80), 10**80),
                    st.floats(allow_nan=False, allow_infinity=False))
trees = st.recursive(
    st.one_of(st.none(), st.booleans(), numbers, text),
    lambda children: st.one_of(st.lists(children, max_size=8), st.dictionaries(text, children, max_size=8)),
    max_leaves=60,
)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(tree=trees, ensure_ascii=st.booleans(), indent=st.sampled_from([None, 1, "\t", "\r\n "]))
def test_random_documents(tree, ensure_ascii, indent):
    document = json.dumps(tree, ensure_ascii=ensure_ascii, indent=indent)
    assert same(from_json(document), json.loads(document))
    assert same(from_json(document.encode()), json.loads(document))


digits = st.text("0123456789", min_size=1, max_size=40)
spellings = st.builds(
    lambda sign, whole, fraction, marker, exp_sign, exponent: (
        f"{sign}{whole.lstrip('0') or '0'}{fraction}{marker}{exp_sign if marker else ''}{exponent if marker else ''}"
    ),
    st.sampled_from(["", "-"]),
    digits,
    st.one_of(st.just(""), digits.map(lambda d: "." + d)),
    st.sampled_from(["", "e", "E"]),
    st.sampled_from(["", "+", "-"]),
    st.integers(0, 400).map(str) | st.sampled_from(["0000001", "99999999999999999999"]),
).filter(lambda t: "." in t or "e" in t.lower())


@settings(max_examples=2000, deadline=None)
@given(spelling=spellings)
def test_float_spellings(spelling):
    assert same(from_json(spelling), float(spelling))


@given(bits=st.integers(0, 2**64 - 1))
@settings(max_examples=1000, deadline=None)
def test_float_reprs_round_trip(bits):
    value = struct.unpack("<d", struct.pack("<Q", bits))[0]
    if math.isfinite(value):
        assert same(from_json(repr(value)), value)


@pytest.mark.parametrize(
    "spelling",
    ["1e400", "-1e400", "1e-400", "-1e-400", "2.4703282292062327e-324", "2.4703282292062328e-324",
     "1.7976931348623157e308", "1.7976931348623159e308", "1.7976931348623158e308", "0e999999999999999999",
     "0.0000000000000000000001e-330", "123456789012345678901234567890e-340", "0.000001e310", "-0.0",
     "1" * 400 + ".5", "0." + "0" * 400 + "1", "9007199254740993.0", "2.2250738585072011e-308", "1E+2"],
)
def test_float_edges(spelling):
    assert same(from_json(spelling), float(spelling))


@pytest.mark.parametrize(
    "data, expected",
    [
        ("123456789012345678901234567890", 123456789012345678901234567890),
        ("-123456789012345678901234567890", -123456789012345678901234567890),
        ("9223372036854775807", 2**63 - 1),
        ("9223372036854775808", 2**63),
        ("18446744073709551615", 2**64 - 1),
        ("18446744073709551616", 2**64),
        ("-9223372036854775808", -(2**63)),
        ("-9223372036854775809", -(2**63) - 1),
        ("-18446744073709551616", -(2**64)),
        ("-0", 0),
        ("9" * 4300, int("9" * 4300)),
        ("-" + "9" * 4299, -int("9" * 4299)),
        ("-" + "9" * 4300, -int("9" * 4300)),
        # Floats have no limit on their digits.
        ("[1.5e" + "1" * 4300 + "]", [math.inf]),
        ("0." + "0" * 5000 + "1e5000", 0.1),
        ("1" + "0" * 5000 + "e-5000", 1.0),
        ("1.0", 1.0),
        ("1e2", 100.0),
        ('{"a": 1, "b": 2, "a": 3}', {"a": 3, "b": 2}),
        ('[1, "x"] \t\r\n', [1, "x"]),
        ('"\\ud834\\udd1e\\u00e9\\/\\b\\f\\n\\r\\t\\"\\\\"', "\U0001d11e\u00e9/\b\f\n\r\t\"\\"),
        ('"\x7f\u2028"', "\x7f\u2028"),
        ('{"\\u00e9t\\u00e9": "\\u0041"}', {"\u00e9t\u00e9": "A"}),
        ("[[], {}, [[]]]", [[], {}, [[]]]),
    ],
    ids=lambda value: value[:40] if isinstance(value, str) else None,
)
def test_values(data, expected):
    assert same(from_json(data), expected)
    assert same(from_json(data.encode()), expected)


def test_nan_needs_allow_nan():
    with pytest.raises(ValueError, match="^expected value at line 1 column 2$"):
        from_json("[NaN]")
    with pytest.raises(ValueError, match="^invalid number at line 1 column 3$"):
        from_json("[-Infinity]")
    value = from_json(b"[NaN, Infinity, -Infinity]", allow_nan=True)
    assert math.isnan(value[0]) and value[1:] == [math.inf, -math.inf]


def nested(depth):
    return "[" * (depth + 1) + "]" * (depth + 1)


def _int_conversion_error(digits):
    """The interpreter's own message for an integer beyond its limit on digits, in the running version's
    words (3.10 writes the limit without "digits")."""
    try:
        int(digits)
    except ValueError as error:
        return str(error)
    raise AssertionError(f"{digits[:10]}... converts")


JSON = "json.loads' error"  # the expected error is json.loads' own JSONDecodeError for the text


def error_details(error):
    return type(error), error.msg, error.doc, error.pos, error.lineno, error.colno, str(error)


def json_error(text):
    """json.loads' JSONDecodeError for the text, as its type, msg, doc, pos, lineno, colno and str."""
    with pytest.raises(json.JSONDecodeError) as caught:
        json.loads(text)
    return error_details(caught.value)


def raises_json_error(data, **kwargs):
    """from_json raises json.loads' own error for the str or the UTF-8 text of the bytes."""
    with pytest.raises(json.JSONDecodeError) as caught:
        from_json(data, **kwargs)
    text = data if isinstance(data, str) else bytes(data).decode("utf-8")
    assert error_details(caught.value) == json_error(text)


@pytest.mark.parametrize(
    "data, message",
    [
        ("", JSON),
        ("   ", JSON),
        ("[1] x", JSON),
        ("[1]\n\n  ]", JSON),
        ("[1,", JSON),
        ("[1", JSON),
        ('{"a":1', JSON),
        ('{"a"', JSON),
        ('"abc', JSON),
        ('{"a" 1}', JSON),
        ("[1 2]", JSON),
        ('{"a":1 "b"}', JSON),
        ("[tru]", JSON),
        ("[nulx]", JSON),
        ("[x]", JSON),
        ('"\\x"', JSON),
        ('"\\u12g4"', JSON),
        ("[01]", JSON),
        ("[1.]", JSON),
        ("[1e+]", JSON),
        ("[-]", JSON),
        ("[.5]", JSON),
        ("9" * 4301, _int_conversion_error("9" * 4301)),
        (b'["\xff"]', "invalid unicode code point at line 1 column 3"),
        (b'{"a\xed\xa0\x80": 1}', "invalid unicode code point at line 1 column 4"),
        (b'["ab\xc3"]', "invalid unicode code point at line 1 column 5"),
        (b'[1, \xff]', "expected value at line 1 column 5"),
        (b'[1, 2\xe2\x82', "expected `,` or `]` at line 1 column 6"),
        ('"a\nb"', JSON),
        ('"a\\n\x01"', JSON),
        ("{1: 2}", JSON),
        ('{"a": 1,}', JSON),
        ("[1,\n]", JSON),
        ('"\\udc00"', "lone leading surrogate in hex escape at line 1 column 7"),
        ('"\\ud800\\u0041"', "lone leading surrogate in hex escape at line 1 column 13"),
        ('"\\ud800x"', "unexpected end of hex escape at line 1 column 8"),
        ('"\\ud800"', "unexpected end of hex escape at line 1 column 8"),
        ('"\\ud800\\n"', "unexpected end of hex escape at line 1 column 9"),
        (nested(201), "recursion limit exceeded at line 1 column 202"),
        ('{"a":' * 201 + "1" + "}" * 201, "recursion limit exceeded at line 1 column 1006"),
    ],
    ids=lambda value: value[:30] if isinstance(value, (str, bytes)) else None,
)
def test_errors(data, message):
    """json.loads' error where json reports the same first error; the decoder's own ValueError where
    json would accept the text (or never sees it: bytes that are not UTF-8)."""
    for item in [data] + ([data.encode()] if isinstance(data, str) else []):
        if message is JSON:
            raises_json_error(item)
            continue
        with pytest.raises(ValueError) as caught:
            from_json(item)
        assert type(caught.value) is ValueError
        assert str(caught.value) == message


@pytest.mark.parametrize(
    "text",
    [
        # Where json's scanner stops and which delimiter it asks for.
        "[", "[ ", "[1,", "[1, ", "[1,,]", "[,]", "[1,]", "[1 ,\n ]", "[[1,],]", "{", '{"a":1,', '{"a":1, }',
        '{"a":1,,}', "{,}", '{"a":', '{"a" :', '{"a" 1}', '{"a":1 "b":2}', '{"a":1] ', "[1}", '{"a":{"b":1]}',
        # Numbers: json reads the valid start and the container reports what follows.
        "-", "-x", "[-]", "[- 1]", "01", "[01]", '{"a":01}', "-01", "1.", "[1.]", "[1.x]", "1.e5", "[1e]", "[1e+]",
        "[1E-]", "[1.5e]", "1.5e+", "[0.]", "-0.", "[1.5.3]", "[2e5e5]", "[1x]",
        # Words.
        "t", "tru", "[tru]", "[nul", "nulll", "[falsy]", "Nab", "[Na]", "Inf", "-Inf", "[-Infinit]", "-I",
        # Strings, values and keys.
        '"abc', '["abc', '{"abc', '{"a\x01": 1}', '"\\', '"\\"', '"\\x"', '"\\\x00"', '"\\U0041"',
        '"\\u12', '"\\u12"', '"\\u123"', '"\\u1234', '"\\u12x4"', '"\\u123\u00e9"', '"\\u12\u00e9\u00e9"',
        '"\\ud800\\u12"', '"\\ud800\\udc00', '"\\ud800\\udc0x"', '"\\ud800\\uzzzz"', '"\\ud800\\"',
        '"\\ud800\\u00e9', '"\\ud834\\udd1e', '"\\ud834\\udd1e"x', '"a\tb"', '"a\x1f"', '"\x7f\u2028',
        # Positions are characters: non-ASCII text before the error, on several lines.
        '["\u00e9\U0001f600", x]', '{"\u00e9t\u00e9": 1 "x"}', '\n\n  ["\u20ac",\n  1 2]', '"\u00e9\x01"',
        "\ufeff[]", "\ufeff", "[1] \ufeff",
        # What follows the document.
        "[1] x", "[1]]", "1 2", '"a" "b"', "{} {}", "null,", "[]\x00", "   ",
    ],
)
def test_json_errors(text):
    """Each of json's error kinds, at each place the decoder can meet it: json.loads' own error (message,
    document, position in characters, line and column), for the str and for its UTF-8 bytes."""
    for data in (text, text.encode(), bytearray(text.encode())):
        raises_json_error(data)
        raises_json_error(data, allow_nan=True)


@pytest.mark.parametrize(
    "data, allow_nan",
    [
        ('"\\ud800"', False), ('["\\udc00", x]', False), ('"\\ud800\\u0041"', False), (nested(201), False),
        ("[NaN, x]", False), ("[1, -Infinity", False), ("Infinity", False),
        (b'[1, "\xed\xa0\x80"]', True), (b"[1, \xff x]", True), (b"\xef\xbb\xbf[1, \xff]", True), (b"[1, x\xc3", True),
    ],
)
def test_errors_that_json_would_not_report(data, allow_nan):
    """Where json would read on (lone surrogate escapes, deep nesting, NaN and infinities refused) or never
    sees the text (bytes that are not UTF-8), the error is the decoder's own plain ValueError."""
    with pytest.raises(ValueError) as caught:
        from_json(data, allow_nan=allow_nan)
    assert type(caught.value) is ValueError


def _single_byte_mutations(seed, count):
    rng = random.Random(seed)
    sources = [json.dumps(json.loads((BENCHMARK_DIR / "github.json").read_bytes())[:2], ensure_ascii=False).encode(),
               b'{"a": [1, -2.5e3, "x\\u00e9\\ud834\\udd1e\xc3\xa9", true, null, {"b": []}], "c": NaN}\n']
    alphabet = b'{}[]",:\\0123456789.eE+-tfnaulsrNIyuU/ \n\t\x00\x01\x1f\x80\xc3\xa9\xe2\xed\xff'
    for _ in range(count):
        data = bytearray(rng.choice(sources))
        at = rng.randrange(len(data) + 1)
        if rng.random() < 0.3:
            del data[at:]
        elif rng.random() < 0.5:
            data[at:at + 1] = bytes([rng.choice(alphabet)])
        else:
            data[at:at] = bytes([rng.choice(alphabet)])
        yield bytes(data)


# The decoder's own errors where json reads on, the text being valid UTF-8; without allow_nan also the
# refusal of NaN and the infinities.
_JSON_READS_ON = ("lone leading surrogate in hex escape", "unexpected end of hex escape", "recursion limit exceeded")
_CONSTANT_REFUSED = ("expected value", "invalid number")


def _check_against_json(data, allow_nan):
    """from_json's outcome against json.loads of the text: the same value; or json's own error; or, only
    where json reads on or never sees the text, the decoder's own ValueError."""
    try:
        text = data.decode("utf-8") if isinstance(data, bytes) else data
    except UnicodeDecodeError:
        text = None
    try:
        value = from_json(data, allow_nan=allow_nan)
    except json.JSONDecodeError as error:
        assert text is not None and error_details(error) == json_error(text), data
        return "json"
    except ValueError as error:
        assert type(error) is ValueError
        kind = str(error).split(" at line ")[0]
        if text is not None:
            constant = not allow_nan and kind in _CONSTANT_REFUSED and ("NaN" in text or "Infinity" in text)
            assert kind in _JSON_READS_ON or constant, (data, str(error))
        return "own"
    assert same(value, json.loads(text)), data
    return "value"


@needs_corpus
def test_errors_match_json_over_corpus_and_mutations():
    """The JSONTestSuite files and thousands of truncations and one-byte changes of valid documents, as
    bytes and as str, with and without allow_nan: every JSONDecodeError equals json.loads', and the
    decoder's own ValueError appears only where json would read on or never sees the text."""
    outcomes = {"json": 0, "own": 0, "value": 0}
    documents = [path.read_bytes() for path in PARSING] + list(_single_byte_mutations(11, 6000))
    for raw in documents:
        for allow_nan in (True, False):
            outcomes[_check_against_json(raw, allow_nan)] += 1
            try:
                outcomes[_check_against_json(raw.decode("utf-8"), allow_nan)] += 1
            except UnicodeDecodeError:
                pass
    assert outcomes["json"] > 5 * outcomes["own"], outcomes


@pytest.fixture
def int_digit_limit():
    """Sets the interpreter's limit on integer digits for one test and puts the old one back."""
    old = sys.get_int_max_str_digits()
    yield sys.set_int_max_str_digits
    sys.set_int_max_str_digits(old)


def _loads_outcome(load, text):
    try:
        return ("value", load(text))
    except ValueError as error:
        return ("raise", type(error), str(error))


@pytest.mark.parametrize("limit", [640, 700, 4300, 5000, 0])
@pytest.mark.parametrize(
    "text",
    ["1" * 640, "-" + "1" * 640, "1" * 641, "-" + "9" * 700, "[" + "7" * 701 + "]", '{"a": ' + "3" * 4300 + "}",
     "9" * 4301, "8" * 5001, "[1, " + "5" * 800 + ".]", "[" + "5" * 800 + "e]", "5" * 800 + "x",
     "[" + "5" * 800 + ".5]", "5" * 800 + "e1", "-" + "5" * 5000 + ".0e-4990"],
    ids=lambda text: f"{text[:8]}..{len(text)}",
)
def test_int_digit_limit_follows_the_interpreter(int_digit_limit, limit, text):
    """Integers are refused beyond the interpreter's current limit on digits (sys.set_int_max_str_digits, 0
    for none) and accepted within it, with json.loads' own error, including the valid start of a malformed
    number, which json converts before it reports what follows; floats have no limit."""
    int_digit_limit(limit)
    expected = _loads_outcome(json.loads, text)
    assert _loads_outcome(from_json, text) == expected
    assert _loads_outcome(from_json, text.encode()) == expected


def test_recursion_budget():
    assert from_json(nested(200)) == json.loads(nested(200))
    assert from_json('{"a":' * 200 + "1" + "}" * 200) == json.loads('{"a":' * 200 + "1" + "}" * 200)


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((1,), {}, TypeError, "from_json() expects bytes, bytearray or str"),
        ((memoryview(b"1"),), {}, TypeError, "from_json() expects bytes, bytearray or str"),
        (("1",), {"allow_nan": 1}, TypeError, "argument 'allow_nan': 'int' object is not an instance of 'bool'"),
        (("\ud800",), {}, UnicodeEncodeError, None),
    ],
)
def test_argument_errors(args, kwargs, error, message):
    with pytest.raises(error) as caught:
        from_json(*args, **kwargs)
    if message:
        assert str(caught.value) == message


def test_keys_are_shared_and_survive_eviction():
    # More distinct keys than the cache has slots, with every length the cache handles.
    keys = [f"k{i}" * (1 + i % 20) for i in range(40_000)] + ["\u00e9\u00e9", "x" * 63, "x" * 64, "a"]
    document = json.dumps([{key: i} for i, key in enumerate(keys)])
    for _ in range(2):
        assert same(from_json(document), json.loads(document))
    first = from_json('{"shared_key": 1}')
    second = from_json(b'{"shared_key": 2}')
    assert next(iter(first)) is next(iter(second))


def test_bytearray_is_copied():
    data = bytearray(b'{"a": [1, 2, 3]}')
    value = from_json(data)
    data[:] = b"garbage"
    assert value == {"a": [1, 2, 3]}


def _mutations(seed, count):
    rng = random.Random(seed)
    sources = [json.dumps(json.loads((BENCHMARK_DIR / "github.json").read_bytes())[:2]).encode(),
               b'{"a": [1, -2.5e3, "x\\u00e9\\ud834\\udd1e", true, null, {"b": []}]}']
    alphabet = b'{}[]",:\\0123456789.eE+-tfnaulsrNIy \n\x00\x80\xc3\xe2\xed\xff'
    for _ in range(count):
        data = bytearray(rng.choice(sources))
        action = rng.random()
        if action < 0.3:
            del data[rng.randrange(len(data) + 1):]
        else:
            for _ in range(rng.randint(1, 4)):
                at = rng.randrange(len(data) + 1)
                data[at:at + rng.randint(0, 2)] = bytes(rng.choice(alphabet) for _ in range(rng.randint(0, 3)))
        yield bytes(data)


@needs_corpus
def test_fuzzed_input_is_refused_or_equal():
    for data in _mutations(5, 3000):
        try:
            value = from_json(bytearray(data))
        except ValueError:
            continue
        assert same(value, json.loads(data)), data


def test_no_leaks():
    document = b'{"a": [1, 2.5, "x\\u00e9", null, true], "b": {"c": 123456789012345678901234567890}}'
    check_no_leak(lambda: from_json(document), document)
    bad = b'{"a": [1, 2, {"b": "c", "d": [1, 2, x'
    check_no_leak(lambda: from_json(bad), bad)
    deep = nested(250).encode()
    check_no_leak(lambda: from_json(deep), deep)
    text = '{"\u00e9t\u00e9": ["\u00e9", 1e400]}'
    check_no_leak(lambda: from_json(text), text)
    for bad in ['{"\u00e9": [1, 2 x', b'{"\xc3\xa9": [1, "\\u12', "[1, " + "5" * 700 + ".]", b"9" * 5000]:
        check_no_leak(lambda: from_json(bad), bad)


UTF8_SEQUENCES = [
    # (bytes inside a string, the text or the offset of the first byte that is not valid UTF-8)
    (b"\xc3\xa9", "\u00e9"), (b"\xc3\xbf", "\u00ff"), (b"\xc4\x80", "\u0100"), (b"\xdf\xbf", "\u07ff"),
    (b"\xe0\xa0\x80", "\u0800"), (b"\xed\x9f\xbf", "\ud7ff"), (b"\xee\x80\x80", "\ue000"),
    (b"\xef\xbf\xbf", "\uffff"), (b"\xf0\x90\x80\x80", "\U00010000"), (b"\xf4\x8f\xbf\xbf", "\U0010ffff"),
    (b"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\u00e9\u20ac\U0001f600"),
    (b"\xc0\x80", 0), (b"\xc1\xbf", 0), (b"\xe0\x9f\xbf", 0), (b"\xed\xa0\x80", 0), (b"\xf0\x8f\xbf\xbf", 0),
    (b"\xf4\x90\x80\x80", 0), (b"\xf5\x80\x80\x80", 0), (b"\xff", 0), (b"\x80", 0), (b"\xc3", 0),
    (b"\xe3\x81", 0), (b"\xf0\x9f\x98", 0), (b"\xc3\xa9\xbf", 2), (b"\xe3\x81a", 0), (b"\xe2\x82\xac\xe3\x81", 3),
]


@pytest.mark.parametrize("sequence, expected", UTF8_SEQUENCES)
@pytest.mark.parametrize("before, after", [("", ""), ("abcdefghij", ""), ("x", "klmnopqrstuv"), ("\\n", "\\t")])
def test_utf8_text(sequence, expected, before, after):
    """Each decoding rule, after and before ASCII runs long enough for the word-wide paths, in values
    and keys: the str json.loads makes (of the same narrowest kind), or the column of the bad byte."""
    body = before.encode() + sequence + after.encode()
    for document in [b'["' + body + b'"]', b'{"' + body + b'": 0}']:
        if isinstance(expected, str):
            assert same(from_json(document), json.loads(document))
            assert expected in json.dumps(from_json(document), ensure_ascii=False)
        else:
            column = 2 + len(before) + expected + 1
            with pytest.raises(ValueError, match=f"^invalid unicode code point at line 1 column {column}$"):
                from_json(document)


def _agrees_with_json(document):
    """from_json gives what json.loads gives, or raises ValueError where json.loads does."""
    try:
        expected = json.loads(document)
    except ValueError:
        with pytest.raises(ValueError):
            from_json(document)
    else:
        assert same(from_json(document), expected), document


@pytest.mark.parametrize("special", [None, "\\n", "\u00e9", "\U0001f600", "\x01", '"'])
@pytest.mark.parametrize("wrap", ["{}", '["{}"]', '{{"{}": 1}}', '["{}", 0]'])
def test_string_scan_boundaries(special, wrap):
    """Strings of every length up to 40 with a byte that stops the word-wide scan (an escape, non-ASCII
    text, a control character, a quote, or none: then the string may end the input) at every offset."""
    for length in range(41):
        for at in range(length + 1) if special else [length]:
            body = "abcdefghijklmnopqrstuvwxyz0123456789ABCD"[:length]
            body = body[:at] + (special or "") + body[at:]
            document = wrap.format(body) if wrap != "{}" else '"' + body
            for data in (document, document.encode()):
                _agrees_with_json(data)


@pytest.mark.parametrize("template", ["{}", "[{}]", "[{}, 1]", '{{"k": {}}}'])
def test_number_digit_runs(template):
    """Digit runs of every length up to 25 around the eight-digit steps and the end of the input, as
    integers and in the fraction and exponent of floats, including the exact one-operation floats."""
    digits = "9876543210123456789012345"
    for length in range(1, 26):
        run = digits[:length]
        for spelling in [run, "-" + run, "1." + run, "-0." + run, run[:1] + "." + run[1:], run + "e5", run + "e-22",
                         run + "e23", "0." + run + "e-7", run[:15] + "e22", run[:1] + "e" + run[:3]]:
            _agrees_with_json(template.format(spelling))


@pytest.mark.parametrize("special", ["\t", "\r", "\n", "\x0b", "\x00"])
def test_whitespace_runs(special):
    """Runs of spaces of every length up to 40 with another byte at every offset: whitespace is skipped
    wherever it falls in the sixteen-byte blocks, anything else stops the run where it is."""
    for length in range(41):
        for at in range(length + 1):
            run = " " * at + special + " " * (length - at)
            document = "[" + run + "1" + run + "]"
            if special in "\t\r\n":
                assert from_json(document) == [1]
                assert from_json(document.encode()) == [1]
            else:
                for data in (document, document.encode()):
                    raises_json_error(data)


def test_ints_at_the_edges_of_the_machine_word_path():
    """Integers read as one machine word (up to 18 digits) and beyond, equal to json.loads'; every parse
    makes its own int objects, as json.loads does (the interpreter's small ints aside)."""
    edges = [-6, -5, 256, 257, 2**31, -(2**31), 10**18 - 1, -(10**18 - 1), 10**18, 2**63 - 1]
    values = edges + [(i * 7919) ** 2 + 1000 for i in range(1200)] + [-(i * 104729) for i in range(1, 300)]
    document = json.dumps(values + values[::-1]).encode()
    first, second = from_json(document), from_json(document)
    assert same(first, json.loads(document))
    assert all(a is not b for a, b in zip(first, second) if not -5 <= a <= 256)
    check_no_leak(lambda: from_json(document), document, warmup=50, rounds=300)


@pytest.mark.parametrize("seed", range(4))
def test_long_mantissa_floats(seed):
    """Floats of 16 to 19 significant digits with a decimal exponent within 19, rounded in 128-bit
    integers, against the interpreter's own conversion bit for bit, exact ties included."""
    rng = random.Random(seed)
    spellings = ["4503599627370496.5", "4503599627370497.5", "9007199254740993.0", "9007199254740995e0",
                 "18014398509481985e-1", "1.8014398509481987", "9999999999999999999e19", "1000000000000000001e-19",
                 # just above a tie: the bits kept are even and end in exactly one half, a remainder follows
                 "2957685918429098504e-19", "8455847282255644637e-19", "58.24454055994787538"]
    for _ in range(3000):
        digits = str(rng.randrange(10**15, 10**19))
        point = rng.randrange(len(digits) + 1)
        spelling = (digits[:point] or "0") + ("." + digits[point:] if point < len(digits) else "")
        if rng.random() < 0.5:
            spelling += f"e{rng.randrange(-19, 20)}"
        spellings.append(("-" if rng.random() < 0.3 else "") + spelling)
    for spelling in spellings:
        assert same(from_json(spelling), json.loads(spelling)), spelling


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("data", [b'{"a": [1, {"b": [2]}]}', b'{"a": [1, {"b": [2', "[1, 2]", "\ud800", bytearray(b"[[]]")])
def test_collector_state_is_kept(enabled, data):
    """The cycle collector is paused only while a document is parsed: afterwards it is on or off as
    before, after a success as after an error."""
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        try:
            from_json(data)
        except ValueError:
            pass
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
