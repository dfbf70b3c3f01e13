"""The host's write hooks: DRF's per-field body of `Serializer.to_internal_value`, reported as
(status, value) pairs."""

import pytest
from django.core.exceptions import ValidationError as DjangoValidationError
from rest_framework import serializers
from rest_framework.exceptions import ValidationError
from rest_framework.fields import SkipField

from brisal_core import STATUS_ERROR, STATUS_OK, STATUS_SKIP
from brisal_core._write_hooks import finish_field, run_field


def raising(exc):
    def method(value):
        raise exc

    return method


def plain(detail):
    if isinstance(detail, dict):
        return {key: plain(value) for key, value in detail.items()}
    if isinstance(detail, list):
        return [plain(value) for value in detail]
    return (str(detail), detail.code)


def bound(field, name="f", **kwargs):
    class S(serializers.Serializer):
        pass

    serializer = S(**kwargs)
    field.bind(name, serializer)
    return field


def even(value):
    if value % 2:
        raise DjangoValidationError("odd %(v)s", code="odd", params={"v": value})


@pytest.mark.parametrize(
    "field, data, method, expected",
    [
        (serializers.IntegerField(), {"f": "4"}, None, (STATUS_OK, 4)),
        (serializers.IntegerField(), {"f": "4"}, lambda v: v + 1, (STATUS_OK, 5)),
        (serializers.IntegerField(), {"f": "x"}, None, (STATUS_ERROR, [("A valid integer is required.", "invalid")])),
        (serializers.IntegerField(), {}, None, (STATUS_ERROR, [("This field is required.", "required")])),
        (serializers.IntegerField(required=False), {}, None, (STATUS_SKIP, None)),
        (serializers.IntegerField(default=7), {}, None, (STATUS_OK, 7)),
        (serializers.IntegerField(validators=[even]), {"f": 3}, None, (STATUS_ERROR, [("odd 3", "odd")])),
        (serializers.IntegerField(), {"f": 3}, raising(ValidationError("no", code="c")), (STATUS_ERROR, [("no", "c")])),
        (
            serializers.IntegerField(),
            {"f": 3},
            raising(ValidationError({"k": "v"})),
            (STATUS_ERROR, {"k": ("v", "invalid")}),
        ),
        (
            serializers.IntegerField(),
            {"f": 3},
            raising(DjangoValidationError("dj", code="dj")),
            (STATUS_ERROR, [("dj", "dj")]),
        ),
        (
            serializers.IntegerField(),
            {"f": 3},
            raising(DjangoValidationError({"k": ["inner"]})),
            (STATUS_ERROR, {"k": [("inner", "invalid")]}),
        ),
        (serializers.IntegerField(), {"f": 3}, raising(SkipField()), (STATUS_SKIP, None)),
    ],
)
def test_run_field(field, data, method, expected):
    status, value = run_field(bound(field), data, method)
    assert (status, plain(value) if status == STATUS_ERROR else value) == expected


def test_run_field_partial_skips_absent_fields():
    field = bound(serializers.IntegerField(), partial=True)
    assert run_field(field, {}, None) == (STATUS_SKIP, None)


@pytest.mark.parametrize(
    "field, value, method, run_validators, expected",
    [
        (serializers.IntegerField(validators=[even]), 3, None, True, (STATUS_ERROR, [("odd 3", "odd")])),
        (serializers.IntegerField(validators=[even]), 3, None, False, (STATUS_OK, 3)),
        (serializers.IntegerField(validators=[even]), 4, lambda v: v * 10, True, (STATUS_OK, 40)),
        (serializers.IntegerField(max_value=5), 9, None, True,
         (STATUS_ERROR, [("Ensure this value is less than or equal to 5.", "max_value")])),
        (serializers.IntegerField(), 1, raising(DjangoValidationError("dj")), False, (STATUS_ERROR, [("dj", "invalid")])),
        (serializers.IntegerField(), 1, raising(ValidationError("no")), False, (STATUS_ERROR, [("no", "invalid")])),
        (serializers.IntegerField(), 1, raising(SkipField()), False, (STATUS_SKIP, None)),
        (serializers.CharField(), None, lambda v: "was none", False, (STATUS_OK, "was none")),
    ],
)
def test_finish_field(field, value, method, run_validators, expected):
    status, result = finish_field(bound(field), value, method, run_validators)
    assert (status, plain(result) if status == STATUS_ERROR else result) == expected


@pytest.mark.parametrize("hook", ["run", "finish"])
def test_other_exceptions_propagate(hook):
    field = bound(serializers.IntegerField())
    method = raising(ZeroDivisionError("boom"))
    with pytest.raises(ZeroDivisionError):
        if hook == "run":
            run_field(field, {"f": 1}, method)
        else:
            finish_field(field, 1, method, False)
