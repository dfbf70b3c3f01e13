"""The module's Python surface: attributes and their order, signatures, docstrings, the class's
properties and the argument errors shared by every entry point."""

import inspect
import weakref

import pytest

from brisal_core import _brisal_core as native
from tests.support.subproc import run_python

CS = native.CompiledSerializer


def test_attributes_in_order():
    assert native.__all__ == [
        "__version__", "STATUS_OK", "STATUS_SKIP", "STATUS_ERROR", "CompiledSerializer", "JsonFallback", "LinkPlan",
        "ModelLoader", "ModelInit", "ConvertedRows", "ClassGuard", "ReverseCore", "Dispatch", "configure", "is_configured", "to_json", "from_json", "build_instance", "column_rows",
        "fill_prefetched",
    ]
    assert native.__version__ == _project_version()
    assert (native.STATUS_OK, native.STATUS_SKIP, native.STATUS_ERROR) == (0, 1, 2)
    assert all(type(v) is int for v in (native.STATUS_OK, native.STATUS_SKIP, native.STATUS_ERROR))
    assert native.__doc__ == ""
    assert native.__name__ == "brisal_core._brisal_core"


def test_import_leaves_unconfigured_and_needs_no_django():
    code = (
        "import sys, brisal_core\n"
        "from brisal_core import _brisal_core as m\n"
        "assert m.is_configured() is False\n"
        "assert 'django' not in sys.modules and 'rest_framework' not in sys.modules\n"
    )
    run_python(code)


@pytest.mark.parametrize(
    ("obj", "signature", "doc"),
    [
        (native.configure,
         "(*, empty, skip_field, object_does_not_exist, pk_only_object, manager_class, dict_factory, "
         "resolve_callable, run_field, finish_field, message_text=None)", None),
        (native.is_configured, "()", None),
        (native.to_json, "(obj, *, ensure_ascii=True, compact=True, allow_nan=False, default=None)",
         "`json.dumps(obj, cls=rest_framework.utils.encoders.JSONEncoder, ...)` followed by DRF's\n"
         "`\u2028` / `\u2029` escaping, encoded as UTF-8. `default` is called for objects the encoder\n"
         "does not know natively (like `JSONEncoder.default`)."),
        (native.from_json, "(data, *, allow_nan=False)",
         "`json.loads(data)` (of the UTF-8 text of bytes). Invalid input raises `ValueError`: the `json`\n"
         "module's own `JSONDecodeError` where `json` reports the same error, else the decoder's own\n"
         "message (callers that need the `json` module's message then re-parse with it)."),
        (CS, "(read_fields, write_fields)",
         "A DRF serializer instance compiled to native code.\n\nIt holds the live field objects of one "
         "serializer instance (fields know their `parent`,\n`context` and `root`), so it must be built per "
         "serializer instance, not per class."),
        (CS.to_representation, "(self, /, instance, current_tz=None, *, serializer=None)",
         "`Serializer.to_representation(instance)`; `serializer` is the serializer instance served, whose\n"
         "methods the \"method_of\" plans call."),
        (CS.to_representation_many, "(self, /, iterable, current_tz=None, *, serializer=None)",
         "`[Serializer.to_representation(item) for item in iterable]`; `serializer` as for `to_representation`."),
        (CS.to_internal_value, "(self, /, data, current_tz=None)",
         "The field loop of `Serializer.to_internal_value(data)` for a plain `dict`.\n"
         "Returns `(validated, errors)`; `errors` is `None` when everything validated."),
        (CS.describe, "(self, /)",
         "Which strategy each field got: `{'read': {name: (get, repr)}, 'write': {name: (val, "
         "python_validators)}}`."),
    ],
)
def test_signatures_and_docstrings(obj, signature, doc):
    assert str(inspect.signature(obj)) == signature
    assert obj.__doc__ == doc


def test_functions_are_bound_to_the_module():
    for name in ("configure", "is_configured", "to_json", "from_json", "build_instance"):
        function = getattr(native, name)
        assert function.__module__ == "brisal_core._brisal_core"
        assert function.__self__ is native


