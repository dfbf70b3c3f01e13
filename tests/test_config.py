"""configure() and is_configured(): the checks in order, the once-only installation, its race, and the
refusal of the field loops before it. Each case needing a fresh process runs in a subprocess."""

import pytest

from brisal_core import _brisal_core as native
from tests.support.subproc import run_python

PRELUDE = """
import sys, threading
from brisal_core import _brisal_core as m

class Skip(Exception): pass
class Missing(Exception): pass
class PkOnly: pass
class Manager: pass

def kwargs(**changes):
    base = dict(empty=object(), skip_field=Skip, object_does_not_exist=Missing, pk_only_object=PkOnly,
                manager_class=Manager, dict_factory=dict, resolve_callable=print, run_field=print,
                finish_field=print)
    base.update(changes)
    return base

def raises(exc_type, call):
    try:
        call()
    except exc_type as exc:
        return str(exc)
    raise AssertionError(f"{call} did not raise {exc_type}")
"""


def test_loops_refuse_to_run_before_configure():
    run_python(PRELUDE, """
    s = m.CompiledSerializer(
        [{"name": "a", "field": None, "repr": {"type": "int"}}],
        [{"name": "a", "field": None, "source_attrs": ["a"], "val": {"type": "int"}}],
    )
    assert m.is_configured() is False
    assert s.describe() == {"read": {"a": ("python", "int")}, "write": {"a": ("int", False)}}
    msg = "brisal_core.configure() has not been called"
    class Watched:
        def __getattr__(self, name):
            raise AssertionError("read before the configuration check")
        def __iter__(self):
            raise AssertionError("iterated before the configuration check")
    assert raises(RuntimeError, lambda: s.to_representation(Watched())) == msg
    assert raises(RuntimeError, lambda: s.to_representation_many(Watched(), None)) == msg
    assert raises(RuntimeError, lambda: s.to_internal_value({"a": 1})) == msg
    # argument checks come first
    assert "missing 1 required" in raises(TypeError, lambda: s.to_representation())
    assert raises(TypeError, lambda: s.to_internal_value([])).startswith("argument 'data'")
    """)


@pytest.mark.parametrize(
    ("changes", "message"),
    [
        ("skip_field=Skip()", "argument 'skip_field': 'Skip' object is not an instance of 'type'"),
        ("skip_field=None, manager_class=1", "argument 'skip_field': 'None' is not an instance of 'type'"),
        ("object_does_not_exist='x'", "argument 'object_does_not_exist': 'str' object is not an instance of 'type'"),
        ("pk_only_object=PkOnly()", "argument 'pk_only_object': 'PkOnly' object is not an instance of 'type'"),
        ("manager_class=Manager()", "argument 'manager_class': 'Manager' object is not an instance of 'type'"),
    ],
)
def test_class_arguments_must_be_types(changes, message):
    run_python(PRELUDE, f"""
    assert raises(TypeError, lambda: m.configure(**kwargs({changes}))) == {message!r}
    assert m.is_configured() is False
    m.configure(**kwargs())  # a later valid call still installs
    assert m.is_configured() is True
    """)


def test_bad_calls_install_nothing_and_unchecked_arguments_are_accepted():
    run_python(PRELUDE, """
    raises(TypeError, lambda: m.configure(1, **kwargs()))
    k = kwargs(); del k["finish_field"]
    assert raises(TypeError, lambda: m.configure(**k)) == (
        "configure() missing 1 required keyword argument: 'finish_field'")
    assert raises(TypeError, lambda: m.configure(**kwargs(message_text=5))).startswith("argument 'message_text'")
    assert m.is_configured() is False
    class Meta(type): pass
    # empty may be None; hooks and the factory are not checked; a metaclass instance is a type
    m.configure(**kwargs(empty=None, skip_field=Meta("S", (Exception,), {}), dict_factory=5,
                         resolve_callable=None, run_field=None, finish_field=None))
    assert m.is_configured() is True
    """)


def test_second_configure_is_refused_and_keeps_nothing():
    run_python(PRELUDE, """
    first = kwargs()
    m.configure(**first)
    second = kwargs()
    before = {k: sys.getrefcount(v) for k, v in second.items()}
    assert raises(RuntimeError, lambda: m.configure(**second)) == "brisal_core is already configured"
    assert {k: sys.getrefcount(v) for k, v in second.items()} == before
    # argument checks still come first
    assert raises(TypeError, lambda: m.configure(**kwargs(skip_field=1))).startswith("argument 'skip_field'")
    assert m.is_configured() is True
    """)


def test_concurrent_configure_installs_exactly_once():
    run_python(PRELUDE, """
    results = []
    barrier = threading.Barrier(8)
    def worker():
        barrier.wait()
        try:
            m.configure(**kwargs())
            results.append("ok")
        except RuntimeError as exc:
            results.append(str(exc))
    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads: t.start()
    for t in threads: t.join()
    assert results.count("ok") == 1, results
    assert results.count("brisal_core is already configured") == 7, results
    """)


def test_configured_in_this_process_refuses_again():
    assert native.is_configured() is True
    with pytest.raises(RuntimeError, match="^brisal_core is already configured$"):
        native.configure(empty=None, skip_field=Exception, object_does_not_exist=Exception,
                         pk_only_object=object, manager_class=object, dict_factory=dict,
                         resolve_callable=None, run_field=None, finish_field=None)


def test_dict_factory_is_called_per_mapping_unless_it_is_dict():
    run_python(PRELUDE, """
    import collections
    calls = []
    class Ordered(collections.OrderedDict): pass
    def factory():
        calls.append(1)
        return Ordered()
    m.configure(**kwargs(dict_factory=factory))
    s = m.CompiledSerializer([{"name": "b", "field": None, "get": {"type": "star"}, "repr": {"type": "passthrough"}},
                              {"name": "a", "field": None, "get": {"type": "star"}, "repr": {"type": "passthrough"}}], [])
    out = s.to_representation(7)
    assert type(out) is Ordered and list(out.items()) == [("b", 7), ("a", 7)] and len(calls) == 1
    assert [type(o) for o in s.to_representation_many([1, 2])] == [Ordered, Ordered] and len(calls) == 3
    """)
