"""Val plans applied to single values: what each kind accepts (value and type) and what it declines.

A value is observed through a one-field serializer: an accepted value lands in the validated mapping
without any hook call; a declined one shows up as a call of the `run_field` hook.
"""

import datetime
import decimal
import os
import uuid
import zoneinfo

import pytest

from brisal_core import STATUS_ERROR, STATUS_OK, STATUS_SKIP, CompiledSerializer
from tests.support import hooks
from tests.support.leaks import check_no_leak
from tests.support.subproc import run_configured

DECLINED = "<declined>"
UTC = datetime.timezone.utc


OUTER = object()  # the field object of the one-field serializers below


def one_field(val, **extra):
    schema = {"name": "f", "field": OUTER, "source_attrs": ["f"], "val": val}
    schema.update(extra)
    return CompiledSerializer([], [schema])


def native_outcome(val, value, current_tz=None):
    """The validated value of a one-field serializer for `value`, or DECLINED when the native plan
    handed the field to `run_field` or reported a nested serializer's errors as the field's error. Fields of
    nested serializers go to the hooks in place."""
    serializer = one_field(val)
    declined = []
    inner_run_field = hooks.current.run_field

    def run_field(field, data, method):
        if field is not OUTER:
            return inner_run_field(field, data, method)
        declined.append(data)
        return (STATUS_SKIP, None)

    def finish_field(field, value, method, run_validators):
        raise AssertionError("finish_field called for a field without validators")

    with hooks.use(run_field=run_field, finish_field=finish_field):
        validated, errors = serializer.to_internal_value({"f": value}, current_tz)
    if errors is not None:  # a nested serializer's own errors (checked against DRF in the host's tests)
        assert val["type"] == "nested" and list(errors) == ["f"] and not declined
        return DECLINED
    if declined:
        assert validated == {}
        return DECLINED
    return validated["f"]


def same(actual, expected):
    """Equal in value and type (and, for decimals and floats, in their exact spelling)."""
    if expected is DECLINED or actual is DECLINED:
        return actual is expected
    if type(actual) is not type(expected):
        return False
    if isinstance(expected, (decimal.Decimal, float)):
        return repr(actual) == repr(expected)
    if isinstance(expected, list):
        return len(actual) == len(expected) and all(same(a, e) for a, e in zip(actual, expected))
    if isinstance(expected, datetime.datetime):
        return actual == expected and actual.utcoffset() == expected.utcoffset()
    return actual == expected


CHAR = {"type": "char"}
INT = {"type": "int"}
FLOAT = {"type": "float"}
BOOL = {"type": "bool"}
DEC_5_2 = {"type": "decimal", "max_digits": 5, "decimal_places": 2}
DEC_FREE = {"type": "decimal"}
DATE = {"type": "date"}
DT_UTC = {"type": "datetime", "timezone": UTC}
UUID = {"type": "uuid"}
CHOICE = {"type": "choice", "map": {"1": 1, "a": "a"}}


