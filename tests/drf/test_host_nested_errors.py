"""Nested input that fails with brisal_core installed equals DRF's: the nested serializer's errors are its
field's error, and no field, validator, method or query of the nested serializer runs more often than in
DRF's own run (a list of nested serializers whose fields run Python code is validated by DRF whole)."""

import pytest
from rest_framework import serializers

from tests.apps.hostapp.harness import differential, validate
from tests.apps.hostapp.models import Author

CALLS = []


def counted(value):
    CALLS.append(value)
    if value == "bad":
        raise serializers.ValidationError("counted says no")


class Inner(serializers.Serializer):
    author = serializers.PrimaryKeyRelatedField(queryset=Author.objects.all())
    count = serializers.IntegerField()
    note = serializers.CharField(required=False, validators=[counted])

    def validate_count(self, value):
        CALLS.append(("validate_count", value))
        return value


class Pure(serializers.Serializer):
    count = serializers.IntegerField()
    day = serializers.DateField(required=False)


class Outer(serializers.Serializer):
    inner = Inner(required=False)
    deeper = serializers.DictField(child=Inner(), required=False)
    many = Inner(many=True, required=False)
    listed = serializers.ListField(child=Inner(), required=False)
    pure_many = Pure(many=True, required=False)
    pure_listed = serializers.ListField(child=Pure(), required=False)


def cases(pk):
    good = {"author": pk, "count": 1, "note": "ok"}
    bad = {"author": pk, "count": "x", "note": "bad"}
    return {
        "nested fails": {"inner": bad},
        "nested fails, unknown key": {"inner": {"author": pk + 99, "count": 2}},
        "nested passes": {"inner": good},
        "many with a failing item": {"many": [good, bad, good]},
        "list of nested with a failing item": {"listed": [good, bad]},
        "dict of nested with a failing item": {"deeper": {"a": good, "b": bad}},
        "pure many with a failing item": {"pure_many": [{"count": 1}, {"count": "y", "day": "z"}]},
        "pure list with a failing item": {"pure_listed": [{"count": "y"}, {"count": 2}]},
    }


@pytest.mark.parametrize("case", list(cases(0)))
def test_nested_errors_equal_drf_with_the_same_calls(db, case):
    pk = Author.objects.create(name="a").pk
    data = cases(pk)[case]
    runs = []

    def call():
        del CALLS[:]
        out = validate(lambda: Outer(data=data))()
        runs.append(list(CALLS))
        return out

    differential(call)
    assert all(run == runs[0] for run in runs), runs
