"""brisal_core's renderer and parser give DRF's bytes, values and ParseError texts."""

import array
import datetime
import decimal
import io
import json
import sys
import uuid

import pytest
from django.utils.translation import gettext_lazy
from rest_framework import parsers, renderers
from rest_framework.exceptions import ParseError
from rest_framework.utils import encoders
from rest_framework.utils.serializer_helpers import ReturnDict, ReturnList

from brisal_core import _accel
from brisal_core.parsers import JSONParser
from brisal_core.renderers import JSONRenderer
from tests.apps.hostapp.harness import accelerated, original, snapshot

UTC = datetime.timezone.utc

DATA = {
    "plain": {"a": 1, "b": [1.5, -0.0, 1e16, None, True, False], "c": "text \u00e9 \u2028 \U0001f600 \x7f \"q\" \\"},
    "types": [datetime.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=UTC), datetime.date(2024, 1, 2),
              datetime.time(1, 2, 3), decimal.Decimal("1.10"), uuid.UUID(int=5), datetime.timedelta(hours=1),
              gettext_lazy("lazy"), b"bytes", (1, 2), {3, 4} and [3, 4]],
    "keys": {None: 1, True: 2, 7: 3, 1.5: 4, "s": 5, False: 6},
    "returned": ReturnDict({"x": ReturnList([1], serializer=None)}, serializer=None),
    "big int": [2**70, -(2**70)],
    "nan": [float("nan")],
    "surrogate": ["\ud800"],
    "bad key": {(1, 2): 3},
    "unserializable": [object],
    "deep": json.loads("[" * 600 + "]" * 600),
    "none": None,
}


def _render(renderer, data, media_type=None, context=None):
    try:
        return ("ok", renderer.render(data, media_type, context))
    except Exception as exc:
        return ("raise", type(exc).__name__, str(exc))


RENDERERS = {
    "default": lambda cls: cls(),
    "ascii": lambda cls: type("Ascii", (cls,), {"ensure_ascii": True})(),
    "loose": lambda cls: type("Loose", (cls,), {"strict": False, "compact": False})(),
}


@pytest.mark.parametrize("variant", RENDERERS)
@pytest.mark.parametrize("name", DATA)
def test_renderer_bytes(variant, name):
    expected = _render(RENDERERS[variant](renderers.JSONRenderer), DATA[name])
    actual = _render(RENDERERS[variant](JSONRenderer), DATA[name])
    assert actual == expected
    with accelerated():
        assert _render(RENDERERS[variant](renderers.JSONRenderer), DATA[name]) == expected


@pytest.mark.parametrize("media_type,context", [("application/json; indent=4", None), (None, {"indent": 2}),
                                                ("application/json; indent=0", None)])
def test_renderer_indent(media_type, context):
    assert _render(JSONRenderer(), DATA["plain"], media_type, context) == _render(
        renderers.JSONRenderer(), DATA["plain"], media_type, context)


def test_renderer_custom_encoder():
    class Encoder(json.JSONEncoder):
        def default(self, obj):
            return "custom"

    class Sorting(json.JSONEncoder):
        def encode(self, obj):
            return super().encode({"wrapped": obj})

    for encoder in (Encoder, Sorting):
        ours = type("Ours", (JSONRenderer,), {"encoder_class": encoder})()
        drf = type("Drf", (renderers.JSONRenderer,), {"encoder_class": encoder})()
        assert _render(ours, [1, object()]) == _render(drf, [1, object()])


def test_renderer_sees_a_patched_drf_encoder(monkeypatch):
    from rest_framework.utils import encoders

    monkeypatch.setattr(encoders.JSONEncoder, "default", lambda self, obj: "patched")
    assert _render(JSONRenderer(), [1, object()]) == _render(renderers.JSONRenderer(), [1, object()]) == (
        "ok", b'[1,"patched"]')