def test_class_properties():
    assert CS.__module__ == "brisal_core._brisal_core"
    assert CS.__qualname__ == "CompiledSerializer"
    assert CS.__bases__ == (object,)
    assert CS.__text_signature__ == "(read_fields, write_fields)"
    with pytest.raises(TypeError):
        type("Sub", (CS,), {})
    instance = CS([], [])
    assert not hasattr(instance, "__dict__")
    with pytest.raises(AttributeError):
        instance.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(instance)
    assert not CS.__flags__ & (1 << 14)  # no cyclic garbage collection


def test_json_fallback_type():
    assert issubclass(native.JsonFallback, Exception)
    assert native.JsonFallback.__bases__ == (Exception,)
    assert native.JsonFallback.__module__ == "_brisal_core"
    assert native.JsonFallback.__qualname__ == "JsonFallback"
    assert native.JsonFallback.__doc__ == (
        "The native encoder cannot reproduce json.dumps() for this input; use the Python encoder."
    )


def test_second_module_object_shares_the_process_wide_objects():
    import importlib.util

    spec = importlib.util.find_spec("brisal_core._brisal_core")
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    assert other is not native
    assert other.CompiledSerializer is CS
    assert other.JsonFallback is native.JsonFallback
    assert other.is_configured() == native.is_configured()


SUBINTERPRETERS = '''
import sys
import textwrap

# The interpreter's own subinterpreter API: _interpreters, whose create() takes a configuration's name and
# whose exec() returns the failure, or before it _xxsubinterpreters, whose create() takes an isolated
# flag and whose run_string() raises the failure. Isolated subinterpreters (a GIL of their own, and only
# extensions that declare support for them) came with 3.12; before, every subinterpreter is a legacy one.
try:
    _interpreters = __import__("_interpreters")
except ImportError:
    _interpreters = __import__("_xxsubinterpreters")
HAS_ISOLATED = sys.version_info >= (3, 12)

IMPORT = "from brisal_core import _brisal_core as m"

# What the owning interpreter does: configure, use, and import again after leaving sys.modules.
OWNER = textwrap.dedent("""
    import sys
    from brisal_core import _brisal_core as m
    m.configure(empty=None, skip_field=KeyError, object_does_not_exist=KeyError, pk_only_object=int,
                manager_class=int, dict_factory=dict, resolve_callable=print, run_field=print, finish_field=print)
    assert m.is_configured() and m.to_json([1]) == b"[1]"
    del sys.modules["brisal_core._brisal_core"], sys.modules["brisal_core"]
    from brisal_core import _brisal_core as again
    assert again is not m and again.is_configured() and again.CompiledSerializer is m.CompiledSerializer
""")

# What any other interpreter gets: the ImportError, with a message about the owner and the way out.
REFUSED = textwrap.dedent("""
    import sys
    try:
        from brisal_core import _brisal_core
    except ImportError as exc:
        message = str(exc)
    else:
        raise AssertionError("imported")
    assert "brisal_core._brisal_core" not in sys.modules
    assert message.startswith("brisal_core._brisal_core is in use by interpreter %d of this process and "
                              "cannot be imported in interpreter "), message
    assert "WSGIApplicationGroup %%{GLOBAL}" in message, message
""")

def run(kind, code):
    """Runs code in a new subinterpreter of the given kind ("legacy" or "isolated"); returns the error it
    ended with, or None."""
    assert kind == "legacy" or HAS_ISOLATED
    if hasattr(_interpreters, "exec"):
        interpreter = _interpreters.create(kind)
    else:
        interpreter = _interpreters.create(isolated=kind == "isolated")
    try:
        if hasattr(_interpreters, "exec"):
            failed = _interpreters.exec(interpreter, code)
            return None if failed is None else failed.formatted
        try:
            _interpreters.run_string(interpreter, code)
        except _interpreters.RunFailedError as exc:
            return str(exc)
        return None
    finally:
        _interpreters.destroy(interpreter)
'''


