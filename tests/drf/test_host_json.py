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
