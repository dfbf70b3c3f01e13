"""Compiling field schemas into a CompiledSerializer: the plans and kind names chosen for every kind, the
schema reading rules, the exact error of every broken schema, and no leaks on either path."""

import pytest

from brisal_core import _brisal_core as native
from tests.support.leaks import check_no_leak

CS = native.CompiledSerializer
EMPTY = CS([], [])


class Model:
    pass


class StrSub(str):
    pass


class Truthless:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def read(repr_schema=None, get=None, **extra):
    schema = {"name": "f", "field": None, "repr": {"type": "int"} if repr_schema is None else repr_schema, **extra}
    if get is not None:
        schema["get"] = get
    return schema


def write(val=None, **extra):
    return {"name": "f", "field": None, "source_attrs": ["f"], "val": {"type": "int"} if val is None else val, **extra}


def read_kinds(schema):
    return CS([schema], []).describe()["read"]["f"]


def write_kind(schema):
    return CS([], [schema]).describe()["write"]["f"]


REL_FORWARD = {"kind": "forward", "cache_name": "author", "name": "author", "model": Model}
REL_REVERSE = {"kind": "reverse_one", "cache_name": "profile", "name": "profile", "model": Model}
REL_MANY = {"kind": "many", "cache_name": "tags", "required": ["id"], "name": "tags", "model": Model}


@pytest.mark.parametrize(
    ("get", "kind"),
    [
        (None, "python"),
        ({"type": "python"}, "python"),
        ({"type": "attrs", "attrs": []}, "attrs"),
        ({"type": "attrs", "attrs": ["a", REL_FORWARD, REL_REVERSE, StrSub("b")]}, "attrs"),
        ({"type": "many", "attrs": [REL_MANY]}, "many"),
        ({"type": "star", "attrs": 5}, "star"),  # keys a kind does not use are never read
        ({"type": "pk_attname", "attname": "author_id"}, "pk_attname"),
        ({"type": "pk_attname", "attname": StrSub("author_id"), "from_dict": True}, "pk_attname"),
        ({"type": "attrs", "attrs": [{**REL_FORWARD, "null": True}, {**REL_MANY, "required": []}]}, "attrs"),
    ],
)
def test_get_kinds(get, kind):
    schema = read(get=get) if get is not None else read()
    assert read_kinds(schema)[0] == kind
    if get is None:
        assert read_kinds(read(get=None))[0] == "python"


CHILD_SERIALIZER = CS([], [])


@pytest.mark.parametrize(
    ("repr_schema", "kind"),
    [
        ({"type": "passthrough", "unrelated": object()}, "passthrough"),
        *[({"type": t}, t) for t in ("str", "int", "float", "bool", "date", "time", "uuid", "pk", "pk_many", "python")],
        ({"type": "decimal"}, "decimal"),
        ({"type": "decimal", "decimal_places": 2, "max_digits": None, "coerce_to_string": False}, "decimal"),
        ({"type": "decimal", "decimal_places": 2**64 - 1, "max_digits": True}, "decimal"),
        ({"type": "decimal", "decimal_places": Index(3)}, "decimal"),
        ({"type": "datetime"}, "datetime"),
        ({"type": "datetime", "timezone": None, "use_tz": True}, "datetime"),
        ({"type": "datetime", "timezone": object(), "use_tz": Truthless()}, "datetime"),  # use_tz never read
        ({"type": "choice", "map": {"1": "one"}}, "choice"),
        ({"type": "list", "child": {"type": "int"}, "child_field": None}, "list[int]"),
        ({"type": "list", "child": {"type": "list", "child": {"type": "int"}, "child_field": None},
          "child_field": None}, "list[list[int]]"),
        ({"type": "dict", "child": {"type": "list", "child": {"type": "str"}, "child_field": 1},
          "child_field": 2}, "dict[list[str]]"),
        ({"type": "nested", "serializer": CHILD_SERIALIZER}, "nested"),
        ({"type": "nested", "serializer": CHILD_SERIALIZER, "many": True}, "nested_many"),
        ({"type": "method", "method": "anything"}, "method"),
        ({"type": "model_attr", "attname": StrSub("x")}, "model_attr"),
    ],
)
def test_repr_kinds(repr_schema, kind):
    assert read_kinds(read(repr_schema)) == ("python", kind)


