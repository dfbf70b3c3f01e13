"""to_json against json.dumps as DRF's JSONRenderer produces it: DRF's encoder class, the chosen
ensure_ascii / separators / allow_nan, U+2028 and U+2029 escaped, UTF-8 bytes."""

import collections
import datetime
import decimal
import enum
import json
import random
import struct
import sys
import uuid

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from rest_framework.utils.encoders import JSONEncoder

from brisal_core._brisal_core import JsonFallback, to_json
from tests.support.corpus import BENCHMARK_DIR, DOCUMENTS, needs_corpus
from tests.support.leaks import check_no_leak

DRF_DEFAULT = JSONEncoder().default


def drf_dumps(obj, ensure_ascii=True, compact=True, allow_nan=False):
    separators = (",", ":") if compact else (", ", ": ")
    text = json.dumps(obj, cls=JSONEncoder, ensure_ascii=ensure_ascii, allow_nan=allow_nan, separators=separators)
    return text.replace("\u2028", "\\u2028").replace("\u2029", "\\u2029").encode()


def native(obj, ensure_ascii=True, compact=True, allow_nan=False):
    return to_json(obj, ensure_ascii=ensure_ascii, compact=compact, allow_nan=allow_nan, default=DRF_DEFAULT)


@pytest.fixture(scope="module", params=DOCUMENTS)
def document(request):
    return json.loads((BENCHMARK_DIR / request.param).read_bytes())


@needs_corpus
@pytest.mark.parametrize("ensure_ascii", [True, False])
@pytest.mark.parametrize("compact", [True, False])
def test_benchmark_documents_equal_drf(document, ensure_ascii, compact):
    assert native(document, ensure_ascii, compact) == drf_dumps(document, ensure_ascii, compact)


# --- property test over random trees --------------------------------------------------------------

def _double(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


any_double = st.integers(0, 2**64 - 1).map(_double)
finite_double = any_double.filter(lambda x: x == x and x not in (float("inf"), float("-inf")))
text = st.text(
    st.one_of(
        st.characters(blacklist_categories=("Cs",)),
        st.sampled_from("\x00\x01\x08\t\n\x0c\r\x1f\"\\/\x7f\u2028\u2029\u00e9\u20ac\U0001f600\U0010ffff"),
    )
)
offsets = st.integers(-23 * 60, 23 * 60).map(lambda m: datetime.timezone(datetime.timedelta(minutes=m)))
extras = st.one_of(
    st.datetimes(timezones=st.none() | st.just(datetime.timezone.utc) | offsets),
    st.dates(),
    st.decimals(min_value=-(10**20), max_value=10**20, allow_nan=False, allow_infinity=False),
    st.uuids(),
    st.times(),
    st.timedeltas(),
)
ints = st.one_of(st.integers(-(2**64), 2**64), st.integers(-(10**60), 10**60))
keys = st.one_of(text, ints, finite_double, st.booleans(), st.none())


def trees(floats):
    scalars = st.one_of(st.none(), st.booleans(), ints, floats, text, extras)
    return st.recursive(
        scalars,
        lambda children: st.one_of(
            st.lists(children, max_size=6),
            st.lists(children, max_size=6).map(tuple),
            st.dictionaries(keys, children, max_size=6),
        ),
        max_leaves=40,
    )


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(tree=trees(finite_double), ensure_ascii=st.booleans(), compact=st.booleans())
def test_random_trees_equal_drf(tree, ensure_ascii, compact):
    assert native(tree, ensure_ascii, compact) == drf_dumps(tree, ensure_ascii, compact)


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(tree=trees(any_double), ensure_ascii=st.booleans())
def test_random_trees_with_non_finite_floats_equal_drf(tree, ensure_ascii):
    assert native(tree, ensure_ascii, allow_nan=True) == drf_dumps(tree, ensure_ascii, allow_nan=True)


@pytest.mark.parametrize("unit", ["a", "\u00e9", "\u2028", "\U0001f600", "\x01", "ab\u20ac", "\u2029\u00e9\u00e9"])
@pytest.mark.parametrize("ensure_ascii", [True, False])
def test_long_strings(unit, ensure_ascii):
    # Long strings are escaped in slices; characters straddle the slice ends at every offset.
    value = "x" + unit * 20000
    assert native([value, {value: value}], ensure_ascii) == drf_dumps([value, {value: value}], ensure_ascii)


def test_strings_over_the_characters_that_matter():
    # Dense mixes of escaped and copied characters at every position and length, including the
    # last bytes of a string, where the scanner switches strategy.
    rng = random.Random(2028)
    alphabet = ["a", "\"", "\\", "\x00", "\x1f", "\x7f", "\u00e9", "\u2028", "\u2029", "\u2027", "\u20ac",
                "\U0001f600", "/", " ", "\n"]
    values = ["".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 40))) for _ in range(20_000)]
    for ensure_ascii in (True, False):
        assert to_json(values, ensure_ascii=ensure_ascii) == drf_dumps(values, ensure_ascii)
        for value in values[:3000]:
            assert to_json(value, ensure_ascii=ensure_ascii) == drf_dumps(value, ensure_ascii)