def _recording(base, answer):
    """An encoder class derived from `base` whose `default` records what it is given and returns
    `answer(encoder, obj)`; the records go to the returned list."""
    seen = []

    class Recording(base):
        def default(self, obj):
            seen.append((type(obj), repr(obj)))
            return answer(self, obj)

    return Recording, seen


def _day_first(encoder, obj):
    if isinstance(obj, decimal.Decimal):
        return str(obj)
    if isinstance(obj, datetime.date):
        return obj.strftime("%d/%m/%Y")
    return super(type(encoder), encoder).default(obj)


def _chained(encoder, obj):
    # Answers with values json does not know either, so `default` is called for them in turn.
    if isinstance(obj, datetime.datetime):
        return decimal.Decimal(obj.year)
    if isinstance(obj, datetime.date):
        return [uuid.UUID(int=obj.day), obj.toordinal()]
    if isinstance(obj, decimal.Decimal):
        return {"d": obj.as_integer_ratio()[0], "t": datetime.time(1)}
    return super(type(encoder), encoder).default(obj)


TYPED = {"price": decimal.Decimal("1.10"), "day": datetime.date(2024, 1, 2),
         "when": [datetime.datetime(2024, 1, 2, 3, 4, tzinfo=UTC), uuid.UUID(int=5)],
         "lazy": gettext_lazy("lazy"), "time": datetime.time(4, 5), "nan": decimal.Decimal("NaN")}


@pytest.mark.parametrize("base", [encoders.JSONEncoder, json.JSONEncoder], ids=["drf", "json"])
@pytest.mark.parametrize("answer", [_day_first, _chained, lambda encoder, obj: type(obj).__name__],
                         ids=["day first", "chained", "type name"])
def test_renderer_encoder_default_sees_every_unknown_value(base, answer):
    # An encoder that overrides `default` gets datetime, date, Decimal and UUID values too: the same
    # calls with the same objects in the same order, and DRF's bytes or error.
    outcomes = []
    for renderer_class in (renderers.JSONRenderer, JSONRenderer):
        encoder, seen = _recording(base, answer)
        outcomes.append((_render(type("R", (renderer_class,), {"encoder_class": encoder})(), TYPED), seen))
    assert outcomes[1] == outcomes[0]
    assert outcomes[0][1]


def test_renderer_plain_json_encoder_refuses_drf_types():
    for value in (decimal.Decimal("1.5"), datetime.date(2024, 1, 2), uuid.UUID(int=1)):
        ours = type("Ours", (JSONRenderer,), {"encoder_class": json.JSONEncoder})()
        drf = type("Drf", (renderers.JSONRenderer,), {"encoder_class": json.JSONEncoder})()
        assert _render(ours, {"v": value}) == _render(drf, {"v": value})
        assert _render(ours, {"v": value})[:2] == ("raise", "TypeError")


class Later:
    pass


# Documents whose Later value makes the encoder's `default` change the containers being rendered.
CHANGED = {
    "dict add": (lambda: {"a": Later(), "b": 2}, lambda data: data.update(c=3)),
    "dict remove": (lambda: {"a": Later(), "b": 2}, lambda data: data.pop("b")),
    "list append": (lambda: [Later(), 1], lambda data: data.append(3)),
    "return dict": (lambda: ReturnDict({"a": Later(), "b": [1, 2]}, serializer=None),
                    lambda data: (data.update(c=3), data["b"].append(9))),
    "return list": (lambda: ReturnList([{"a": Later()}, 1], serializer=None),
                    lambda data: (data.append(3), data[0].update(z=0))),
}


@pytest.mark.parametrize("case", CHANGED)
def test_renderer_encoder_default_changes_the_data(case):
    build, change = CHANGED[case]
    outcomes = []
    for renderer_class in (renderers.JSONRenderer, JSONRenderer):
        data = build()

        class Encoder(encoders.JSONEncoder):
            def default(self, obj):
                if isinstance(obj, Later):
                    change(data)
                    return "later"
                return super().default(obj)

        outcomes.append(_render(type("R", (renderer_class,), {"encoder_class": Encoder})(), data))
    assert outcomes[1] == outcomes[0]
    assert outcomes[0][0] == "ok"