@pytest.mark.parametrize("owner", ["main", "subinterpreter"])
def test_one_interpreter_of_a_process_uses_the_module(owner):
    # The configuration and the types are process-wide: the first interpreter to import the module owns
    # it (and may import it again); any other interpreter of the process gets a clear ImportError.
    assert run_python(SUBINTERPRETERS, f"""
        if {owner!r} == "main":
            exec(OWNER)
            owner_id = 0
        else:
            assert run("legacy", OWNER) is None
            owner_id = 1
            exec(REFUSED % owner_id)
        for _ in range(2):
            failure = run("legacy", REFUSED % owner_id)
            assert failure is None, failure
        if HAS_ISOLATED:
            assert "does not support loading in subinterpreters" in run("isolated", IMPORT)
        print("ok")
        """) == "ok\n"


CONFIGURE_KW = dict.fromkeys(
    ["empty", "skip_field", "object_does_not_exist", "pk_only_object", "manager_class", "dict_factory",
     "resolve_callable", "run_field", "finish_field"],
    None,
)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: CS(), "CompiledSerializer.__new__() missing 2 required positional arguments: "
                       "'read_fields' and 'write_fields'"),
        (lambda: CS([]), "CompiledSerializer.__new__() missing 1 required positional argument: 'write_fields'"),
        (lambda: CS([], [], []), "CompiledSerializer.__new__() takes 2 positional arguments but 3 were given"),
        (lambda: CS([], [], x=1), "CompiledSerializer.__new__() got an unexpected keyword argument 'x'"),
        (lambda: CS([], read_fields=[]),
         "CompiledSerializer.__new__() got multiple values for argument 'read_fields'"),
        (lambda: CS([], []).to_representation(),
         "CompiledSerializer.to_representation() missing 1 required positional argument: 'instance'"),
        (lambda: CS([], []).to_representation(1, 2, 3),
         "CompiledSerializer.to_representation() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: CS([], []).to_representation_many(iterable=[], current_tz=None, x=1),
         "CompiledSerializer.to_representation_many() got an unexpected keyword argument 'x'"),
        (lambda: CS([], []).to_internal_value({}, None, data={}),
         "CompiledSerializer.to_internal_value() got multiple values for argument 'data'"),
        (lambda: CS([], []).describe(1), "CompiledSerializer.describe() takes no arguments (1 given)"),
        (lambda: native.configure(1), "configure() takes 0 positional arguments but 1 was given"),
        (lambda: native.configure(empty=1, run_field=2),
         "configure() missing 7 required keyword arguments: 'skip_field', 'object_does_not_exist', "
         "'pk_only_object', 'manager_class', 'dict_factory', 'resolve_callable', and 'finish_field'"),
        (lambda: native.configure(**CONFIGURE_KW, extra=1), "configure() got an unexpected keyword argument 'extra'"),
        (lambda: native.is_configured(1), "brisal_core._brisal_core.is_configured() takes no arguments (1 given)"),
        (lambda: native.to_json(), "to_json() missing 1 required positional argument: 'obj'"),
        (lambda: native.to_json(1, True), "to_json() takes 1 positional arguments but 2 were given"),
        (lambda: native.from_json(b"1", obj=1), "from_json() got an unexpected keyword argument 'obj'"),
        (lambda: native.from_json(), "from_json() missing 1 required positional argument: 'data'"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: CS((), []), "argument 'read_fields': 'tuple' object is not an instance of 'list'"),
        (lambda: CS([], None), "argument 'write_fields': 'None' is not an instance of 'list'"),
        (lambda: CS([{}], 5), "argument 'write_fields': 'int' object is not an instance of 'list'"),
        (lambda: CS([], []).to_internal_value([]), "argument 'data': 'list' object is not an instance of 'dict'"),
    ],
)
def test_argument_conversion_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def _project_version():
    """The version written in pyproject.toml (read from the checkout, or the installed metadata)."""
    import importlib.metadata
    import pathlib
    import re

    pyproject = pathlib.Path(__file__).resolve().parents[1] / "pyproject.toml"
    if pyproject.exists():
        return re.search(r'^version = "([^"]+)"', pyproject.read_text(), re.M).group(1)
    return importlib.metadata.version("brisal_core")