@pytest.mark.parametrize(
    "val, value, expected",
    [
        (CHAR, "  ab  ", "ab"),
        (CHAR, "ab", "ab"),
        (CHAR, "   ", DECLINED),
        (dict(CHAR, allow_blank=True), "   ", ""),
        (dict(CHAR, allow_blank=True), "", ""),
        (CHAR, "", DECLINED),
        (dict(CHAR, trim_whitespace=False), "  ab ", "  ab "),
        (dict(CHAR, trim_whitespace=False), "   ", "   "),
        (CHAR, "\x1f a \u3000", "a"),
        (dict(CHAR, max_length=3), "ééé", "ééé"),
        (dict(CHAR, max_length=3), " éééé ", DECLINED),
        (dict(CHAR, max_length=3), " ééé ", "ééé"),
        (dict(CHAR, min_length=2), "é", DECLINED),
        (dict(CHAR, min_length=3, max_length=2), "ab", DECLINED),
        (CHAR, "a\x00", DECLINED),
        (CHAR, "a\ud800", DECLINED),
        (CHAR, 5, DECLINED),
        (CHAR, True, DECLINED),
        (dict(CHAR, email=True), " a.b+c@x.example.org ", "a.b+c@x.example.org"),
        (dict(CHAR, email=True), "a..b@example.org", DECLINED),
        (INT, "42", 42),
        (INT, 42, 42),
        (INT, 42.0, 42),
        (INT, "42.00", 42),
        (INT, "-0", 0),
        (INT, "+7", 7),
        (INT, "4.5", DECLINED),
        (INT, 4.5, DECLINED),
        (INT, True, DECLINED),
        (INT, "1e3", DECLINED),
        (INT, " 42", DECLINED),
        (INT, 1e15, DECLINED),
        (INT, 999999999999999.0, 999999999999999),
        (INT, float("inf"), DECLINED),
        (INT, 2**63, DECLINED),
        (INT, -(2**63), -(2**63)),
        (dict(INT, max_value=10), 11, DECLINED),
        (dict(INT, max_value=10), 10, 10),
        (dict(INT, min_value=-1), "-2", DECLINED),
        (FLOAT, 3, 3.0),
        (FLOAT, 2.5, 2.5),
        (FLOAT, -0.0, -0.0),
        (FLOAT, float("nan"), DECLINED),
        (FLOAT, float("-inf"), DECLINED),
        (FLOAT, "3.5", DECLINED),
        (FLOAT, 2**63, DECLINED),
        (FLOAT, True, DECLINED),
        (dict(FLOAT, max_value=1.5), 1.5, 1.5),
        (dict(FLOAT, max_value=1.5), 2, DECLINED),
        (BOOL, "Yes", True),
        (BOOL, "off", False),
        (BOOL, "yEs", DECLINED),
        (BOOL, True, True),
        (BOOL, 1, True),
        (BOOL, 0, False),
        (BOOL, 2, DECLINED),
        (BOOL, 1.0, DECLINED),
        (BOOL, "", DECLINED),
        (BOOL, "null", DECLINED),
        (dict(BOOL, allow_null=True), "", None),
        (dict(BOOL, allow_null=True), "NULL", None),
        (dict(BOOL, allow_null=True), "\ud800", DECLINED),
        (BOOL, " true", DECLINED),
        (DEC_5_2, "123.4", decimal.Decimal("123.40")),
        (DEC_5_2, "1234.5", DECLINED),
        (DEC_5_2, "0.001", DECLINED),
        (DEC_5_2, " -0.5 ", decimal.Decimal("-0.50")),
        (DEC_5_2, "-0", decimal.Decimal("-0.00")),
        (DEC_5_2, ".", DECLINED),
        (DEC_5_2, "+", DECLINED),
        (DEC_5_2, "", DECLINED),
        (DEC_5_2, "1e2", DECLINED),
        (DEC_5_2, "NaN", DECLINED),
        (DEC_5_2, "1_0", DECLINED),
        (DEC_5_2, "\v1", DECLINED),
        (DEC_5_2, 7, decimal.Decimal("7.00")),
        (DEC_5_2, 7.0, DECLINED),
        (DEC_5_2, ".5", decimal.Decimal("0.50")),
        (DEC_FREE, "007.10", decimal.Decimal("7.10")),
        (DEC_FREE, "5.", decimal.Decimal("5")),
        (DEC_FREE, ".5", decimal.Decimal("0.5")),
        (DEC_FREE, "-.5", decimal.Decimal("-0.5")),
        (DEC_FREE, "1" * 1001, DECLINED),
        (DEC_FREE, -(2**63), decimal.Decimal(-(2**63))),
        (DEC_FREE, 2**63, DECLINED),
        ({"type": "decimal", "decimal_places": 2}, "5", decimal.Decimal("5.00")),
        ({"type": "decimal", "decimal_places": 0}, "5.", decimal.Decimal("5")),
        ({"type": "decimal", "decimal_places": 2}, "1" * 26, decimal.Decimal("1" * 26 + ".00")),
        # DRF quantizes in the default context (28 digits) and fails on a longer result.
        ({"type": "decimal", "decimal_places": 2}, "1" * 27, DECLINED),
        # More decimal places than digits: DRF refuses every value.
        ({"type": "decimal", "max_digits": 1, "decimal_places": 2}, "0.5", DECLINED),
        ({"type": "decimal", "max_digits": 2, "decimal_places": 2}, "0.5", decimal.Decimal("0.50")),
        ({"type": "decimal", "max_digits": 2, "decimal_places": 2}, "0", DECLINED),
        (DATE, "2024-02-29", datetime.date(2024, 2, 29)),
        (DATE, "2023-02-29", DECLINED),
        (DATE, "0000-01-01", DECLINED),
        (DATE, "2024-13-01", DECLINED),
        (DATE, datetime.date(2020, 1, 2), datetime.date(2020, 1, 2)),
        (DATE, datetime.datetime(2020, 1, 2), DECLINED),
        (DATE, "2024-1-01", DECLINED),
        (DT_UTC, "2024-01-01T12:00:00+02:00", datetime.datetime(2024, 1, 1, 10, tzinfo=UTC)),
        (DT_UTC, "2024-01-01T12:00:00.5Z", datetime.datetime(2024, 1, 1, 12, 0, 0, 500000, tzinfo=UTC)),
        (DT_UTC, "2024-01-01T12:00:00", DECLINED),
        (DT_UTC, "not a date", DECLINED),
        (DT_UTC, datetime.datetime(2024, 1, 1, tzinfo=UTC), DECLINED),
        ({"type": "datetime", "use_tz": False}, "2024-01-01T12:00:00Z", DECLINED),
        ({"type": "datetime", "use_tz": True}, "2024-01-01T12:00:00Z", DECLINED),
        (UUID, "12345678-1234-5678-1234-56789ABCDEF0", uuid.UUID("12345678-1234-5678-1234-56789abcdef0")),
        (UUID, "12345678123456781234567812345678", uuid.UUID("12345678-1234-5678-1234-567812345678")),
        (UUID, "{12345678-1234-5678-1234-567812345678}", DECLINED),
        (UUID, 1, DECLINED),
        (CHOICE, "1", 1),
        (CHOICE, 1, 1),
        (CHOICE, "a", "a"),
        (CHOICE, 1.0, DECLINED),
        (CHOICE, "b", DECLINED),
        (CHOICE, True, DECLINED),
        (CHOICE, "", DECLINED),
        (dict(CHOICE, allow_blank=True), "", ""),
        ({"type": "choice", "map": {"": "blank"}}, "", "blank"),
        ({"type": "python"}, "x", DECLINED),
    ],
)
def test_scalar_kinds(val, value, expected):
    assert same(native_outcome(val, value), expected)


