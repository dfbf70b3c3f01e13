"""Failing input with brisal_core installed equals DRF's own: the error details of the fields' built-in
failures (made natively from each field's error_messages) have DRF's texts, codes and nesting, in the
active language, with custom messages, and the values that reach the field's validators are DRF's."""

import pytest
from django.core import validators as dj_validators
from django.utils import translation
from django.utils.translation import gettext_lazy
from rest_framework import serializers

from brisal_core import explain
from tests.apps.hostapp.harness import differential, validate


class Inner(serializers.Serializer):
    name = serializers.CharField(max_length=5)
    rank = serializers.IntegerField(required=False)


class Failing(serializers.Serializer):
    text = serializers.CharField(max_length=5, min_length=2)
    raw = serializers.CharField(trim_whitespace=False, required=False)
    email = serializers.EmailField(required=False)
    count = serializers.IntegerField(max_value=100, min_value=0, required=False)
    big = serializers.IntegerField(required=False)
    ratio = serializers.FloatField(max_value=1.5, required=False)
    flag = serializers.BooleanField(required=False)
    maybe = serializers.BooleanField(allow_null=True, required=False)
    price = serializers.DecimalField(max_digits=5, decimal_places=2, required=False)
    day = serializers.DateField(required=False)
    moment = serializers.DateTimeField(required=False)
    ident = serializers.UUIDField(required=False)
    choice = serializers.ChoiceField(choices=[1, "two", ("3", "three")], required=False)
    numbers = serializers.ListField(child=serializers.IntegerField(max_value=9), required=False)
    mapping = serializers.DictField(child=serializers.IntegerField(max_value=9), required=False, allow_empty=False)
    words = serializers.ListField(child=serializers.CharField(max_length=3), required=False, max_length=4)
    days = serializers.ListField(child=serializers.DateField(), required=False, allow_empty=False)
    picks = serializers.ListField(child=serializers.ChoiceField(choices=["a", "b"], allow_null=True),
                                  required=False)
    grid = serializers.ListField(child=serializers.ListField(child=serializers.IntegerField()), required=False)
    anything = serializers.DictField(required=False)
    nested = Inner(required=False)
    nullable = serializers.IntegerField(allow_null=True, required=False)
    custom = serializers.IntegerField(required=False, error_messages={
        "invalid": "No number: {{ }}", "null": gettext_lazy("Custom null."), "max_string_length": "Long!"})
    extra = serializers.CharField(required=False, validators=[dj_validators.RegexValidator("^a")])


BASE = {"text": "abc"}