@pytest.mark.parametrize("ensure_ascii", [True, False])
@pytest.mark.parametrize("compact", [True, False])
def test_one_special_character_at_every_offset(ensure_ascii, compact):
    # Short strings are tested as a few overlapping words: one character that needs an escape (or
    # only looks like one) is placed at every offset of every length around those word sizes, in
    # values and in member names.
    values = ["", "a", "ab"]
    for special in ["\"", "\\", "\x00", "\x1f", "\x7f", "\u2028", "\u2027", "\u00e9", "\U0001f600"]:
        for length in range(1, 34):
            values += ["a" * at + special + "b" * (length - at - 1) for at in range(length)]
    obj = [values, dict.fromkeys(values, 0)]
    assert native(obj, ensure_ascii, compact) == drf_dumps(obj, ensure_ascii, compact)


def test_floats_equal_repr():
    rng = random.Random(20261212)
    values = [_double(rng.getrandbits(64)) for _ in range(200_000)]
    values += [rng.uniform(-1e6, 1e6) for _ in range(50_000)]
    values += [round(rng.uniform(-1e4, 1e4), 2) for _ in range(50_000)]
    values += [float(f"{m}e{e}") for e in range(-330, 310) for m in ("1", "1.5", "2.2250738585072014", "9.999999999999999")]
    values += [1e16, 9999999999999998.0, 1e15, 1e-4, 1e-5, 5e-324, 2.2250738585072014e-308,
               1.7976931348623157e308, 1.2345678901234568e17, -0.0, 0.0, 0.1 + 0.2, 2.0**53, 2.0**53 + 2, -(2.0**63)]
    values = [v for v in values if v == v and abs(v) != float("inf")]
    assert to_json(values) == json.dumps(values, separators=(",", ":")).encode()


def _float_edges():
    # Subnormals, whose shortest digits can be one or two long; every power of two with its neighbours
    # (the rounding interval is lopsided at a power of two); integral doubles around 2**52 and 2**53
    # and at each count of digits, where writing switches between the integral and general paths.
    values = [_double(bits) for bits in range(1, 3000)]
    for exponent in range(1, 2047):
        base = exponent << 52
        values += [_double(base + d) for d in (-2, -1, 0, 1, 2)]
    for n in range(1, 24):
        values += [float(10**n - 1), float(10**n), float(10**n + 1), 10.0**-n, 2.0**n * 3]
    values += [2.0**52 + 0.5, 2.0**52 - 0.5, 2.0**53 - 1, 2.0**53 + 2, 2.0**54 + 4, 1e17, 1.0000000000000001e17]
    return [v for v in values if v == v and abs(v) != float("inf")]


