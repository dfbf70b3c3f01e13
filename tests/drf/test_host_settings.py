"""DRF reads its formatting and coercion settings on every call, so a plan built under one value of a
setting serves only while that value holds: serializer instances compiled before a change (reused
instances, the child of a list, shared per-class plans) follow the new value from the next call on."""

import datetime
import decimal
from unittest import mock

import pytest
from django.test import override_settings
from rest_framework import serializers
from rest_framework.settings import api_settings

from tests.apps.hostapp.harness import accelerated, original, snapshot

CHICAGO = datetime.timezone(datetime.timedelta(hours=-6))
WHEN = datetime.datetime(2024, 3, 10, 0, 30, tzinfo=CHICAGO)


class Moment(serializers.Serializer):
    when = serializers.DateTimeField(default_timezone=CHICAGO)
    day = serializers.DateField()
    at = serializers.TimeField()
    price = serializers.DecimalField(max_digits=6, decimal_places=2)
    big = serializers.IntegerField()
    m = serializers.SerializerMethodField()

    def get_m(self, obj):
        return 1


class PlainMoment(serializers.Serializer):
    """No method field: its instances share plans compiled once for the class."""

    when = serializers.DateTimeField(default_timezone=CHICAGO)
    day = serializers.DateField()
    price = serializers.DecimalField(max_digits=6, decimal_places=2)


class MomentInput(serializers.Serializer):
    when = serializers.DateTimeField(default_timezone=CHICAGO)
    day = serializers.DateField()


ROW = {"when": WHEN, "day": datetime.date(2024, 3, 10), "at": datetime.time(9, 5),
       "price": decimal.Decimal("1.10"), "big": 2**40}
INPUT = {"when": "2024-03-10T00:30:00-06:00", "day": "2024-03-10"}
OTHER_INPUT = {"when": "2024-03-10 00:30", "day": "10.03.2024"}

CHANGES = [
    {"DATETIME_FORMAT": "%Y-%m"},
    {"DATE_FORMAT": "%d/%m/%Y", "TIME_FORMAT": "%H h %M"},
    {"COERCE_DECIMAL_TO_STRING": False},
    {"DATETIME_INPUT_FORMATS": ["%Y-%m-%d %H:%M"], "DATE_INPUT_FORMATS": ["%d.%m.%Y"]},
]


def _uses(make_and_call):
    """What `make_and_call(phase)` returns before, inside and after each settings change: the same
    serializer objects are reused across the phases."""
    results = []
    for change in CHANGES:
        state = {}
        results.append(snapshot(make_and_call(state, "before")))
        with override_settings(REST_FRAMEWORK=change):
            results.append(snapshot(make_and_call(state, "inside")))
        results.append(snapshot(make_and_call(state, "after")))
    return results


def _reused_read(state, phase):
    ser = state.setdefault("one", Moment())
    many = state.setdefault("many", Moment(many=True))
    plain = PlainMoment(ROW)
    out = [ser.to_representation(ROW), ser.to_representation(ROW), many.to_representation([ROW] * 5), plain.data]
    return out


def _reused_write(state, phase):
    ser = state.setdefault("one", MomentInput())
    out = []
    for data in (INPUT, OTHER_INPUT):
        for _ in range(2):
            try:
                out.append(ser.to_internal_value(dict(data)))
            except serializers.ValidationError as exc:
                out.append(exc.detail)
            fresh = MomentInput(data=dict(data))
            fresh.is_valid()
            out.append(fresh.errors)
    return out


@pytest.mark.parametrize("call", [_reused_read, _reused_write], ids=["read", "write"])
@pytest.mark.parametrize("eager", [True, False])
def test_compiled_plans_follow_settings_changes(db, call, eager):
    with original():
        expected = _uses(call)
    with accelerated(eager):
        assert _uses(call) == expected


def test_a_setting_patched_on_drfs_settings_object_is_followed(db):
    def run():
        ser = Moment()
        first = [ser.to_representation(ROW), ser.to_representation(ROW)]
        with mock.patch.object(api_settings, "DATETIME_FORMAT", "%Y"):
            patched = [ser.to_representation(ROW), PlainMoment(ROW).data, PlainMoment(ROW).data]
        return snapshot([first, patched, ser.to_representation(ROW)])

    with original():
        expected = run()
    with accelerated(eager=False):
        assert run() == expected