@pytest.mark.parametrize(
    ("val", "kind"),
    [
        ({"type": "char"}, "char"),
        ({"type": "char", "max_length": None, "allow_blank": "no", "min_length": 0, "email": 1}, "char"),
        ({"type": "int", "max_value": 10, "min_value": Index(-5)}, "int"),
        ({"type": "int", "max_value": None}, "int"),
        ({"type": "float", "max_value": 3, "min_value": 1.5}, "float"),
        ({"type": "bool", "allow_null": True}, "bool"),
        ({"type": "decimal", "max_digits": 5, "decimal_places": 2}, "decimal"),
        ({"type": "date"}, "date"),
        ({"type": "datetime", "timezone": None, "use_tz": True}, "datetime"),
        ({"type": "uuid"}, "uuid"),
        ({"type": "choice", "map": {}, "allow_blank": True}, "choice"),
        ({"type": "list", "child": {"type": "list", "child": {"type": "int"}}}, "list[list[int]]"),
        ({"type": "list", "child": {"type": "uuid"}, "allow_empty": False, "max_length": 3}, "list[uuid]"),
        ({"type": "nested", "serializer": CHILD_SERIALIZER, "max_length": "ignored"}, "nested"),
        ({"type": "nested", "serializer": CHILD_SERIALIZER, "many": True, "min_length": 1}, "nested_many"),
        ({"type": "python"}, "python"),
    ],
)
def test_val_kinds(val, kind):
    assert write_kind(write(val)) == (kind, False)


@pytest.mark.parametrize(("flag", "expected"), [(None, False), (0, False), (1, True), ("", False), ([0], True)])
def test_python_validators_flag(flag, expected):
    schema = write()
    if flag is not None:
        schema["python_validators"] = flag
    assert write_kind(schema) == ("int", expected)


def test_describe_and_repr():
    assert EMPTY.describe() == {"read": {}, "write": {}}
    assert repr(EMPTY) == "CompiledSerializer(read_fields=0, write_fields=0)"
    s = CS(
        [read(name="b"), read({"type": "str"}, {"type": "star"}, name="a"), read({"type": "uuid"}, name="b")],
        [write(name="x"), write({"type": "char"}, name="y", python_validators=True)],
    )
    described = s.describe()
    assert list(described) == ["read", "write"]
    # duplicates compile; describe keeps the later field under a name
    assert list(described["read"].items()) == [("b", ("python", "uuid")), ("a", ("star", "str"))]
    assert described["write"] == {"x": ("int", False), "y": ("char", True)}
    assert repr(s) == "CompiledSerializer(read_fields=3, write_fields=2)"


def test_names_become_exact_interned_strs():
    import sys

    name = StrSub("field_" + "name")
    s = CS([read(name=name)], [write(name=name)])
    (read_name,) = s.describe()["read"]
    (write_name,) = s.describe()["write"]
    assert type(read_name) is str and read_name == "field_name"
    assert read_name is sys.intern("field_name") and write_name is read_name


def test_compilation_does_not_read_past_a_shrinking_list():
    fields = []

    class Shrinker:
        def __bool__(self):
            fields.clear()
            return True

    fields.extend([write(allow_null=Shrinker(), name="a"), write(name="b"), write(name="c")])
    assert CS([], fields).describe()["write"] == {"a": ("int", False)}

    grower = []

    class Grower:
        def __bool__(self):
            grower.append(write(name="late"))
            return True

    grower.append(write(allow_null=Grower(), name="a"))
    assert list(CS([], grower).describe()["write"]) == ["a"]


def missing(key):
    return (KeyError, f"schema is missing '{key}'")


def type_err(type_name, target):
    if type_name == "None":
        return (TypeError, f"'None' is not an instance of '{target}'")
    return (TypeError, f"'{type_name}' object is not an instance of '{target}'")