def _parse(parser, body, context=None):
    try:
        return ("ok", snapshot(parser.parse(io.BytesIO(body), "application/json", context)))
    except ParseError as exc:
        return ("ParseError", str(exc.detail), exc.detail.code)
    except Exception as exc:
        return ("raise", type(exc).__name__, str(exc))


BODIES = [
    b'{"a": [1, 2.5, "x", null, true], "a": {"b": 1e400}}',
    b"",
    b"   ",
    b"[1,]",
    b"NaN",
    b"[-Infinity]",
    b"\xff",
    b"\xef\xbb\xbf{}",
    b'"\\ud800"',
    b'"\xed\xa0\x80"',
    b'"a\x01"',
    b"[" * 300 + b"]" * 300,
    b"1" * 5000,
    b'{"k": 1} x',
    "\"\u00e9\U0001f600\"".encode(),
    '{"\u00e9t\u00e9": [1, 2}'.encode(),
    b'\n  {"a": [1.], "b": 2}',
    b'["\\ud800\\u12"]',
    b'{"a": "b\tc"}',
    b"[1, 2\xe2\x82",
    b"\xef\xbb\xbf[1,]",
    b"\xef\xbb\xbf[1, \xff]",
    b"[" + b"7" * 4301 + b".]",
]


@pytest.mark.parametrize("strict", [True, False])
@pytest.mark.parametrize("body", BODIES, ids=range(len(BODIES)))
def test_parser(strict, body):
    expected = _parse(type("P", (parsers.JSONParser,), {"strict": strict})(), body)
    assert _parse(type("P", (JSONParser,), {"strict": strict})(), body) == expected
    with accelerated():
        assert _parse(type("P", (parsers.JSONParser,), {"strict": strict})(), body) == expected


@pytest.mark.parametrize("limit", [640, 5000, 0])
@pytest.mark.parametrize("body", [b"[" + b"1" * 700 + b"]", b'{"a": -' + b"2" * 4400 + b"}", b"3" * 700 + b"e]",
                                  b"4" * 700 + b".5"])
def test_parser_int_digit_limit(limit, body):
    """Integers follow the interpreter's current limit on digits, lowered or raised, as DRF's parse does."""
    old = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(limit)
    try:
        assert _parse(JSONParser(), body) == _parse(parsers.JSONParser(), body)
    finally:
        sys.set_int_max_str_digits(old)


def test_json_errors_are_read_once(monkeypatch):
    """A body whose error json reports gives DRF's ParseError from the native decoder alone; DRF's parse
    runs only where the native decoder cannot word the error as json does."""
    calls = []
    monkeypatch.setattr(_accel, "ORIGINAL_PARSE", lambda *args: calls.append(args) or _parse_drf(*args))
    for body, drf_parses in [(b'{"a": [1, 2}', False), (b"[1,]", False), (b"", False), (b'["\xc3\xa9" x]', False),
                             (b'["\\ud800"', True), (b"[NaN", True), (b"[1, \xff]", True)]:
        calls.clear()
        assert _parse(JSONParser(), body) == _parse(parsers.JSONParser(), body)
        assert bool(calls) is drf_parses, body


def _parse_drf(self, stream, media_type=None, parser_context=None):
    return parsers.JSONParser.parse(self, stream, media_type, parser_context)


class Stream:
    """A request stream whose read() gives, call by call, the values given (raising the exceptions), then
    b""; it counts the calls."""

    def __init__(self, *results):
        self.results = list(results)
        self.reads = 0

    def read(self, *args):
        self.reads += 1
        if not self.results:
            return b""
        result = self.results.pop(0)
        if isinstance(result, BaseException):
            raise result
        return result


class BytesSubclass(bytes):
    pass


class BytearraySubclass(bytearray):
    pass


def _closed():
    stream = io.BytesIO(b"[1]")
    stream.close()
    return stream