@pytest.mark.parametrize(
    "val, value",
    [
        (CHAR, "ab"),
        (INT, 42),
        (BOOL, True),
        (DATE, datetime.date(2020, 1, 2)),
        (dict(CHOICE, allow_blank=True), ""),
    ],
)
def test_accepted_input_is_returned_itself(val, value):
    assert native_outcome(val, value) is value


def test_float_is_always_a_new_float():
    value = 2.5
    result = native_outcome(FLOAT, value)
    assert result == value and result is not value


def test_datetime_with_current_zone():
    plus_one = datetime.timezone(datetime.timedelta(hours=1))
    val = {"type": "datetime", "use_tz": True}
    result = native_outcome(val, "2024-01-01T12:00:00Z", plus_one)
    assert result == datetime.datetime(2024, 1, 1, 13, tzinfo=plus_one) and result.tzinfo is plus_one


def test_uuid_is_a_plain_uuid():
    result = native_outcome(UUID, "12345678-1234-5678-1234-56789ABCDEF0")
    assert type(result) is uuid.UUID and result.is_safe is uuid.SafeUUID.unknown
    assert str(result) == "12345678-1234-5678-1234-56789abcdef0"


def test_uuid_follows_changes_to_the_uuid_class():
    out = run_configured(
        """
        import uuid
        s = native.CompiledSerializer([], [{"name": "u", "field": None, "source_attrs": ["u"], "val": {"type": "uuid"}}])
        before = s.to_internal_value({"u": "f" * 32})[0]["u"]
        made = []

        def new(cls, *args, **kwargs):
            made.append(cls)
            return object.__new__(cls)

        uuid.UUID.__new__ = new
        after = s.to_internal_value({"u": "f" * 32})[0]["u"]
        print(made == [uuid.UUID], before == after == uuid.UUID(int=2**128 - 1))
        """
    )
    assert out.split() == ["True", "True"]


class _RaisingKey:
    def __hash__(self):
        return hash("x")

    def __eq__(self, other):
        raise RuntimeError("compare failed")


def test_choice_map_lookup_error_fails_the_call():
    serializer = one_field({"type": "choice", "map": {_RaisingKey(): 1}})
    with pytest.raises(RuntimeError, match="compare failed"):
        serializer.to_internal_value({"f": "x"})


def test_choice_of_huge_int_fails_with_str_error():
    serializer = one_field(CHOICE)
    with pytest.raises(ValueError):
        serializer.to_internal_value({"f": 10**5000})


LIST_INT = {"type": "list", "child": INT}


