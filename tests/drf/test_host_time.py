"""TimeField and DurationField input with brisal_core installed equals DRF's own: validated values (value
and type), error details, codes and messages (custom ones and in the active language), with the
fields' input formats and bounds, and with TIME_INPUT_FORMATS changed while serializers live."""

import datetime
import decimal

import pytest
from django.test import override_settings
from django.utils import translation
from rest_framework import serializers

from brisal_core import explain
from tests.apps.hostapp.harness import accelerated, differential, original, snapshot, validate

T = datetime.time
D = datetime.timedelta


class Times(serializers.Serializer):
    at = serializers.TimeField(required=False)
    at_null = serializers.TimeField(allow_null=True, required=False)
    at_iso_first = serializers.TimeField(input_formats=["iso-8601", "%H.%M"], required=False)
    at_formats = serializers.TimeField(input_formats=["%H.%M", "iso-8601"], required=False)
    at_custom = serializers.TimeField(required=False, error_messages={"invalid": "Bad time ({format})"})
    span = serializers.DurationField(required=False)
    span_null = serializers.DurationField(allow_null=True, required=False)
    span_bounded = serializers.DurationField(max_value=D(days=1), min_value=D(0), required=False)
    span_custom = serializers.DurationField(required=False, error_messages={"invalid": "Bad span: {format}"})


TIME_VALUES = [
    # the native spellings
    "12:30", "12:30:45", "1:2", "1:2:3", "12:30:45.1", "12:30:45.12", "12:30:45.123", "12:30:45.1234",
    "12:30:45.123456", "12:30:45,5", "00:00", "09:05:07.000001", "23:59:59.999999",
    # read by DRF's code: spellings whose reading may depend on the interpreter, out of range
    "24:00", "24:00:00", "25:00", "12:60", "12:30:60", "99:99:99", "1230", "T12:30", "12:30Z", "12:30+01:00",
    "12:30:45.1234567", "12:30\n", "12", "12:30:45.", "123:00", "\u0661\u0662:30", "12aZ", "12.30",
    # refused
    "", " ", "noon", "12h30", "12:30 pm", "12-30",
    # other types
    1230, 12.5, True, [], {}, ["12:30"], None, T(1, 2, 3), T(1, 2, tzinfo=datetime.timezone.utc),
    datetime.datetime(2024, 1, 1, 9, 5), datetime.date(2024, 1, 1), b"12:30", D(hours=1),
]

DURATION_VALUES = [
    # the native spellings
    "5", "-5", "0005", "5.5", "5,5", "0.000001", "5.1234567", "1:2", "1:2:3", "01:02:03.5", "-01:02:03.5",
    "100:00", "1:75:99", "1 00:00:00", "-1 00:00:00", "-0 00:00:01", "1 -00:00:01", "-1 -01:00:00",
    "1 day, 10:00:00", "2 days, 10:00:00", "-1 day, 23:59:59.999999", "999999999 23:59:59.999999",
    "-999999999 00:00:00", "23999999999:59:59",
    # read by DRF's code: the other patterns, overflow, trailing newline, other digits
    "3 days 04:05:06", "1 day 10:00:00", "P1DT2H", "-PT5M", "P2W", "P", "", "\n", "5\n", "-999999999 -00:00:01",
    "1000000000 00:00:00", "24000000000:00:00", "9" * 16, "1:2:3:4", "5.1234567890123", "\u0665",
    # refused
    " ", "abc", "five", "1e5", "1 x", "5 minutes",
    # other types
    5, -5, 0, 2**70, 1.5, -0.0, 1e-05, 1e20, float("inf"), float("nan"), True, [], {"a": 1}, [1, "a"], None,
    D(hours=1), D.max, D.min, T(1, 2), decimal.Decimal("1.5"),
]

BOUNDED_VALUES = ["12:00:00", "1 00:00:00", "1 00:00:00.000001", "-1", "-0", "0", 86400, 86401, D(days=2),
                  D(seconds=-1), D(hours=3), "abc", "P2D"]