def _int_edges():
    # Each count of digits and the ends of the 64-bit range, where the digits are written in groups of eight.
    values = [0]
    for n in range(1, 21):
        values += [10**n - 1, 10**n, 10**n + 1, 10**n // 3]
    values += [2**63 - 1, 2**63, 2**64 - 1, 2**64]
    return values + [-v for v in values]


@pytest.mark.parametrize("values", [_float_edges(), _int_edges()], ids=["floats", "ints"])
def test_numbers_at_digit_count_edges(values):
    assert to_json(values) == json.dumps(values, separators=(",", ":")).encode()


# --- the behaviours that matter -------------------------------------------------------------------

class IntRepr(int):
    def __repr__(self):
        return "nope"

    __str__ = __repr__


class Color(enum.IntEnum):
    RED = 7


class Floaty(float):
    def __repr__(self):
        return "nope"


class Texty(str):
    def __str__(self):
        return "nope"


class BackwardsList(list):
    def __iter__(self):
        return reversed(list(super().__iter__()))


class ListSub(list):
    pass


class DecimalSub(decimal.Decimal):
    pass


class DateTimeSub(datetime.datetime):
    pass


def _nested_lists(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def _reordered():
    ordered = collections.OrderedDict(a=1, b=2, c=3)
    ordered.move_to_end("a")
    return ordered


class Marker:
    pass


@pytest.mark.parametrize(
    "obj, options, expected",
    [
        (None, {}, b"null"),
        (True, {}, b"true"),
        ([1, "a"], {}, b'[1,"a"]'),
        ([1, "a"], {"compact": False}, b'[1, "a"]'),
        ({"a": [1, {}]}, {"compact": False}, b'{"a": [1, {}]}'),
        ({None: 1, True: 2, 2: 3, 1.5: 4}, {}, b'{"null":1,"true":2,"2":3,"1.5":4}'),
        ({float("nan"): 1, False: 0}, {"allow_nan": True}, b'{"NaN":1,"false":0}'),
        (float("nan"), {"allow_nan": True}, b"NaN"),
        ([float("inf"), float("-inf")], {"allow_nan": True}, b"[Infinity,-Infinity]"),
        ("\u00e9", {}, b'"\\u00e9"'),
        ("\u00e9", {"ensure_ascii": False}, '"\u00e9"'.encode()),
        ("a\u2028b\u2029", {"ensure_ascii": False}, b'"a\\u2028b\\u2029"'),
        ("\u2028", {}, b'"\\u2028"'),
        ("\u20ac\u2027", {"ensure_ascii": False}, '"\u20ac\u2027"'.encode()),
        ("\U0001d11e", {}, b'"\\ud834\\udd1e"'),
        ("\x7f\x1f\"\\\b\f\n\r\t/", {}, b'"\\u007f\\u001f\\"\\\\\\b\\f\\n\\r\\t/"'),
        ("\x7f", {"ensure_ascii": False}, b'"\x7f"'),
        (2**70, {}, b"1180591620717411303424"),
        (-(2**70), {}, b"-1180591620717411303424"),
        (-1, {}, b"-1"),
        (-(2**63), {}, b"-9223372036854775808"),
        (2**64 - 1, {}, b"18446744073709551615"),
        (IntRepr(5), {}, b"5"),
        ({IntRepr(5): Color.RED}, {}, b'{"5":7}'),
        (Floaty(0.5), {}, b"0.5"),
        (Texty("x"), {}, b'"x"'),
        ((1, (2,)), {}, b"[1,[2]]"),
        (BackwardsList([1, 2, 3]), {}, b"[3,2,1]"),
        (_reordered(), {}, b'{"b":2,"c":3,"a":1}'),
        (decimal.Decimal("1.10"), {}, b"1.1"),
        (decimal.Decimal("NaN"), {"allow_nan": True}, b"NaN"),
        (datetime.date(1, 1, 1), {}, b'"0001-01-01"'),
        (datetime.datetime(2024, 3, 7, 9, 5, 0, 120000, datetime.timezone.utc), {}, b'"2024-03-07T09:05:00.120000Z"'),
        (uuid.UUID(int=0), {}, b'"00000000-0000-0000-0000-000000000000"'),
        (_nested_lists(512), {}, b"[" * 512 + b"[]" + b"]" * 512),
        ({1.0: 1, "1.0": 2}, {}, b'{"1.0":1,"1.0":2}'),
    ],
)
def test_values(obj, options, expected):
    assert to_json(obj, **options) == expected
    options.setdefault("ensure_ascii", True)
    assert expected == drf_dumps(obj, **options)


class Items(dict):
    def __init__(self, pairs):
        super().__init__(x=0)
        self.pairs = pairs

    def items(self):
        return self.pairs


class EmptyWithItems(dict):
    def items(self):
        return [("x", 1)]


def _broken_iter():
    class Broken(list):
        def __iter__(self):
            raise KeyError("from iter")

    return Broken([1])


def _json_error(obj):
    """The json module's message for a value it refuses (allow_nan=False), in the running Python's words:
    from 3.12 on a non-finite float's ends with its repr; the int digit limit's wording differs too."""
    try:
        json.dumps(obj, allow_nan=False)
    except ValueError as error:
        return str(error)
    raise AssertionError(f"json wrote {obj!r}")


def _raise(error):
    def default(obj):
        raise error

    return default


@pytest.mark.parametrize(
    "obj, options, error, message",
    [
        (float("nan"), {}, ValueError, _json_error(float("nan"))),
        ([float("-inf")], {}, ValueError, _json_error(float("-inf"))),
        ({float("inf"): 1}, {}, ValueError, _json_error(float("inf"))),
        (decimal.Decimal("-Infinity"), {}, ValueError, _json_error(float("-inf"))),
        (decimal.Decimal("sNaN"), {}, ValueError, "cannot convert signaling NaN to float"),
        ("a\ud800", {}, JsonFallback, "string with surrogates"),
        ({"\udfff": 1}, {"ensure_ascii": False}, JsonFallback, "string with surrogates"),
        (_nested_lists(513), {}, JsonFallback, "nesting too deep"),
        ([_nested_lists(512)], {}, JsonFallback, "nesting too deep"),
        ({"a": _nested_lists(512)}, {}, JsonFallback, "nesting too deep"),
        (Marker(), {"default": lambda obj: obj}, JsonFallback, "nesting too deep"),
        ({object(): 1}, {}, TypeError, "keys must be str, int, float, bool or None, not object"),
        ({(1,): 1}, {}, TypeError, "keys must be str, int, float, bool or None, not tuple"),
        (Marker(), {}, TypeError, "Object of type Marker is not JSON serializable"),
        ({1, 2}, {}, TypeError, "Object of type set is not JSON serializable"),
        (datetime.time(1), {}, TypeError, "Object of type time is not JSON serializable"),
        (DecimalSub(1), {}, TypeError, "Object of type DecimalSub is not JSON serializable"),
        (DateTimeSub(2020, 1, 1), {}, TypeError, "Object of type DateTimeSub is not JSON serializable"),
        (Marker(), {"default": _raise(KeyError("mine"))}, KeyError, "'mine'"),
        pytest.param(10**5000, {}, ValueError, _json_error(10**5000), id="int-beyond-digit-limit"),
        (_broken_iter(), {}, KeyError, "'from iter'"),
        (Items([("a", 1), ["b", 2]]), {}, TypeError, "'list' object is not an instance of 'tuple'"),
        (Items([("a", 1, 2)]), {}, ValueError, "expected tuple of length 2, but got tuple of length 3"),
        (Items(5), {}, TypeError, "'int' object is not iterable"),
        (1, {"ensure_ascii": 1}, TypeError, "argument 'ensure_ascii': 'int' object is not an instance of 'bool'"),
        (1, {"compact": None}, TypeError, "argument 'compact': 'None' is not an instance of 'bool'"),
        (1, {"allow_nan": "yes"}, TypeError, "argument 'allow_nan': 'str' object is not an instance of 'bool'"),
        (1, {"drf_types": 0}, TypeError, "argument 'drf_types': 'int' object is not an instance of 'bool'"),
        (decimal.Decimal(1), {"drf_types": False}, TypeError, "Object of type Decimal is not JSON serializable"),
    ],
)
def test_errors(obj, options, error, message):
    with pytest.raises(error) as caught:
        to_json(obj, **options)
    assert type(caught.value) is error
    assert str(caught.value) == message


def test_subclasses_go_to_default():
    seen = []

    def default(obj):
        seen.append(type(obj))
        return str(obj)

    value = [DecimalSub("1.5"), DateTimeSub(2020, 1, 2), datetime.time(1, 2), {3}]
    assert to_json(value, default=default) == b'["1.5","2020-01-02 00:00:00","01:02:00","{3}"]'
    assert seen == [DecimalSub, DateTimeSub, datetime.time, set]


def test_empty_dict_subclass_is_written_without_items():
    assert to_json(EmptyWithItems()) == b"{}" == drf_dumps(EmptyWithItems())


def test_numpy_bool_flags():
    numpy_bool = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: self.value})
    flag_false = numpy_bool()
    flag_false.value = False
    assert to_json("\u00e9", ensure_ascii=flag_false) == '"\u00e9"'.encode()
    impostor = type("bool_", (), {"__module__": "numpyish"})()
    with pytest.raises(TypeError, match="argument 'ensure_ascii'"):
        to_json(1, ensure_ascii=impostor)