@pytest.mark.parametrize(
    "val, value, expected",
    [
        (LIST_INT, [1, "2"], [1, 2]),
        (LIST_INT, [1, None], DECLINED),
        (dict(LIST_INT, child_allow_null=True), [None, "3"], [None, 3]),
        (LIST_INT, [1, "x"], DECLINED),
        (LIST_INT, [], []),
        (dict(LIST_INT, allow_empty=False), [], DECLINED),
        (dict(LIST_INT, max_length=1), [1, 2], DECLINED),
        (dict(LIST_INT, min_length=3), [1, 2], DECLINED),
        (LIST_INT, (1, 2), DECLINED),
        (LIST_INT, "12", DECLINED),
        ({"type": "list", "child": LIST_INT}, [[1], ["2", 3.0]], [[1], [2, 3]]),
    ],
)
def test_list_kind(val, value, expected):
    assert same(native_outcome(val, value), expected)


DICT_INT = {"type": "dict", "child": INT}


@pytest.mark.parametrize(
    "val, value, expected",
    [
        (DICT_INT, {"a": 1, "b": "2"}, {"a": 1, "b": 2}),
        (DICT_INT, {"a": None}, DECLINED),
        (dict(DICT_INT, child_allow_null=True), {"a": None, "b": "3"}, {"a": None, "b": 3}),
        (DICT_INT, {"a": "x"}, DECLINED),
        (DICT_INT, {1: 1}, DECLINED),
        (DICT_INT, {}, {}),
        (dict(DICT_INT, allow_empty=False), {}, DECLINED),
        (DICT_INT, [("a", 1)], DECLINED),
        ({"type": "dict", "child": LIST_INT}, {"k": ["1", 2.0]}, {"k": [1, 2]}),
    ],
)
def test_dict_kind(val, value, expected):
    result = native_outcome(val, value)
    assert same(result, expected)
    if expected is not DECLINED:
        assert result is not value and list(result) == list(value)


def test_dict_changed_while_validated_is_declined():
    values = {"a": {"p": 1}, "b": {"p": 2}}
    inner = CompiledSerializer([], [{"name": "p", "field": "p", "source_attrs": ["p"], "val": {"type": "python"}}])
    serializer = one_field({"type": "dict", "child": {"type": "nested", "serializer": inner}})

    def run_field(field, data, method):
        if "p" not in data:  # the whole field, handed over
            return (STATUS_OK, "by the hook")
        values.pop("b", None)
        return (STATUS_OK, data["p"])

    with hooks.use(run_field=run_field):
        validated, errors = serializer.to_internal_value({"f": values})
    # declined once the dict changed size: the field then goes to the hook as a whole
    assert (validated, errors) == ({"f": "by the hook"}, None)


def test_empty_list_gives_a_new_list():
    value = []
    result = native_outcome(LIST_INT, value)
    assert result == [] and result is not value


def inner_serializer():
    return CompiledSerializer(
        [],
        [
            {"name": "a", "field": "field-a", "source_attrs": ["a"], "val": INT},
            {"name": "b", "field": "field-b", "source_attrs": ["x", "b"], "val": CHAR},
        ],
    )


def nested(many=False, **extra):
    return dict({"type": "nested", "serializer": inner_serializer(), "many": many}, **extra)


@pytest.mark.parametrize(
    "val, value, expected",
    [
        (nested(), {"a": "1", "b": " q "}, {"a": 1, "x": {"b": "q"}}),
        (nested(), [{"a": 1}], DECLINED),
        (nested(many=True), [{"a": 1, "b": "q"}, {"a": "2", "b": "r"}], [{"a": 1, "x": {"b": "q"}}, {"a": 2, "x": {"b": "r"}}]),
        (nested(many=True), [{"a": 1, "b": "q"}, 5], DECLINED),
        (nested(many=True), [], []),
        (nested(many=True, allow_empty=False), [], DECLINED),
        (nested(many=True), {"a": 1, "b": "q"}, DECLINED),
    ],
)
def test_nested_kinds(val, value, expected):
    assert native_outcome(val, value) == expected


def test_nested_errors_are_the_field_error():
    serializer = one_field(nested())
    calls = []

    def run_field(field, data, method):
        calls.append((field, data))
        if field == "field-a":
            return (STATUS_ERROR, ["bad a"])
        return (STATUS_OK, "from-python")

    with hooks.use(run_field=run_field):
        validated, errors = serializer.to_internal_value({"f": {"a": "x", "b": "q"}})
    # The nested field "a" declined and reported an error: the nested errors are the outer field's error,
    # and the outer field is not run again.
    assert calls == [("field-a", {"a": "x", "b": "q"})]
    assert (validated, errors) == ({}, {"f": {"a": ["bad a"]}})