BROKEN_READ = [
    # field schemas
    ([5], type_err("int", "dict")),
    ([{}], missing("name")),
    ([{"name": "a"}], missing("field")),
    ([{"name": 1, "field": None}], type_err("int", "str")),
    ([{"name": None, "field": None}], type_err("None", "str")),
    ([{"name": "\ud800", "field": None}], (UnicodeEncodeError, None)),
    ([{"name": "a", "field": None}], missing("repr")),
    ([{"name": "a", "field": None, "repr": []}], type_err("list", "dict")),
    ([read(), 7], type_err("int", "dict")),
    # get schemas
    ([read(get=[])], type_err("list", "dict")),
    ([read(get={})], missing("type")),
    ([read(get={"type": 3})], type_err("int", "str")),
    ([read(get={"type": "Attrs"})], (ValueError, "unknown get type 'Attrs'")),
    ([read(get={"type": "attrs"})], missing("attrs")),
    ([read(get={"type": "many", "attrs": ()})], type_err("tuple", "list")),
    ([read(get={"type": "attrs", "attrs": [3]})], type_err("int", "str")),
    ([read(get={"type": "attrs", "attrs": ["ok", None]})], type_err("None", "str")),
    ([read(get={"type": "attrs", "attrs": ["\udc00"]})], (UnicodeEncodeError, None)),
    ([read(get={"type": "attrs", "attrs": [{}]})], missing("kind")),
    ([read(get={"type": "attrs", "attrs": [{"kind": "forward"}]})], missing("cache_name")),
    ([read(get={"type": "attrs", "attrs": [{"kind": "sideways", "cache_name": "c"}]})],
     (ValueError, "unknown relation kind 'sideways'")),
    ([read(get={"type": "attrs", "attrs": [{"kind": "many", "cache_name": "c", "name": "n", "model": Model}]})],
     missing("required")),
    ([read(get={"type": "attrs", "attrs": [{**REL_MANY, "required": ("id",)}]})], type_err("tuple", "list")),
    ([read(get={"type": "attrs", "attrs": [{**REL_MANY, "required": ["id", 1]}]})], type_err("int", "str")),
    ([read(get={"type": "attrs", "attrs": [{**REL_FORWARD, "null": Truthless()}]})], (ZeroDivisionError, "no truth")),
    ([read(get={"type": "attrs", "attrs": [{"kind": "forward", "cache_name": "c", "model": Model}]})],
     missing("name")),
    ([read(get={"type": "attrs", "attrs": [{"kind": "reverse_one", "cache_name": "c", "name": "n"}]})],
     missing("model")),
    ([read(get={"type": "attrs", "attrs": [{**REL_FORWARD, "model": Model()}]})], type_err("Model", "type")),
    ([read(get={"type": "attrs", "attrs": [{**REL_FORWARD, "cache_name": 1}]})], type_err("int", "str")),
    ([read(get={"type": "pk_attname"})], missing("attname")),
    ([read(get={"type": "pk_attname", "attname": b"x"})], type_err("bytes", "str")),
    ([read(get={"type": "pk_attname", "attname": "x", "from_dict": Truthless()})], (ZeroDivisionError, "no truth")),
    # repr schemas
    ([read({})], missing("type")),
    ([read({"type": None})], type_err("None", "str")),
    ([read({"type": "Str"})], (ValueError, "unknown repr type 'Str'")),
    ([read({"type": "string"})], (ValueError, "unknown repr type 'string'")),
    ([read({"type": "decimal", "decimal_places": -1})], (OverflowError, None)),
    ([read({"type": "decimal", "decimal_places": 2**64})], (OverflowError, None)),
    ([read({"type": "decimal", "max_digits": 2.0})], (TypeError, None)),
    ([read({"type": "decimal", "max_digits": "3"})], (TypeError, None)),
    ([read({"type": "decimal", "coerce_to_string": Truthless()})], (ZeroDivisionError, "no truth")),
    ([read({"type": "datetime", "use_tz": Truthless()})], (ZeroDivisionError, "no truth")),
    ([read({"type": "choice"})], missing("map")),
    ([read({"type": "choice", "map": [("a", 1)]})], type_err("list", "dict")),
    ([read({"type": "list", "child_field": None})], missing("child")),
    ([read({"type": "list", "child": None, "child_field": None})], type_err("None", "dict")),
    ([read({"type": "dict", "child": {"type": "int"}})], missing("child_field")),
    ([read({"type": "list", "child": {"type": "nope"}})], (ValueError, "unknown repr type 'nope'")),
    ([read({"type": "nested"})], missing("serializer")),
    ([read({"type": "nested", "serializer": object()})], type_err("object", "CompiledSerializer")),
    ([read({"type": "nested", "serializer": EMPTY, "many": Truthless()})], (ZeroDivisionError, "no truth")),
    ([read({"type": "method"})], missing("method")),
    ([read({"type": "model_attr"})], missing("attname")),
    ([read({"type": "model_attr", "attname": 1})], type_err("int", "str")),
    ([read({"type": "list", "child": {"type": "int"}, "child_field": None, "convert_none": Truthless()})],
     (ZeroDivisionError, "no truth")),
    ([read({"type": "method_of"})], missing("name")),
    ([read({"type": "method_of", "name": b"get_x"})], type_err("bytes", "str")),
    ([read({"type": "slug"})], missing("attrs")),
    ([read({"type": "slug", "attrs": "name"})], type_err("str", "list")),
    ([read({"type": "slug", "attrs": ["a", 1]})], type_err("int", "str")),
    ([read({"type": "slug", "attrs": []})], (ValueError, "a slug plan needs at least one attribute")),
    ([read({"type": "multiple_choice"})], missing("map")),
    ([read({"type": "multiple_choice", "map": {}, "as_set": Truthless()})], (ZeroDivisionError, "no truth")),
]