CASES = {
    "valid": {},
    "required missing": {"text": None, "drop": "text"},
    "null": {"text": None},
    "blank": {"text": "   "},
    "blank untrimmed": {"raw": ""},
    "untrimmed spaces are text": {"raw": "  "},
    "char from list": {"text": ["a"]},
    "char from dict": {"text": {"a": 1}},
    "char from bool": {"text": True},
    "char too long": {"text": "abcdef"},
    "char too long after strip": {"text": "  abcdef  "},
    "char too short": {"text": "a"},
    "char with nul": {"text": "a\x00b"},
    "list items failing": {"numbers": ["1", "x", None, "", 3.5, True, "7"]},
    "list item beyond its bound": {"numbers": [1, 50, "x"]},
    "list of texts failing": {"words": ["ab", "", None, 5, "  "]},
    "list of texts too long": {"words": ["abcd", ""]},
    "list longer than allowed with a bad item": {"words": ["a", "b", "c", "d", None]},
    "list of dates failing": {"days": ["2024-01-01", "2024-13-01", "soon", 7]},
    "list empty not allowed": {"days": []},
    "list of choices failing": {"picks": ["a", None, "c", 1]},
    "list of lists failing": {"grid": [[1, "x"], "y", [None]]},
    "list null": {"numbers": None},
    "list not a list": {"numbers": "12"},
    "dict of ints": {"mapping": {"a": "1", "b": 2}, "anything": {"x": [1, None]}},
    "dict with a bad value": {"mapping": {"a": "1", "b": 20, "c": "x"}},
    "dict empty": {"mapping": {}},
    "dict not a dict": {"mapping": [1]},
    "dict with other keys": {"mapping": {1: 1, "1": 2}},
    "char too long with nul and surrogate": {"text": "abc\x00de\ud800f"},
    "char too long with surrogate": {"text": "\udfffabcdef"},
    "char too long, not ascii": {"text": "\u00e9\U0001f600abcdef"},
    "email bad": {"email": "not-an-email"},
    "email odd but valid": {"email": '"quoted"@example.org'},
    "int word": {"count": "many"},
    "int empty text": {"count": ""},
    "int fraction": {"count": "4.5"},
    "int float fraction": {"count": 4.5},
    "int float nan": {"count": float("nan")},
    "int bool": {"count": True},
    "int spaced": {"count": " 7 "},
    "int underscores": {"count": "1_000"},
    "int over max": {"count": 101},
    "int text over max": {"count": "101"},
    "int under min": {"count": -1},
    "int long text": {"big": "1" * 1001},
    "int huge": {"big": 2**70},
    "float word": {"ratio": "high"},
    "float inf text": {"ratio": "-Infinity"},
    "float nan": {"ratio": float("nan")},
    "float list": {"ratio": [1]},
    "float over max": {"ratio": 2},
    "float exponent text": {"ratio": "1e-3"},
    "bool word": {"flag": "maybe"},
    "bool mixed case": {"flag": "yEs"},
    "bool two": {"flag": 2},
    "bool half": {"flag": 0.5},
    "bool list": {"flag": []},
    "bool null text": {"flag": "null"},
    "bool null allowed": {"maybe": "NULL"},
    "decimal places": {"price": "12.345"},
    "decimal digits": {"price": "123456"},
    "decimal whole digits": {"price": "1234.5"},
    "decimal word": {"price": "abc"},
    "decimal comma": {"price": "1,5"},
    "decimal nan": {"price": "NaN"},
    "decimal bool": {"price": False},
    "decimal exponent": {"price": "1e2"},
    "date slashes": {"day": "31/12/2020"},
    "date out of range": {"day": "2023-02-30"},
    "date short parts": {"day": "2024-1-5"},
    "date week": {"day": "2024-W01-1"},
    "date number": {"day": 20240101},
    "datetime word": {"moment": "yesterday"},
    "datetime number": {"moment": 5},
    "datetime odd separator": {"moment": "2024-01-01x12:00:00+00:00"},
    "uuid word": {"ident": "not-a-uuid"},
    "uuid braces": {"ident": "{12345678-1234-5678-1234-567812345678}"},
    "uuid float": {"ident": 1.5},
    "choice unknown": {"choice": "four"},
    "choice int unknown": {"choice": 4},
    "choice bool": {"choice": True},
    "choice blank": {"choice": ""},
    "list item errors": {"numbers": [1, "x", 10]},
    "nested errors": {"nested": {"name": "toolong", "rank": "x"}},
    "nested missing name": {"nested": {}},
    "nullable none": {"nullable": None},
    "custom invalid": {"custom": "x"},
    "custom null": {"custom": None},
    "custom long": {"custom": "9" * 1001},
    "python validator and length": {"extra": "b"},
    "many errors at once": {"text": "", "count": "x", "price": "1.234", "day": "x", "ident": "x", "choice": "x"},
}


def _payload(case):
    changes = dict(CASES[case])
    data = dict(BASE)
    drop = changes.pop("drop", None)
    data.update(changes)
    if drop:
        del data[drop]
    return data


@pytest.mark.parametrize("language", ["en", "fr", "de"])
@pytest.mark.parametrize("case", CASES)
def test_errors_match_drf(case, language):
    data = _payload(case)
    with translation.override(language):
        differential(validate(lambda: Failing(data=data)))


def test_custom_message_of_a_class():
    class Messages(serializers.Serializer):
        count = serializers.IntegerField(error_messages={"required": gettext_lazy("Give {count}"),
                                                         "invalid": "Bad {{input}}"})
        choice = serializers.ChoiceField(choices=["a"], error_messages={"invalid_choice": "{input!r} no"})

    for data in ({}, {"count": "x", "choice": "b"}, {"count": "x", "choice": 7}):
        for language in ("en", "fr"):
            with translation.override(language):
                differential(validate(lambda: Messages(data=data)))