CASES = (
    [(name, value) for name in ("at", "at_null", "at_iso_first", "at_formats", "at_custom") for value in TIME_VALUES]
    + [(name, value) for name in ("span", "span_null", "span_custom") for value in DURATION_VALUES]
    + [("span_bounded", value) for value in BOUNDED_VALUES]
)


@pytest.mark.parametrize("language", ["en", "fr"])
@pytest.mark.parametrize("name, value", CASES, ids=[f"{n}-{v!r}" for n, v in CASES])
def test_input_matches_drf(name, value, language):
    with translation.override(language):
        differential(validate(lambda: Times(data={name: value})))


def test_many_fields_at_once():
    data = {"at": "12:30", "at_null": None, "at_iso_first": "7.45", "at_formats": "08:15", "at_custom": "x",
            "span": "1 02:03:04.5", "span_null": "", "span_bounded": "2 00:00:00", "span_custom": "?"}
    differential(validate(lambda: Times(data=data)))
    differential(validate(lambda: Times(data=[data] * 3, many=True)))


def test_plans_are_native():
    lines = {line.split()[0]: line for line in explain(Times()).splitlines()[1:]}
    for name in ("at", "at_null", "at_iso_first", "at_custom", "span", "span_null", "span_bounded", "span_custom"):
        assert "validators=native" in lines[name], lines[name]
    assert "val=time" in lines["at"] and "val=duration" in lines["span_bounded"]
    assert "write val=python" in lines["at_formats"]
    assert "TimeField input formats do not start with ISO 8601" in lines["at_formats"]


class Spans(serializers.Serializer):
    # Bounds that are not plain timedeltas: the validators run in Python after the native conversion.
    later = serializers.DurationField(min_value=lambda: D(hours=1), required=False)


@pytest.mark.parametrize("value", ["00:30:00", "02:00:00", "x"])
def test_validators_not_covered_run_in_python(value):
    assert "validators=python" in explain(Spans())
    differential(validate(lambda: Spans(data={"later": value})))


class Clock(serializers.Serializer):
    at = serializers.TimeField()


SETTINGS = [
    {"TIME_INPUT_FORMATS": ["%H.%M"]},
    {"TIME_INPUT_FORMATS": ["%H.%M", "iso-8601"]},
    {"TIME_INPUT_FORMATS": ["iso-8601", "%H h %M"]},
]
INPUTS = ["12:30", "12.30", "12 h 30", "noon", 5]


def _under_each_setting():
    """Validation results before, inside and after each settings change, with one serializer reused
    across the phases and fresh ones."""
    reused = Clock()
    out = []
    for change in SETTINGS:
        for phase in ("before", "inside", "after"):
            context = override_settings(REST_FRAMEWORK=change) if phase == "inside" else translation.override("fr")
            with context:
                for value in INPUTS:
                    try:
                        out.append(reused.to_internal_value({"at": value}))
                    except serializers.ValidationError as exc:
                        out.append(exc.detail)
                    fresh = Clock(data={"at": value})
                    fresh.is_valid()
                    out.append(fresh.errors)
    return snapshot(out)


@pytest.mark.parametrize("eager", [True, False])
def test_time_input_formats_setting_is_followed(eager):
    with original():
        expected = _under_each_setting()
    with accelerated(eager):
        assert _under_each_setting() == expected


class Lists(serializers.Serializer):
    times = serializers.ListField(child=serializers.TimeField(), required=False)
    spans = serializers.ListField(child=serializers.DurationField(max_value=D(hours=1)), required=False)


@pytest.mark.parametrize("data", [
    {"times": ["12:30", "1:2:3.5", T(4, 5)]},
    {"times": ["12:30", "noon"]},
    {"times": ["12:30", "24:00"]},
    {"times": ["12:30", 5, "T12:30"]},
    {"spans": ["59:59", 30, 1.5, D(minutes=5)]},
    {"spans": ["59:59", "2:00:00"]},
    {"spans": ["x", "P1D"]},
])
def test_list_items(data):
    explained = explain(Lists())
    assert "val=list[time] validators=native" in explained and "val=list[duration] validators=native" in explained
    differential(validate(lambda: Lists(data=data)))
