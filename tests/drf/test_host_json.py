"""brisal_core's renderer and parser give DRF's bytes, values and ParseError texts."""

import datetime
import decimal
import io
import json
import uuid

import pytest
from django.utils.translation import gettext_lazy
from rest_framework import parsers, renderers
from rest_framework.exceptions import ParseError
from rest_framework.utils.serializer_helpers import ReturnDict, ReturnList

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
]


@pytest.mark.parametrize("strict", [True, False])
@pytest.mark.parametrize("body", BODIES, ids=range(len(BODIES)))
def test_parser(strict, body):
    expected = _parse(type("P", (parsers.JSONParser,), {"strict": strict})(), body)
    assert _parse(type("P", (JSONParser,), {"strict": strict})(), body) == expected
    with accelerated():
        assert _parse(type("P", (parsers.JSONParser,), {"strict": strict})(), body) == expected


def test_parser_other_encoding():
    body = '{"a": "\u00e9"}'.encode("latin-1")
    context = {"encoding": "latin-1"}
    assert _parse(JSONParser(), body, context) == _parse(parsers.JSONParser(), body, context)


def test_originals_are_drfs():
    with original():
        assert renderers.JSONRenderer.render.__module__ == "rest_framework.renderers"
        assert parsers.JSONParser.parse.__module__ == "rest_framework.parsers"