def _outcome(call):
    try:
        return ("ok", call())
    except Exception as exc:
        return ("raise", type(exc), str(exc))


def json_dumps(obj, default):
    """json.dumps as DRF's renderer calls it, with `default` as the encoder's own."""
    text = json.dumps(obj, default=default, separators=(",", ":"))
    return text.replace("\u2028", "\\u2028").replace("\u2029", "\\u2029").encode()


def _resize(data):
    del data["k0"], data["k1"]
    data.update((f"n{i}", i) for i in range(20))


# Each case builds a fresh document with a Marker somewhere in it and says what a `default` call
# does to the document (and its nested containers) before it returns "x".
MUTATIONS = {
    "dict add": (lambda: {"a": Marker(), "b": 2}, lambda d: d.update(c=3)),
    "dict remove later": (lambda: {"a": Marker(), "b": 2, "c": 3}, lambda d: d.pop("b")),
    "dict remove current": (lambda: {"a": Marker(), "b": 2}, lambda d: d.pop("a")),
    "dict remove and add back": (lambda: {"a": Marker(), "b": 2}, lambda d: (d.pop("a"), d.update(a=5))),
    "dict replace later": (lambda: {"a": Marker(), "b": 2}, lambda d: d.update(b=[4])),
    "dict clear": (lambda: {"a": [Marker(), 1], "b": 1}, lambda d: d.clear()),
    "dict resized": (lambda: {**{f"k{i}": i for i in range(5)}, "z": Marker(), "y": 1}, _resize),
    "list append": (lambda: [Marker(), 1], lambda seq: seq.append(3)),
    "list remove later": (lambda: [Marker(), 1, 2], lambda seq: seq.pop(1)),
    "list insert before": (lambda: [1, Marker(), 2], lambda seq: seq.insert(0, 0) if len(seq) == 3 else None),
    "list replace later": (lambda: [Marker(), 1], lambda seq: seq.__setitem__(1, {"n": 1})),
    "list clear": (lambda: [Marker(), 1, 2], lambda seq: seq.clear()),
    "nested": (lambda: {"a": [Marker(), 1], "b": {"c": 1}, "d": [2]},
               lambda d: (d["a"].append(2), d["b"].update(e=3), d.pop("d"), d.update(f=4))),
    "outer from inner": (lambda: [[Marker()], 1], lambda seq: (seq.pop(), seq.append({"g": 1}))),
    "ordered dict add": (lambda: collections.OrderedDict(a=Marker(), b=2), lambda d: d.update(c=3)),
    "ordered dict remove": (lambda: collections.OrderedDict(a=Marker(), b=2), lambda d: d.pop("b")),
    "dict subclass nested": (lambda: {"o": collections.OrderedDict(a=Marker(), b=2), "p": 1},
                             lambda d: (d["o"].pop("b"), d.update(q=2))),
    "list subclass append": (lambda: ListSub([Marker(), 1]), lambda seq: seq.append(3)),
    "list subclass with own iterator": (lambda: BackwardsList([1, Marker()]), lambda seq: seq.append(3)),
    "tuple of list": (lambda: ([Marker(), 1], 2), lambda t: t[0].append(5)),
}


