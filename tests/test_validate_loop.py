"""The validation loop of `to_internal_value`: when each hook is called and with what, how hook results
are read, where values are stored, and how errors are gathered."""

import json

import pytest

from brisal_core import STATUS_ERROR, STATUS_OK, STATUS_SKIP, CompiledSerializer
from tests.support import hooks
from tests.support.leaks import check_no_leak
from tests.support.subproc import configure_call, run_python


class Recorder:
    """Hooks that record their calls and answer from a table (default: run_field gives
    (STATUS_OK, "py:<name>") and finish_field gives (STATUS_OK, value))."""

    def __init__(self, run_results=None, finish_results=None):
        self.calls = []
        self.run_results = run_results or {}
        self.finish_results = finish_results or {}

    def run_field(self, field, data, method):
        self.calls.append(("run", field, data, method))
        return self.run_results.get(field, (STATUS_OK, f"py:{field}"))

    def finish_field(self, field, value, method, run_validators):
        self.calls.append(("finish", field, value, method, run_validators))
        return self.finish_results.get(field, (STATUS_OK, value))

    def use(self):
        return hooks.use(run_field=self.run_field, finish_field=self.finish_field)


def validate_method(value):
    return value


def field(name, val=None, source_attrs=None, **extra):
    schema = {
        "name": name,
        "field": name,
        "source_attrs": [name] if source_attrs is None else source_attrs,
        "val": val or {"type": "char"},
    }
    schema.update(extra)
    return schema


def run(fields, data, recorder=None, current_tz=None):
    recorder = recorder or Recorder()
    serializer = CompiledSerializer([], fields)
    with recorder.use():
        result = serializer.to_internal_value(data, current_tz)
    return result, recorder.calls


def test_no_write_fields():
    assert run([], {"a": 1}) == (({}, None), [])


def test_absent_name_goes_to_run_field_with_the_whole_data():
    data = {"other": 1}
    (validated, errors), calls = run([field("a", validate_method=validate_method)], data)
    assert (validated, errors) == ({"a": "py:a"}, None)
    assert calls == [("run", "a", data, validate_method)]
    assert calls[0][2] is data


def test_native_value_with_no_validators_calls_no_hook():
    assert run([field("a"), field("b", {"type": "int"})], {"a": " x ", "b": "7"}) == (({"a": "x", "b": 7}, None), [])


@pytest.mark.parametrize(
    "schema, expected_calls, validated",
    [
        (field("a", allow_null=True), [], {"a": None}),
        (
            field("a", allow_null=True, validate_method=validate_method),
            [("finish", "a", None, validate_method, False)],
            {"a": None},
        ),
        (field("a"), [("run", "a", {"a": None}, None)], {"a": "py:a"}),
        (field("a", allow_null=True, source_attrs=[]), [("run", "a", {"a": None}, None)], {"m": 1}),
        (field("a", val={"type": "python"}, allow_null=True), [("run", "a", {"a": None}, None)], {"a": "py:a"}),
    ],
)
def test_none_rule(schema, expected_calls, validated):
    recorder = Recorder(run_results={} if schema["source_attrs"] else {"a": (STATUS_OK, {"m": 1})})
    (result, errors), calls = run([schema], {"a": None}, recorder)
    assert (result, errors, calls) == (validated, None, expected_calls)


@pytest.mark.parametrize(
    "schema, value, expected_calls",
    [
        # A blank text accepted natively skips the validators, as DRF's CharField does.
        (field("a", {"type": "char", "allow_blank": True}, python_validators=True), "  ", []),
        (
            field("a", {"type": "char", "allow_blank": True}, python_validators=True, validate_method=validate_method),
            "",
            [("finish", "a", "", validate_method, False)],
        ),
        (field("a", python_validators=True), " x ", [("finish", "a", "x", None, True)]),
        (
            field("a", python_validators=True, validate_method=validate_method),
            "x",
            [("finish", "a", "x", validate_method, True)],
        ),
        (field("a", validate_method=validate_method), "x", [("finish", "a", "x", validate_method, False)]),
        # Blank only counts for char plans: an empty choice goes through the validators.
        (
            field("a", {"type": "choice", "map": {}, "allow_blank": True}, python_validators=True),
            "",
            [("finish", "a", "", None, True)],
        ),
        (field("a", {"type": "char", "allow_blank": True, "trim_whitespace": False}, python_validators=True), "  ",
         [("finish", "a", "  ", None, True)]),
        (field("a", {"type": "python"}, python_validators=True), "x", [("run", "a", {"a": "x"}, None)]),
        (field("a", {"type": "int"}, python_validators=True), "x", [("run", "a", {"a": "x"}, None)]),
    ],
)
def test_validators_and_validate_method(schema, value, expected_calls):
    _, calls = run([schema], {"a": value})
    assert calls == expected_calls