def _released():
    view = memoryview(b"[1]")
    view.release()
    return view


STREAMS = {
    "memoryview": lambda: Stream(memoryview(b'{"a": 1}')),
    "memoryview, malformed": lambda: Stream(memoryview(b'{"a": 1,}')),
    "memoryview of ints": lambda: Stream(memoryview(array.array("i", [0x5B5B5B5B]))),
    "strided memoryview": lambda: Stream(memoryview(b"[[1]]")[::2]),
    "released memoryview": lambda: Stream(_released()),
    "bytes": lambda: Stream(b'{"a": 1}'),
    "bytearray": lambda: Stream(bytearray(b"[1, 2]")),
    "bytes subclass": lambda: Stream(BytesSubclass(b"[1]")),
    "bytearray subclass": lambda: Stream(BytearraySubclass(b"[1]")),
    "str": lambda: Stream('{"a": 1}'),
    "None": lambda: Stream(None),
    "int": lambda: Stream(7),
    "empty": lambda: Stream(b""),
    "in two reads": lambda: Stream(b"[1,", b" 2]"),
    "UTF-8 split between reads": lambda: Stream(b'["\xc3', b'\xa9"]'),
    "malformed, then more": lambda: Stream(b"[1,", b"]"),
    "then None": lambda: Stream(b"[1]", None),
    "then a bytearray": lambda: Stream(b"[1]", bytearray()),
    "then ValueError": lambda: Stream(b"[1]", ValueError("second read")),
    "ValueError": lambda: Stream(ValueError("first read")),
    "OSError": lambda: Stream(OSError("gone")),
    "closed file": lambda: _closed(),
}


@pytest.mark.parametrize("name", STREAMS)
def test_parser_stream_types(name):
    """Whatever the stream's read() gives or raises, DRF's result (and the same reads of the stream)."""
    ours, drf = STREAMS[name](), STREAMS[name]()

    def run(parse, stream):
        try:
            return ("ok", snapshot(parse(JSONParser(), stream, "application/json", None)))
        except ParseError as exc:
            return ("ParseError", str(exc.detail), exc.detail.code)
        except Exception as exc:
            return ("raise", type(exc).__name__, str(exc))

    assert run(_accel.parse, ours) == run(_accel.ORIGINAL_PARSE, drf)
    assert getattr(ours, "reads", None) == getattr(drf, "reads", None)


def test_parser_other_encoding():
    body = '{"a": "\u00e9"}'.encode("latin-1")
    context = {"encoding": "latin-1"}
    assert _parse(JSONParser(), body, context) == _parse(parsers.JSONParser(), body, context)


def test_originals_are_drfs():
    with original():
        assert renderers.JSONRenderer.render.__module__ == "rest_framework.renderers"
        assert parsers.JSONParser.parse.__module__ == "rest_framework.parsers"


def _gen():
    yield 1
    yield 2


SEEN: list = []


class CountingEncoder(encoders.JSONEncoder):
    def default(self, obj):
        SEEN.append(type(obj).__name__)
        return super().default(obj)


@pytest.mark.parametrize("ensure_ascii", [True, False])
@pytest.mark.parametrize("encoder", [encoders.JSONEncoder, CountingEncoder])
def test_a_writer_that_gives_up_makes_no_call_of_default_twice(ensure_ascii, encoder):
    """The native writer meets a string it cannot write after `default` has run: DRF's renderer writes the
    data again, and `default` is not run again for what it already answered (a generator DRF's default
    consumed would come out empty)."""
    def data():
        return {"first": _gen(), "when": datetime.date(2024, 1, 2), "later": ["\ud800", _gen()]}

    def run(renderer_class):
        cls = type("R", (renderer_class,), {"ensure_ascii": ensure_ascii, "encoder_class": encoder})
        SEEN.clear()
        return _render(cls(), data()), list(SEEN)

    with original():
        expected = run(renderers.JSONRenderer)
    with accelerated():
        assert run(JSONRenderer) == expected