def test_partial_missing_fields_are_skipped():
    differential(validate(lambda: Failing(data={"count": "x"}, partial=True)))


def test_lazy_messages_follow_the_language_after_compiling():
    serializer = Failing()
    with translation.override("fr"):
        differential(lambda: _errors(serializer, {"text": None, "count": "x"}))
    with translation.override("de"):
        differential(lambda: _errors(serializer, {"text": None, "count": "x"}))


def _errors(serializer, data):
    from rest_framework.exceptions import ValidationError

    try:
        return serializer.to_internal_value(data)
    except ValidationError as exc:
        return exc.detail


def test_native_plans_cover_the_failing_fields():
    text = explain(Failing())
    for name in ("text", "count", "price", "day", "moment", "ident", "choice"):
        line = next(line for line in text.splitlines() if line.strip().startswith(name + " "))
        assert "val=python" not in line, line


def test_built_in_failures_need_no_python_field_pipeline():
    from brisal_core import _write_hooks
    from tests.apps.hostapp.harness import accelerated
    from tests.support import hooks

    calls = []

    def run_field(field, data, method):
        calls.append(field.field_name)
        return _write_hooks.run_field(field, data, method)

    data = _payload("many errors at once")
    data.update({"ratio": "high", "flag": "maybe", "big": "x", "nullable": "x", "custom": None,
                 "numbers": ["x", None, "1"], "days": ["soon"], "picks": ["c"]})
    serializer = Failing()
    with accelerated(), hooks.use(run_field=run_field):
        _errors(serializer, data)
        calls.clear()
        detail = _errors(serializer, data)
    assert set(detail) >= {"text", "count", "price", "day", "ident", "choice", "ratio", "flag", "big", "custom",
                           "numbers", "days", "picks"}
    assert sorted(detail["numbers"]) == [0, 1]
    # Only the fields absent from the data (and not required) keep DRF's default handling.
    assert sorted(calls) == sorted(name for name in Failing().fields if name not in data and name != "text")


class TextKinds(serializers.Serializer):
    slug = serializers.SlugField(max_length=8, required=False)
    uslug = serializers.SlugField(allow_unicode=True, required=False)
    url = serializers.URLField(required=False)
    pattern = serializers.RegexField(r"^[a-c]+$", required=False, trim_whitespace=False)
    ip = serializers.IPAddressField(required=False)
    ipv4 = serializers.IPAddressField(protocol="ipv4", required=False)
    data = serializers.JSONField(required=False)
    blob = serializers.JSONField(binary=True, required=False)
    strict = serializers.JSONField(required=False, allow_null=True, error_messages={"null": "no null"})


def _deep(levels):
    value = 1
    for _ in range(levels):
        value = [value]
    return value


TEXT_CASES = {
    "valid": {"slug": "a-b_1", "uslug": "ça-va", "url": "https://example.org/x", "pattern": "abc", "ip": "10.0.0.1",
              "ipv4": "1.2.3.4", "data": {"a": [1, 2.5, None, True, "x", {"b": {}}]}, "blob": '{"a": 1}'},
    "slug bad": {"slug": "a b"},
    "slug too long and bad": {"slug": "a b c d e f"},
    "slug stripped": {"slug": "  ab  "},
    "slug blank": {"slug": ""},
    "slug list": {"slug": ["x"]},
    "slug newline": {"uslug": "ab\n"},
    "url bad": {"url": "not a url"},
    "url int": {"url": 5},
    "pattern bad": {"pattern": "abd"},
    "pattern spaced": {"pattern": " abc"},
    "ip v6": {"ip": "::ffff:10.0.0.1"},
    "ip v6 bad": {"ip": "1::2::3"},
    "ip bad": {"ip": "300.1.1.1"},
    "ip list": {"ip": [1]},
    "ip int": {"ip": 5},
    "ipv4 given v6": {"ipv4": "::1"},
    "json scalar": {"data": "text"},
    "json big int": {"data": [2**80]},
    "json non-str key": {"data": {1: "a"}},
    "json object": {"data": {"x": object()}},
    "json null": {"data": None},
    "json null allowed": {"strict": None},
    "json deep": {"data": _deep(70)},
    "json binary bad": {"blob": "{"},
    "json binary values": {"blob": '[1, 2.5, -0.0, 1e400, "\\u00e9", {"a": 1, "a": [true, null]}]'},
    "json binary nan": {"blob": "[1, NaN]"},
    "json binary scalar": {"blob": ' "text" '},
    "json binary big int": {"blob": "9" * 700},
    "json binary bom": {"blob": "\ufeff[1]"},
    "json binary empty": {"blob": ""},
    "json binary trailing": {"blob": "[1] x"},
    "json binary deep": {"blob": "[" * 300 + "]" * 300},
    "json binary surrogate": {"blob": '"\ud800"'},
    "json binary bytes": {"blob": b"[1]"},
    "json binary not text": {"blob": {"a": 1}},
    "json nan": {"data": float("nan")},
    "json nested infinity": {"data": {"a": [float("inf")]}},
}