@pytest.mark.parametrize(
    "result, expected",
    [
        ((STATUS_OK, "v"), ({"a": "v"}, None)),
        ((STATUS_SKIP, "v"), ({}, None)),
        ((7, "v"), ({}, None)),
        ((255, "v"), ({}, None)),
        ((True, "v"), ({}, None)),
        ((STATUS_ERROR, ["bad"]), ({}, {"a": ["bad"]})),
        (type("T", (tuple,), {})((STATUS_OK, "v")), ({"a": "v"}, None)),
        ((256, "v"), (OverflowError, "out of range integral type conversion attempted")),
        ((-1, "v"), (OverflowError, "out of range integral type conversion attempted")),
        ((2**70, "v"), (OverflowError, "out of range integral type conversion attempted")),
        (["0", "v"], (TypeError, "'list' object is not an instance of 'tuple'")),
        ([0, "v"], (TypeError, "'list' object is not an instance of 'tuple'")),
        (None, (TypeError, "'None' is not an instance of 'tuple'")),
        ((0, "v", "w"), (ValueError, "expected tuple of length 2, but got tuple of length 3")),
        ((0,), (ValueError, "expected tuple of length 2, but got tuple of length 1")),
        (("0", "v"), (TypeError, "'str' object cannot be interpreted as an integer")),
        ((1.0, "v"), (TypeError, "'float' object cannot be interpreted as an integer")),
    ],
)
def test_hook_results(result, expected):
    serializer = CompiledSerializer([], [field("a", {"type": "python"})])
    with hooks.use(run_field=lambda f, d, m: result):
        if isinstance(expected[0], type):
            with pytest.raises(expected[0]) as info:
                serializer.to_internal_value({"a": 1})
            assert str(info.value) == expected[1]
        else:
            assert serializer.to_internal_value({"a": 1}) == expected


def test_source_attrs_paths_share_inner_mappings():
    fields = [
        field("x", source_attrs=["a", "b"]),
        field("y", source_attrs=["a", "c"]),
        field("z", {"type": "int"}, source_attrs=["d", "e", "f"]),
    ]
    (validated, errors), _ = run(fields, {"x": "1", "y": "2", "z": 3})
    assert (validated, errors) == ({"a": {"b": "1", "c": "2"}, "d": {"e": {"f": 3}}}, None)


def test_path_through_a_non_mapping_fails_with_the_store_error():
    fields = [field("x", source_attrs=["a"]), field("y", source_attrs=["a", "c"])]
    with pytest.raises(TypeError, match="does not support item assignment"):
        run(fields, {"x": "1", "y": "2"})


def test_empty_source_attrs_merges_into_the_top_level():
    recorder = Recorder(run_results={"m": (STATUS_OK, {"p": 1, "q": 2})})
    fields = [field("a"), field("m", {"type": "python"}, source_attrs=[])]
    (validated, errors), _ = run(fields, {"a": "x"}, recorder)
    assert list(validated.items()) == [("a", "x"), ("p", 1), ("q", 2)]


def test_empty_source_attrs_with_a_non_mapping_fails_with_update_error():
    recorder = Recorder(run_results={"m": (STATUS_OK, 5)})
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        run([field("m", {"type": "python"}, source_attrs=[])], {}, recorder)


def test_fields_after_an_error_are_still_processed():
    recorder = Recorder(run_results={"a": (STATUS_ERROR, ["bad a"]), "c": (STATUS_ERROR, {"k": ["bad c"]})})
    fields = [field("a", {"type": "int"}), field("b", {"type": "int"}), field("c", {"type": "python"}), field("d")]
    (validated, errors), calls = run(fields, {"a": "x", "b": "2", "c": 1, "d": "y"}, recorder)
    assert validated == {"b": 2, "d": "y"}
    assert list(errors.items()) == [("a", ["bad a"]), ("c", {"k": ["bad c"]})]
    assert [call[1] for call in calls] == ["a", "c"]


def test_data_is_read_from_the_dicts_own_storage():
    class Tricky(dict):
        def __getitem__(self, key):
            raise AssertionError("__getitem__ called")

        def __missing__(self, key):
            raise AssertionError("__missing__ called")

    data = Tricky(a=" x ")
    (validated, errors), calls = run([field("a"), field("b")], data)
    assert validated == {"a": "x", "b": "py:b"}
    assert calls == [("run", "b", data, None)]