def _package_imports() -> dict[str, set[str]]:
    """Each module of the host package and the package modules it imports (lazily or not)."""
    import ast
    import pathlib

    import brisal_core

    root = pathlib.Path(brisal_core.__file__).resolve().parent  # the package being tested, wherever installed
    names = {path.stem for path in root.glob("*.py")}
    graph = {}
    for path in root.glob("*.py"):
        deps = set()
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.ImportFrom) and node.module == "brisal_core":
                deps.update(alias.name for alias in node.names if alias.name in names)
            elif isinstance(node, ast.ImportFrom) and (node.module or "").startswith("brisal_core."):
                deps.add(node.module.split(".")[1])
        graph[path.stem] = deps - {path.stem}
    return graph


def _assert_acyclic(graph: dict[str, set[str]], what: str) -> None:
    """Fails with the first cycle found in `graph` (name -> the names it depends on)."""
    done: set[str] = set()

    def visit(name, path):
        assert name not in path, f"{what} cycle: {' -> '.join([*path, name])}"
        if name not in done:
            for dep in sorted(graph.get(name, ())):
                visit(dep, [*path, name])
            done.add(name)

    for name in sorted(graph):
        visit(name, [])


def test_the_host_modules_import_one_another_in_one_direction():
    graph = _package_imports()
    assert {"_classes", "_models", "_fields", "_compiler", "_templates", "_explain", "_accel"} <= set(graph)
    _assert_acyclic(graph, "import")


def test_the_extension_folders_include_one_another_in_one_direction():
    import pathlib
    import re

    src = pathlib.Path(__file__).resolve().parents[1] / "src"
    if not src.is_dir():
        pytest.skip("the extension's sources are not beside the tests (an installed wheel is tested)")
    graph: dict[str, set[str]] = {}
    for path in list(src.rglob("*.cpp")) + list(src.rglob("*.hpp")):
        folder = path.relative_to(src).parts[0] if len(path.relative_to(src).parts) > 1 else "(root)"
        for included in re.findall(r'^#include "([^"]+)"', path.read_text(), flags=re.M):
            target = included.split("/")[0] if "/" in included else "(root)"
            if target != folder:
                graph.setdefault(folder, set()).add(target)
    assert {"repr", "validate", "serializer"} <= set(graph)
    _assert_acyclic(graph, "include")


class _Dispatched:
    def original(self, value, *, scale=1):
        """The original's doc."""
        return ("original", self, value * scale)


def _decide(self, value, *, scale=1):
    if value == "raise":
        raise LookupError("decide says no")
    return _Dispatched.original if value > 0 else ("decided", value)


def test_dispatch_calls_the_original_where_told_with_no_frame_between():
    """A Dispatch in a class works as a method: decide's result, or the original's where decide returns it,
    called from the extension (the original's caller frame is the method's caller)."""
    import sys

    from tests.support.leaks import check_no_leak

    dispatch = native.Dispatch(_decide, _Dispatched.original)

    class Host:
        method = dispatch

    host = Host()
    assert Host.method is dispatch and Host.__dict__["method"] is dispatch
    assert host.method(2, scale=3) == ("original", host, 6) == dispatch(host, 2, scale=3)
    assert host.method(-1) == ("decided", -1)
    assert (dispatch.__name__, dispatch.__qualname__, dispatch.__doc__) == (
        "original", "_Dispatched.original", "The original's doc.")
    assert dispatch.__wrapped__ is _Dispatched.original and dispatch.decide is _decide
    assert inspect.signature(dispatch) == inspect.signature(_Dispatched.original)
    with pytest.raises(LookupError, match="decide says no"):
        host.method("raise")

    def caller_of_original(self, value):
        return sys._getframe(1).f_code

    here = sys._getframe().f_code
    assert Host.__dict__["method"] is dispatch
    Host.direct = native.Dispatch(lambda self, value: caller_of_original, caller_of_original)
    assert host.direct(1) is here
    for args, error in (((), TypeError), ((1, _decide), TypeError), ((_decide, 1), TypeError)):
        with pytest.raises(error):
            native.Dispatch(*args)
    check_no_leak(lambda: host.method(2, scale=2), host)
    check_no_leak(lambda: host.method(-1), host)