def test_nested_many_checks_the_count_before_any_item():
    serializer = one_field(nested(many=True, max_length=1))
    calls = []

    def run_field(field, data, method):
        calls.append(field)
        return (STATUS_SKIP, None)

    with hooks.use(run_field=run_field):
        serializer.to_internal_value({"f": [{}, {}]})
    assert calls == [OUTER]


def test_list_shrinking_while_validated_is_not_read_past_its_end():
    items = [{"p": 1}, {"p": 2}, {"p": 3}]
    inner = CompiledSerializer([], [{"name": "p", "field": "p", "source_attrs": ["p"], "val": {"type": "python"}}])
    serializer = one_field({"type": "nested", "serializer": inner, "many": True})

    def run_field(field, data, method):
        items.clear()
        return (STATUS_OK, data["p"])

    with hooks.use(run_field=run_field):
        validated, errors = serializer.to_internal_value({"f": items})
    assert (validated, errors) == ({"f": [{"p": 1}]}, None)


def test_nested_hook_failure_fails_the_call():
    serializer = one_field(nested())

    def run_field(field, data, method):
        raise KeyError("from hook")

    with hooks.use(run_field=run_field), pytest.raises(KeyError, match="from hook"):
        serializer.to_internal_value({"f": {"a": "x"}})


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="sanitizer stack frames outgrow the interpreter's C recursion budget before it is reached",
)
def test_deeply_nested_serializers_raise_recursion_error():
    out = run_configured(
        """
        s = native.CompiledSerializer([], [{"name": "v", "field": None, "source_attrs": ["v"], "val": {"type": "int"}}])
        data = {"v": 1}
        for _ in range(20000):
            s = native.CompiledSerializer(
                [], [{"name": "n", "field": None, "source_attrs": ["n"], "val": {"type": "nested", "serializer": s}}]
            )
            data = {"n": data}
        try:
            s.to_internal_value(data)
        except RecursionError as exc:
            print(exc)
        """
    )
    assert out.strip() == "maximum recursion depth exceeded while validating a nested serializer"


def _accepting(val, value, tz=None):
    serializer = one_field(val)
    data = {"f": value}
    return lambda: serializer.to_internal_value(data, tz), data, value


@pytest.mark.parametrize(
    "val, value",
    [
        (CHAR, "  ab  "),
        (CHAR, "a\ud800"),
        (INT, "42"),
        (INT, 2**70),
        (FLOAT, 3),
        (BOOL, "maybe"),
        (DEC_5_2, " -0.5 "),
        (DEC_5_2, "1234.5"),
        ({"type": "decimal", "decimal_places": 2}, "5"),
        (DATE, "2024-02-29"),
        (DATE, "2023-02-29"),
        (DT_UTC, "2024-01-01T12:00:00+02:00"),
        (DT_UTC, "2024-01-01T12:00:00"),
        (DT_UTC, "garbage"),
        ({"type": "datetime", "timezone": zoneinfo.ZoneInfo("Europe/Paris")}, "2024-10-27T01:30:00Z"),
        ({"type": "datetime", "timezone": UTC}, "0001-01-01T00:00:00+01:00"),
        (UUID, "12345678-1234-5678-1234-56789ABCDEF0"),
        (CHOICE, 1),
        (CHOICE, "zz"),
        (dict(LIST_INT, child_allow_null=True), [1, "2", None]),
        (LIST_INT, [1, "x"]),
        (dict(DICT_INT, child_allow_null=True), {"a": 1, "b": "2", "c": None}),
        (DICT_INT, {"a": 1, "b": "x"}),
        (nested(), {"a": "1", "b": "q"}),
        (nested(many=True), [{"a": "1", "b": "q"}, {"a": "bad"}]),
    ],
)
def test_no_leak_on_accepted_and_declined_values(val, value):
    call, data, value = _accepting(val, value)

    def run_field(field, data, method):
        return (STATUS_SKIP, None)

    with hooks.use(run_field=run_field):
        check_no_leak(call, data, value)


@pytest.mark.parametrize(
    "val, value, error",
    [
        ({"type": "choice", "map": {_RaisingKey(): 1}}, "x", RuntimeError),
        pytest.param(CHOICE, 10**5000, ValueError, id="choice-huge-int"),
        (nested(), {"a": "x"}, KeyError),
    ],
)
def test_no_leak_on_failed_values(val, value, error):
    call, data, value = _accepting(val, value)

    def run_field(field, data, method):
        raise KeyError("from hook")

    with hooks.use(run_field=run_field):
        with pytest.raises(error):
            call()
        check_no_leak(call, data, value)