BROKEN_WRITE = [
    ([None], type_err("None", "dict")),
    ([{"field": None}], missing("name")),
    ([{"name": "a"}], missing("field")),
    ([{"name": "a", "field": None}], missing("source_attrs")),
    ([{"name": "a", "field": None, "source_attrs": None}], type_err("None", "list")),
    ([{"name": "a", "field": None, "source_attrs": ("a",)}], type_err("tuple", "list")),
    ([{"name": "a", "field": None, "source_attrs": ["a", 1]}], type_err("int", "str")),
    ([{"name": "a", "field": None, "source_attrs": ["\ud800"]}], (UnicodeEncodeError, None)),
    ([write(allow_null=Truthless())], (ZeroDivisionError, "no truth")),
    ([write(python_validators=Truthless())], (ZeroDivisionError, "no truth")),
    ([{"name": "a", "field": None, "source_attrs": []}], missing("val")),
    ([write(val=None) | {"val": "int"}], type_err("str", "dict")),
    ([write(), write(), write({"type": "Char"})], (ValueError, "unknown validator type 'Char'")),
    # val schemas
    ([write({})], missing("type")),
    ([write({"type": 1})], type_err("int", "str")),
    ([write({"type": "char", "max_length": -3})], (OverflowError, None)),
    ([write({"type": "char", "min_length": 1.5})], (TypeError, None)),
    ([write({"type": "char", "email": Truthless()})], (ZeroDivisionError, "no truth")),
    ([write({"type": "int", "max_value": 2.5})], (TypeError, None)),
    ([write({"type": "int", "min_value": 2**63})], (OverflowError, None)),
    ([write({"type": "float", "max_value": "1"})], (TypeError, None)),
    ([write({"type": "bool", "allow_null": Truthless()})], (ZeroDivisionError, "no truth")),
    ([write({"type": "decimal", "max_digits": -1})], (OverflowError, None)),
    ([write({"type": "datetime", "use_tz": Truthless()})], (ZeroDivisionError, "no truth")),
    ([write({"type": "choice"})], missing("map")),
    ([write({"type": "choice", "map": None})], type_err("None", "dict")),
    ([write({"type": "choice", "map": {}, "allow_blank": Truthless()})], (ZeroDivisionError, "no truth")),
    ([write({"type": "list"})], missing("child")),
    ([write({"type": "list", "child": []})], type_err("list", "dict")),
    ([write({"type": "list", "child": {"type": "bogus"}})], (ValueError, "unknown validator type 'bogus'")),
    ([write({"type": "list", "child": {"type": "int"}, "allow_empty": Truthless()})], (ZeroDivisionError, "no truth")),
    ([write({"type": "nested"})], missing("serializer")),
    ([write({"type": "nested", "serializer": {}})], type_err("dict", "CompiledSerializer")),
    ([write({"type": "nested", "serializer": EMPTY, "many": True, "max_length": "x"})], (TypeError, None)),
]