@pytest.mark.parametrize("data, type_name", [([], "list"), (None, "None"), ("x", "str")])
def test_data_must_be_a_dict(data, type_name):
    serializer = CompiledSerializer([], [])
    message = (
        "argument 'data': 'None' is not an instance of 'dict'"
        if data is None
        else f"argument 'data': '{type_name}' object is not an instance of 'dict'"
    )
    with pytest.raises(TypeError) as info:
        serializer.to_internal_value(data)
    assert str(info.value) == message


def test_hook_exception_ends_the_call():
    def run_field(f, d, m):
        raise LookupError("hook broke")

    serializer = CompiledSerializer([], [field("a"), field("b", {"type": "python"})])
    with hooks.use(run_field=run_field), pytest.raises(LookupError, match="hook broke"):
        serializer.to_internal_value({"a": "x", "b": 1})


def _subprocess(*parts):
    return run_python(*parts).strip()


def test_not_configured_raises_after_the_argument_checks():
    out = _subprocess(
        """
        from brisal_core import CompiledSerializer
        s = CompiledSerializer([], [])
        try:
            s.to_internal_value([])
        except TypeError as exc:
            print("T", exc)
        try:
            s.to_internal_value({})
        except RuntimeError as exc:
            print("R", exc)
        """
    )
    assert out.splitlines() == [
        "T argument 'data': 'list' object is not an instance of 'dict'",
        "R brisal_core.configure() has not been called",
    ]


def test_custom_dict_factory_makes_the_result_mappings():
    mapping = """
        from brisal_core import _brisal_core as native

        class Mapping(dict):
            made = 0
            def __init__(self):
                Mapping.made += 1

        def run_field(field, data, method):
            return (2, "bad") if field == "e" else (0, "py")
        """
    out = _subprocess(mapping, configure_call(dict_factory="Mapping", run_field="run_field"), """
        def f(name, attrs, val):
            return {"name": name, "field": name, "source_attrs": attrs, "val": {"type": val}}
        s = native.CompiledSerializer([], [f("a", ["x", "y"], "int"), f("e", ["e"], "python")])
        ok = native.CompiledSerializer([], [f("a", ["a"], "int")])
        validated, errors = ok.to_internal_value({"a": 1})
        print(type(validated).__name__, errors, Mapping.made)
        validated, errors = s.to_internal_value({"a": 1})
        print(type(validated).__name__, type(validated["x"]).__name__, type(errors).__name__, dict(errors), Mapping.made)
        """)
    assert out.splitlines() == ["Mapping None 1", "Mapping dict Mapping {'e': 'bad'} 3"]


@pytest.mark.parametrize(
    "result",
    [
        (STATUS_OK, [("k", "v")]),
        (STATUS_SKIP, ["v"]),
        (STATUS_ERROR, ["detail"]),
        (9, ["v"]),
        (256, ["v"]),
        (2**70, ["v"]),
        ("0", ["v"]),
        [0, ["v"]],
        (0, ["v"], ["w"]),
        None,
        LookupError("raised"),
    ],
    ids=repr,
)
def test_no_leak_over_hook_results(result):
    value = [("k", "v")]

    def run_field(f, d, m):
        if isinstance(result, Exception):
            raise LookupError("raised")
        return result

    def finish_field(f, v, m, run):
        return run_field(f, None, m)

    fields = [
        field("a", {"type": "python"}, source_attrs=["p", "q"]),
        field("b", {"type": "int"}, python_validators=True),
        field("c", allow_null=True, validate_method=validate_method),
        field("d", {"type": "python"}, source_attrs=[]),
    ]
    serializer = CompiledSerializer([], fields)
    data = {"a": value, "b": "1", "c": None}
    with hooks.use(run_field=run_field, finish_field=finish_field):
        check_no_leak(lambda: serializer.to_internal_value(data), data, value, serializer)


@pytest.mark.parametrize("text, native", [
    ('{"a": [1, 2.5, -0.0, 1e400, "\\u00e9", null], "a": true}', True),
    (' "text" ', True),
    ("NaN", False), ("[-Infinity]", False), ("{", False), ("", False), ('"\\ud800"', False),
    (b"[1]", False), (["not", "text"], False),
])
def test_binary_json_parses_text_as_drfs_json_loads(text, native):
    """Text that DRF's json.loads reads is parsed natively; anything else goes to the field."""
    (validated, errors), calls = run([field("a", {"type": "json", "binary": True})], {"a": text})
    if native:
        assert calls == [] and errors is None
        expected = json.loads(text)
        assert repr(validated["a"]) == repr(expected) and type(validated["a"]) is type(expected)
    else:
        assert [call[0] for call in calls] == ["run"]