@pytest.mark.parametrize("case", MUTATIONS)
def test_containers_changed_by_default(case):
    # Whatever json.dumps writes (or raises) when `default` changes the containers it is writing.
    build, mutate = MUTATIONS[case]

    def run(encode):
        data = build()

        def default(obj):
            mutate(data)
            return "x"

        return _outcome(lambda: encode(data, default))

    expected = run(json_dumps)
    assert run(lambda data, default: to_json(data, default=default)) == expected


def test_value_removed_by_default_stays_alive():
    def run(encode):
        data = {"a": [Marker()], "b": 1}

        def default(obj):
            data.clear()
            data["a"] = 0
            return "x"

        return _outcome(lambda: encode(data, default))

    assert run(lambda data, default: to_json(data, default=default)) == run(json_dumps)


class Recorder:
    """A `default` that records every object it is given and answers with `answer(obj)`."""

    def __init__(self, answer):
        self.answer = answer
        self.seen = []

    def __call__(self, obj):
        self.seen.append(obj)
        return self.answer(obj)


def _chained(obj):
    # Returns other values json does not know, which go to `default` again.
    if isinstance(obj, datetime.datetime):
        return decimal.Decimal(obj.year)
    if isinstance(obj, datetime.date):
        return [obj.toordinal(), uuid.UUID(int=obj.day)]
    if isinstance(obj, decimal.Decimal):
        return {"d": str(obj), "t": datetime.time(1)}
    return str(obj)