@pytest.mark.parametrize("language", ["en", "fr"])
@pytest.mark.parametrize("case", TEXT_CASES)
def test_text_kinds_match_drf(case, language):
    data = dict(TEXT_CASES[case])
    with translation.override(language):
        differential(validate(lambda: TextKinds(data=data)))


def test_text_kinds_are_native():
    text = explain(TextKinds())
    for name, kind in (("slug", "char"), ("url", "char"), ("pattern", "char"), ("ip", "char"), ("data", "json")):
        line = next(line for line in text.splitlines() if line.strip().startswith(name + " "))
        assert f"val={kind}" in line, line
    assert "val=json" in next(line for line in text.splitlines() if line.strip().startswith("blob "))


def test_no_leaks_on_the_native_error_path():
    from brisal_core._compiler import write_side
    from tests.apps.hostapp.harness import accelerated
    from tests.support.leaks import check_no_leak

    data = _payload("many errors at once")
    data.update({"ratio": "high", "flag": "maybe", "big": "1" * 1001, "custom": None, "nested": {"name": "x" * 9},
                 "moment": 5, "email": "bad", "numbers": ["x", None, "1"], "picks": ["c", "a"],
                 "words": ["", "ab"]})
    good = {"text": "abc", "count": 5, "numbers": ["1", 2], "picks": ["a", None]}
    with accelerated(), translation.override("fr"):
        compiled = write_side(Failing()).compiled
        check_no_leak(lambda: compiled.to_internal_value(data, None), compiled, data, rounds=300, warmup=50)
        check_no_leak(lambda: compiled.to_internal_value(good, None), compiled, good, rounds=300, warmup=50)
        texts = write_side(TextKinds()).compiled
        json_data = dict(TEXT_CASES["valid"], ip=[1], slug="a b")
        check_no_leak(lambda: texts.to_internal_value(json_data, None), texts, json_data, rounds=300, warmup=50)


def test_a_serializer_made_partial_after_it_was_compiled():
    """A missing required field is reported natively, which a partial update skips: plans built for a
    full update are not used once the instance (or its root) has been made partial."""
    from rest_framework import serializers as drf

    class Required(drf.Serializer):
        a = drf.IntegerField()
        b = drf.CharField()

    def run():
        ser = Required(data={"a": 1})
        out = []
        for partial in (False, False, True, True, False):
            ser.partial = partial
            try:
                out.append(ser.to_internal_value({"a": 1}))
            except drf.ValidationError as exc:
                out.append(exc.detail)
        return out

    differential(run)


def test_message_texts_follow_settings_and_other_lazy_messages():
    """The texts of lazy messages are taken per translation object: a changed language setting gives
    new translations, and a lazy message that is not a plain gettext_lazy formats itself."""
    from django.test import override_settings
    from django.utils.functional import lazy
    from django.utils.translation import pgettext_lazy

    shout = lazy(lambda text: text.upper(), str)

    class Odd(serializers.Serializer):
        a = serializers.IntegerField(error_messages={"invalid": pgettext_lazy("number", "Not a number: {input}.")})
        b = serializers.IntegerField(error_messages={"invalid": shout("loud {input}")})
        c = serializers.CharField()

    for settings in ({"LANGUAGE_CODE": "fr"}, {"LANGUAGE_CODE": "de"}, {"USE_I18N": False}, {}):
        with override_settings(**settings):
            differential(validate(lambda: Odd(data={"a": "x", "b": "y"})))


