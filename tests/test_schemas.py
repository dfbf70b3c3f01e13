"""The schema types of brisal_core._schemas against the extension and against the host's own code: every
kind they name is one the extension parses, and every schema literal the host writes names a kind and
keys that the types declare."""

import ast
import pathlib
import typing

import pytest

from brisal_core import _schemas
from brisal_core._brisal_core import CompiledSerializer

GET_KINDS = _schemas.kinds(_schemas.GetSchema)
REPR_KINDS = _schemas.kinds(_schemas.ReprSchema)
VAL_KINDS = _schemas.kinds(_schemas.ValSchema)
STEP_KINDS = _schemas.kinds(typing.Union[_schemas.ForwardStep, _schemas.ReverseOneStep, _schemas.ManyStep])


def _compile_error(read=(), write=()):
    try:
        CompiledSerializer(list(read), list(write))
    except Exception as exc:  # a missing key of a minimal schema: the kind itself was understood
        return str(exc)
    return ""


@pytest.mark.parametrize("kind", REPR_KINDS)
def test_every_repr_kind_is_parsed_by_the_extension(kind):
    assert "unknown repr type" not in _compile_error(read=[{"name": "x", "field": None, "repr": {"type": kind}}])


@pytest.mark.parametrize("kind", VAL_KINDS)
def test_every_val_kind_is_parsed_by_the_extension(kind):
    schema = {"name": "x", "field": None, "source_attrs": ["x"], "val": {"type": kind}}
    assert "unknown validator type" not in _compile_error(write=[schema])


@pytest.mark.parametrize("kind", GET_KINDS)
def test_every_get_kind_is_parsed_by_the_extension(kind):
    schema = {"name": "x", "field": None, "get": {"type": kind}, "repr": {"type": "python"}}
    assert "unknown get type" not in _compile_error(read=[schema])


@pytest.mark.parametrize("kind", STEP_KINDS)
def test_every_relation_step_kind_is_parsed_by_the_extension(kind):
    step = {"kind": kind, "cache_name": "a", "null": True, "name": "a", "required": ["pk"], "model": object}
    schema = {"name": "x", "field": None, "get": {"type": "attrs", "attrs": [step]}, "repr": {"type": "python"}}
    assert _compile_error(read=[schema]) == ""


@pytest.mark.parametrize("side, kind, message", [("read", "strr", "unknown repr type 'strr'"),
                                                 ("write", "chars", "unknown validator type 'chars'")])
def test_a_kind_the_types_do_not_name_is_refused(side, kind, message):
    if side == "read":
        error = _compile_error(read=[{"name": "x", "field": None, "repr": {"type": kind}}])
    else:
        error = _compile_error(write=[{"name": "x", "field": None, "source_attrs": ["x"], "val": {"type": kind}}])
    assert message in error


def _declared_keys(union, discriminator):
    """Per kind name: the keys that the schema types of that kind declare."""
    keys: dict[str, set[str]] = {}
    for member in typing.get_args(union):
        hints = typing.get_type_hints(member)
        for kind in typing.get_args(hints[discriminator]):
            keys.setdefault(kind, set()).update(hints)
    return keys


def _schema_literals():
    """(file, line, discriminator, kind, keys) of every dict display in the host package that names a
    kind with a constant "type" or "kind" key."""
    root = pathlib.Path(_schemas.__file__).resolve().parent  # the package being tested, wherever installed
    for path in sorted(root.glob("*.py")):
        if path.name == "_schemas.py":
            continue
        for node in ast.walk(ast.parse(path.read_text())):
            if not isinstance(node, ast.Dict):
                continue
            keys = {k.value for k in node.keys if isinstance(k, ast.Constant) and isinstance(k.value, str)}
            for key, value in zip(node.keys, node.values):
                if (isinstance(key, ast.Constant) and key.value in ("type", "kind")
                        and isinstance(value, ast.Constant) and isinstance(value.value, str)):
                    yield path.name, node.lineno, key.value, value.value, keys


def _is_kind_read(node, names=()) -> str | None:
    """"type" or "kind" when `node` reads a schema's kind (`x["type"]`, `x.get("type")`, or a name
    assigned from one of those), else None."""
    if isinstance(node, ast.Name):
        return names.get(node.id) if names else None
    if isinstance(node, ast.Subscript) and isinstance(node.slice, ast.Constant):
        key = node.slice.value
    elif (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == "get"
          and node.args and isinstance(node.args[0], ast.Constant)):
        key = node.args[0].value
    else:
        return None
    return key if key in ("type", "kind") else None


def _kind_comparisons():
    """(file, line, discriminator, kind) of every constant a schema's kind is compared with."""
    root = pathlib.Path(_schemas.__file__).resolve().parent  # the package being tested, wherever installed
    for path in sorted(root.glob("*.py")):
        for func in ast.walk(ast.parse(path.read_text())):
            if not isinstance(func, (ast.FunctionDef, ast.Lambda)):
                continue
            names = {}
            for node in ast.walk(func):
                if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
                    read = _is_kind_read(node.value)
                    if read:
                        names[node.targets[0].id] = read
            for node in ast.walk(func):
                if not isinstance(node, ast.Compare):
                    continue
                read = _is_kind_read(node.left, names)
                if not read:
                    continue
                for other in node.comparators:
                    items = other.elts if isinstance(other, (ast.Tuple, ast.Set, ast.List)) else [other]
                    for item in items:
                        if isinstance(item, ast.Constant) and isinstance(item.value, str):
                            yield path.name, item.lineno, read, item.value


def test_every_schema_the_host_writes_names_a_declared_kind_and_keys():
    by_type = {}
    for union in (_schemas.GetSchema, _schemas.ReprSchema, _schemas.ValSchema):
        for kind, keys in _declared_keys(union, "type").items():
            by_type.setdefault(kind, set()).update(keys)
    by_kind = _declared_keys(typing.Union[_schemas.ForwardStep, _schemas.ReverseOneStep, _schemas.ManyStep], "kind")
    found = list(_schema_literals())
    assert len(found) > 50
    wrong = []
    for name, line, discriminator, kind, keys in found:
        declared = (by_type if discriminator == "type" else by_kind).get(kind)
        if declared is None:
            wrong.append(f"{name}:{line}: kind {kind!r} is not declared")
        elif not keys <= declared:
            wrong.append(f"{name}:{line}: {kind!r} keys {sorted(keys - declared)} are not declared")
    assert wrong == []


def test_every_kind_the_host_compares_with_is_declared():
    declared = {"type": set(GET_KINDS) | set(REPR_KINDS) | set(VAL_KINDS), "kind": set(STEP_KINDS)}
    found = list(_kind_comparisons())
    assert len(found) > 20
    wrong = [f"{name}:{line}: {kind!r}" for name, line, read, kind in found if kind not in declared[read]]
    assert wrong == []