def _formatted(obj):
    if isinstance(obj, decimal.Decimal):
        return str(obj)
    if isinstance(obj, datetime.date):
        return obj.strftime("%d/%m/%Y")
    if isinstance(obj, uuid.UUID):
        return obj.hex
    return json.JSONEncoder().default(obj)


DRF_TYPED = {
    "price": decimal.Decimal("1.10"),
    "when": [datetime.datetime(2024, 1, 2, 3, 4, tzinfo=datetime.timezone.utc), datetime.date(2024, 1, 2)],
    "id": uuid.UUID(int=9),
    "nested": ({"d": decimal.Decimal("NaN")}, datetime.datetime(2020, 5, 6)),
}


@pytest.mark.parametrize("answer", [_formatted, _chained, json.JSONEncoder().default, lambda obj: obj.__class__.__name__],
                         ids=["formatted", "chained", "json", "type name"])
def test_without_drf_types_every_unknown_value_goes_to_default(answer):
    # The same calls of `default`, with the same objects in the same order, and the same text or error.
    ours, theirs = Recorder(answer), Recorder(answer)
    expected = _outcome(lambda: json_dumps(DRF_TYPED, theirs))
    assert _outcome(lambda: to_json(DRF_TYPED, default=ours, drf_types=False)) == expected
    assert [(type(obj), repr(obj)) for obj in ours.seen] == [(type(obj), repr(obj)) for obj in theirs.seen]


def test_drf_types_written_natively_by_default():
    seen = Recorder(str)
    assert to_json(DRF_TYPED["when"], default=seen) == b'["2024-01-02T03:04:00Z","2024-01-02"]' == to_json(
        DRF_TYPED["when"], default=seen, drf_types=True)
    assert seen.seen == []


def test_default_that_encodes_again_keeps_both_outputs_whole():
    # Both outputs outgrow the writer's first 4096 bytes while the outer call is in the middle of its own.
    inner = {"k" * 50: list(range(3000))}
    outer = ["x" * 5000, Marker(), "y" * 5000, Marker()]

    def default(obj):
        return to_json(inner).decode()

    expected = drf_dumps(["x" * 5000, drf_dumps(inner).decode(), "y" * 5000, drf_dumps(inner).decode()])
    for _ in range(3):
        assert to_json(outer, default=default) == expected


@pytest.mark.parametrize("size", [4093, 4094, 4095, 4096, 16383, 16384, 16385, 65536, 65537, 3 * 2**20 + 1])
def test_outputs_around_the_writer_sizes(size):
    # A one-string document of exactly `size` bytes (two quotes and the text): the output is handed over
    # in the writer's own storage once it outgrows the first 4096 bytes, trimmed to its length.
    text = "a" * (size - 4) + "\u00e9"
    out = to_json(text, ensure_ascii=False)
    assert type(out) is bytes and len(out) == size and out == drf_dumps(text, ensure_ascii=False)
    assert to_json([text, 1, text], ensure_ascii=False) == drf_dumps([text, 1, text], ensure_ascii=False)