def test_message_texts_do_not_keep_translations_alive():
    import gc
    import weakref

    from django.utils.translation import trans_real

    from brisal_core import _messages

    message = serializers.CharField().error_messages["required"]
    with translation.override("de"):
        assert _messages.message_text(message) == str(message) != "This field is required."
        german = weakref.ref(trans_real.translation("de"))
    assert id(german()) in _messages._texts
    saved = dict(trans_real._translations)
    trans_real._translations.pop("de")
    saved.pop("de")
    try:
        gc.collect()
        assert german() is None
        assert all(entry[0]() is not None for entry in _messages._texts.values())
    finally:
        trans_real._translations.update(saved)


def test_message_texts_do_not_keep_messages_alive():
    """A message made at run time is known by its object while it lives, and forgotten with it; its text
    follows the active language each time."""
    import gc
    import weakref

    from django.utils.translation import gettext_lazy

    from brisal_core import _messages

    message = gettext_lazy("This field is required.")
    texts = []
    for language in ("de", "en", "de"):
        with translation.override(language):
            texts.append(_messages.message_text(message))
    assert texts[0] == texts[2] != texts[1] == "This field is required."
    assert id(message) in _messages._sources
    ref, key = weakref.ref(message), id(message)
    del message
    gc.collect()
    assert ref() is None and key not in _messages._sources


def test_validators_after_a_native_failure_see_the_field():
    """When a native check fails, the field's validators run as DRF runs them: in order, each error
    collected, a context-needing validator given the field itself, a mapping raised at once."""
    from rest_framework.exceptions import ValidationError as DRFValidationError

    seen = []

    class Needs:
        requires_context = True

        def __call__(self, value, field):
            seen.append((type(field).__name__, field.field_name, value))
            raise DRFValidationError("context " + field.field_name)

    def mapping(value):
        if value.startswith("m"):
            raise DRFValidationError({"inner": ["mapped"]})

    class Checked(serializers.Serializer):
        a = serializers.CharField(max_length=3, validators=[Needs()])
        b = serializers.CharField(max_length=3, validators=[mapping], required=False)

    for data in ({"a": "toolong"}, {"a": "toolong\x00", "b": "much too long"}, {"a": "ok", "b": "mmmm"}):
        del seen[:]
        differential(validate(lambda: Checked(data=data)))
        assert all(item[:2] == ("CharField", "a") for item in seen), seen


@pytest.mark.parametrize("value", ["plain", "abc\x00", "\ud800x", "\u00e9\udfff\x00", "\U0001f600", "a" * 50])
def test_run_validators_equals_drf(value):
    """The write hook's run of a field's validators equals DRF's Field.run_validators on any text."""
    from rest_framework.exceptions import ValidationError as DRFValidationError

    from brisal_core import _write_hooks
    from tests.apps.hostapp.harness import snapshot

    field = serializers.CharField(max_length=10, validators=[dj_validators.RegexValidator("^[a-z]")])
    results = []
    for run in (field.run_validators, lambda v: _write_hooks._run_validators(field, v)):
        try:
            run(value)
            results.append(None)
        except DRFValidationError as exc:
            results.append(snapshot(exc.detail))
    assert results[0] == results[1]


def test_raised_validation_error_equals_drf():
    """The exception to_internal_value raises: its detail equal to DRF's in every type and code, and a
    project's own ValidationError.__init__ (patched in) still runs."""
    from unittest import mock

    from rest_framework.exceptions import ValidationError as DRFValidationError

    serializer = Failing()

    def raised():
        try:
            serializer.to_internal_value({"text": None, "count": "x", "nested": {"name": "toolong"}})
        except DRFValidationError as exc:
            return [type(exc).__name__, exc.detail, exc.args[0], exc.get_codes(), exc.get_full_details()]
        raise AssertionError("no error")

    differential(raised)
    original = DRFValidationError.__init__
    calls = []

    def init(self, *args, **kwargs):
        calls.append(args)
        original(self, *args, **kwargs)

    with mock.patch.object(DRFValidationError, "__init__", init):
        differential(raised)
    assert calls