@pytest.mark.parametrize(("fields", "error"), BROKEN_READ)
def test_broken_read_schemas(fields, error):
    exc_type, message = error
    with pytest.raises(exc_type) as info:
        CS(fields, [])
    if message is not None:
        assert info.value.args == (message,)


@pytest.mark.parametrize(("fields", "error"), BROKEN_WRITE)
def test_broken_write_schemas(fields, error):
    exc_type, message = error
    with pytest.raises(exc_type) as info:
        CS([], fields)
    if message is not None:
        assert info.value.args == (message,)


def test_write_fields_list_is_checked_before_any_read_schema():
    with pytest.raises(TypeError, match="^argument 'write_fields': 'dict' object"):
        CS([{}], {})


def test_interpreter_messages_of_integer_conversion():
    with pytest.raises(OverflowError) as negative:
        CS([read({"type": "decimal", "max_digits": -1})], [])
    with pytest.raises(OverflowError) as large:
        CS([read({"type": "decimal", "max_digits": 2**64})], [])
    with pytest.raises(TypeError) as floating:
        CS([read({"type": "decimal", "max_digits": 2.0})], [])
    assert str(negative.value) == "can't convert negative int to unsigned"
    assert str(large.value) == "int too big to convert"
    assert str(floating.value) == "'float' object cannot be interpreted as an integer"


def test_deeply_nested_child_schemas_fail_cleanly():
    schema = {"type": "int"}
    for _ in range(100_000):
        schema = {"type": "list", "child": schema, "child_field": None}
    with pytest.raises(RecursionError):
        CS([read(schema)], [])
    val = {"type": "int"}
    for _ in range(100_000):
        val = {"type": "list", "child": val}
    with pytest.raises(RecursionError):
        CS([], [write(val)])


def test_lookup_errors_inside_a_schema_propagate():
    class BadKey(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            raise LookupError("bad key")

    schema = {BadKey("name"): 1}
    with pytest.raises(LookupError, match="bad key"):
        CS([schema], [])


def everything_schema():
    read_fields = [
        read(get={"type": "attrs", "attrs": ["a", REL_FORWARD, REL_REVERSE]}),
        read({"type": "list", "child": {"type": "dict", "child": {"type": "decimal"}, "child_field": object()},
              "child_field": object()}, {"type": "many", "attrs": [REL_MANY]}),
        read({"type": "datetime", "timezone": object()}, {"type": "pk_attname", "attname": "x"}),
        read({"type": "choice", "map": {"1": "x"}}),
        read({"type": "nested", "serializer": CS([], []), "many": True}),
        read({"type": "method", "method": object()}),
        read({"type": "model_attr", "attname": "attr"}),
    ]
    write_fields = [
        write({"type": "list", "child": {"type": "choice", "map": {"a": 1}}}, validate_method=object()),
        write({"type": "datetime", "timezone": object()}),
        write({"type": "nested", "serializer": CS([], []), "many": True}),
    ]
    return read_fields, write_fields


def test_compiling_leaks_nothing():
    read_fields, write_fields = everything_schema()
    check_no_leak(lambda: CS(read_fields, write_fields).describe(), *read_fields, *write_fields)


@pytest.mark.parametrize(("fields", "error"), BROKEN_READ[:: 4] + BROKEN_WRITE[:: 4])
def test_failed_compilation_leaks_nothing(fields, error):
    good_read, good_write = everything_schema()
    check_no_leak(lambda: CS(good_read + fields, []), *good_read, *fields, rounds=500)
    check_no_leak(lambda: CS([], good_write + fields), *good_write, *fields, rounds=500)


def test_releasing_a_deep_chain_of_nested_serializers():
    inner = CS([], [])
    for _ in range(300_000):
        inner = CS([read({"type": "nested", "serializer": inner})], [])
    del inner  # must not exhaust the C stack
    chain = CS([], [])
    for _ in range(1000):
        chain = CS([], [write({"type": "nested", "serializer": chain})])
    check_no_leak(lambda: CS([read({"type": "nested", "serializer": chain})], []), chain, rounds=200)