def test_no_leaks():
    tree = {"a": [1, 2.5, "é\u2028", None, True, 2**80], "d": datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc),
            "u": uuid.UUID(int=7), "m": decimal.Decimal("1.5"), "o": _reordered(), "t": datetime.time(1)}
    check_no_leak(lambda: to_json(tree, default=DRF_DEFAULT, ensure_ascii=False), tree)
    bad = {"a": [1, Marker()]}
    check_no_leak(lambda: to_json(bad), bad)
    deep = _nested_lists(600)
    check_no_leak(lambda: to_json(deep), deep)
    surrogate = ["x", "\ud800"]
    check_no_leak(lambda: to_json(surrogate), surrogate)
    # Outputs longer than the writer's own 4096 bytes, finished and abandoned.
    long_ok = ["x" * 6000, list(range(2000))]
    check_no_leak(lambda: to_json(long_ok), long_ok)
    long_bad = ["x" * 6000, Marker()]
    check_no_leak(lambda: to_json(long_bad), long_bad)
    typed = [DRF_TYPED, DRF_TYPED]
    check_no_leak(lambda: to_json(typed, default=_chained, drf_types=False), typed)
    check_no_leak(lambda: to_json(typed, default=json.JSONEncoder().default, drf_types=False), typed)
    subclassed = [collections.OrderedDict(a=[1, "x"], b=BackwardsList([2.5, None])), Items([("a", 1, 2)])]
    check_no_leak(lambda: to_json(subclassed), subclassed)


@pytest.mark.parametrize("case", ["dict remove current", "dict resized", "list clear", "nested", "dict subclass nested"])
def test_no_leaks_when_default_changes_containers(case):
    build, mutate = MUTATIONS[case]

    def run():
        data = build()
        to_json(data, default=lambda obj: (mutate(data), "x")[1])

    check_no_leak(run)


# --- member names written again from the per-call cache (set up once a call has written 64 names) ----

def _names_around_the_cached_size():
    # Written forms ('"' name '":' or '": ') of 30 to 35 bytes straddle the longest one cached, with
    # escapes and multi-byte characters that change the written length, not the name's.
    names = []
    for length in range(24, 34):
        for special in ["", "\"", "\n", "\x01", "\u00e9", "\u2028", "\U0001f600"]:
            names.append("k" * (length - len(special)) + special)
    return names


class KeyStr(str):
    """A str subclass whose own conversions differ from its content, which json.dumps writes."""

    def __str__(self):
        return "other"

    def __repr__(self):
        return "other"


@pytest.mark.parametrize("ensure_ascii", [True, False])
@pytest.mark.parametrize("compact", [True, False])
@pytest.mark.parametrize(
    "rows",
    [
        pytest.param(lambda: [dict.fromkeys(_names_around_the_cached_size(), i) for i in range(3)], id="lengths"),
        # More distinct names than the cache has slots or keeps, so entries collide and are replaced.
        pytest.param(lambda: [{f"n{i}_{j}": j for j in range(40)} for i in range(150)] * 2, id="many names"),
        pytest.param(lambda: [{"id": i, KeyStr("id"): i, "name": str(i), KeyStr("x"): [{"id": 1}]} for i in range(40)],
                     id="str subclass keys"),
        pytest.param(lambda: [{"".join(["a", "b"]): i, "ab": i} for i in range(60)], id="equal names, two objects"),
    ],
)
def test_repeated_member_names(rows, ensure_ascii, compact):
    obj = rows()
    assert native(obj, ensure_ascii, compact) == drf_dumps(obj, ensure_ascii, compact)


def test_names_of_objects_freed_during_the_call():
    # `default` answers each value with a dict whose fresh key object is freed once it is written, so
    # later keys may be allocated at the same address with other text: none is written from the cache.
    counter = iter(range(10**6))

    def default(obj):
        return {"".join(["key", str(next(counter))]): 1}

    data = [Marker() for _ in range(3000)]
    expected = json_dumps(data, default)
    counter = iter(range(10**6))
    assert to_json(data, default=default) == expected


def test_names_changed_between_calls():
    rows = [{"id": i, "name": "x"} for i in range(50)]
    first = to_json(rows)
    assert first == drf_dumps(rows)
    for row in rows:
        row["".join(["na", "me2"])] = row.pop("name")
        del row["id"]
        row["id"] = 1
    assert to_json(rows) == drf_dumps(rows) != first


def test_cached_names_are_released():
    names = ["".join(["field", str(i)]) for i in range(600)]
    rows = [dict.fromkeys(names, 0) for _ in range(3)]
    before = [sys.getrefcount(name) for name in names]
    to_json(rows)
    with pytest.raises(TypeError):
        to_json(rows + [Marker()])
    assert [sys.getrefcount(name) for name in names] == before
    check_no_leak(lambda: to_json(rows), rows)
