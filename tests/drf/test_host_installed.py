"""brisal_core follows DRF's and Django's code as installed: a method a program replaces on one of their
classes (before the class is first used, or after) gives what DRF alone gives with that replacement, and a
behaviour that differs between releases (the errors of a many=True list's items) is read off the installed
code, on every request."""

import decimal
import gc
import sys
import types

import pytest
from rest_framework import fields, relations, serializers

from brisal_core import _brisal_core as native
from tests.apps.hostapp.harness import accelerated, differential, original, outcome, validate
from tests.support.subproc import run_python


class Child(serializers.Serializer):
    num = serializers.BooleanField()


class Wrapper(serializers.Serializer):
    items = Child(many=True)


def test_list_item_errors_have_drf_shape_on_every_request():
    """The errors of a nested list's items, in the shape the installed DRF gives them, from the first
    request on (a list, or a dict by index, or DRF's own report where it warns of the list form)."""
    data = {"items": [{"num": "1"}, {"num": "wrong"}, {"num": "0"}, {"num": ""}]}
    result = differential(lambda: [validate(lambda: Wrapper(data=data))() for _ in range(3)])
    assert result[0][0] == "ok"


class Item(serializers.Serializer):
    label = serializers.CharField()


class Record(serializers.Serializer):
    id = serializers.IntegerField()
    name = serializers.CharField(max_length=20)
    when = serializers.DateTimeField()
    price = serializers.DecimalField(max_digits=6, decimal_places=2)
    kind = serializers.ChoiceField(choices=["a", "b"])
    size = serializers.FloatField()
    tags = serializers.ListField(child=serializers.CharField())
    items = Item(many=True)


def _records():
    import datetime

    return [types.SimpleNamespace(id=i, name=f"n{i}", when=datetime.datetime(2024, 1, 2, 3, 4, i),
                                  price=decimal.Decimal("1.50"), kind="a", size=1.5, tags=["x", "y"],
                                  items=[types.SimpleNamespace(label="l")]) for i in range(5)]


_INPUT = {"id": "7", "name": "abc", "when": "2024-01-02T03:04:05Z", "price": "1.5", "kind": "b", "size": "2.5",
          "tags": ["p"], "items": [{"label": "q"}]}
_BAD = {"id": "x", "name": "a" * 30, "when": "no", "price": "1.555", "kind": "c", "size": "-", "tags": "t",
        "items": [{"label": ""}]}


def _calls():
    records = _records()
    out = [Record(records[0]).data, Record(records, many=True).data, Record(records[1]).data]
    for data in (_INPUT, _BAD, _INPUT):
        out.append(validate(lambda data=data: Record(data=data))())
    return out


def _plus_1000(self, value):
    return int(value) + 1000


def _shout(self, value):
    return str(value).upper()


def _stamp(self, value):
    return "stamped"


def _seven(self, data):
    return 7


def _no_quantize(self, value):
    return value


def _upper_attribute(self, instance):
    value = fields.get_attribute(instance, self.source_attrs)
    return value.upper() if isinstance(value, str) else value


def _always_valid_child(self, data):
    return {"label": "child"}


def _dash_is_empty(self, data):
    if data == "-":
        return (True, None)
    return (False, data)


# (class, method, replacement): each a project's replacement of one of DRF's own methods
REPLACED = [
    (fields.IntegerField, "to_representation", _plus_1000),
    (fields.CharField, "to_representation", _shout),
    (fields.DateTimeField, "to_representation", _stamp),
    (fields.IntegerField, "to_internal_value", _seven),
    (fields.DecimalField, "quantize", _no_quantize),
    (fields.Field, "get_attribute", _upper_attribute),
    (fields.Field, "validate_empty_values", _dash_is_empty),
    (serializers.ListSerializer, "run_child_validation", _always_valid_child),
    (fields.ChoiceField, "to_representation", _shout),
]


def _replace(monkeypatch, cls, name, replacement):
    monkeypatch.setattr(cls, name, replacement)
    # A function defined in this module, not in the class's body: never DRF's own
    assert replacement.__qualname__ != f"{cls.__qualname__}.{name}"


@pytest.mark.parametrize("cls,name,replacement", REPLACED, ids=[f"{c.__name__}.{n}" for c, n, _ in REPLACED])
def test_a_replaced_method_before_first_use(monkeypatch, cls, name, replacement):
    _replace(monkeypatch, cls, name, replacement)
    differential(_calls)


@pytest.mark.parametrize("cls,name,replacement", REPLACED, ids=[f"{c.__name__}.{n}" for c, n, _ in REPLACED])
@pytest.mark.parametrize("eager", [True, False])
def test_a_replaced_method_after_first_use(monkeypatch, cls, name, replacement, eager):
    """Plans built (per instance, and shared per class) before the replacement are not used after it: the
    next call sees it, with nothing else changed in between (brisal_core stays installed)."""
    with monkeypatch.context() as patch:
        _replace(patch, cls, name, replacement)
        with original():
            expected = outcome(_calls)
    with accelerated(eager):
        assert outcome(_calls) != expected  # the replacement makes a difference
        for _ in range(2):
            _calls()
        with monkeypatch.context() as patch:
            _replace(patch, cls, name, replacement)
            assert outcome(_calls) == expected
        with original():
            restored = outcome(_calls)
        assert outcome(_calls) == restored  # and once DRF's own method is back, DRF's result again


def test_plans_stay_native_while_nothing_is_replaced(books):
    """Ordinary use (fields built per instance, related managers made per row, links, validation) changes
    no class the plans stand for: the plans are not built again from call to call."""
    from brisal_core import _installed
    from tests.apps.hostapp.models import Book
    from tests.apps.hostapp.serializers import BookSerializer

    with accelerated(eager=False):
        for _ in range(2):
            _calls()
            BookSerializer(Book.objects.all()[:3], many=True).data
        before = _installed.generation()
        for _ in range(3):
            _calls()
            BookSerializer(Book.objects.all()[:3], many=True).data
        assert _installed.generation() == before


@pytest.fixture
def books(db):
    from tests.apps.hostapp.seed import seed

    seed(4)


def test_a_replacement_made_before_brisal_core_is_imported():
    """A project's replacements made before brisal_core is imported: DRF's output with them, and install()
    leaves a replaced loop of DRF's in place (the project's function keeps running)."""
    out = run_python("""
        import django
        from django.conf import settings
        settings.configure(INSTALLED_APPS=["rest_framework"], DATABASES={}, USE_TZ=False)
        django.setup()
        from rest_framework import fields, serializers

        fields.IntegerField.to_representation = lambda self, value: int(value) + 1000
        seen = []
        loop = serializers.Serializer.to_representation

        def own_loop(self, instance):
            seen.append(1)
            return loop(self, instance)

        serializers.Serializer.to_representation = own_loop

        class S(serializers.Serializer):
            n = serializers.IntegerField()

        import brisal_core
        from brisal_core import _accel
        brisal_core.install()
        _accel.EAGER = True
        assert serializers.Serializer.to_representation is own_loop
        rows = [{"n": i} for i in range(6)]
        print(S(rows, many=True).data, S(rows[0]).data, len(seen))
    """)
    assert out.split() == ["[{'n':", "1000},", "{'n':", "1001},", "{'n':", "1002},", "{'n':", "1003},", "{'n':",
                           "1004},", "{'n':", "1005}]", "{'n':", "1000}", "7"]


def test_class_guard_sees_changes_and_ignores_counters():
    calls = []

    class Base:
        counter = 0

        def method(self):
            return 1

    class Leaf(Base):
        pass

    guard = native.ClassGuard((Base, Leaf), ignored=("counter",), on_change=lambda: calls.append(1))
    method = Base.method
    steps = [
        (lambda: setattr(Base, "counter", Base.counter + 1), 0),  # ignored
        (lambda: setattr(Base, "method", lambda self: 2), 1),  # replaced
        (lambda: setattr(Leaf, "method", method), 2),  # added on a subclass
        (lambda: delattr(Leaf, "method"), 3),  # deleted
        (lambda: setattr(Base, "method", method), 4),  # put back: a change too
        (lambda: setattr(Base, "other", 1), 5),  # a new attribute
    ]
    for change, generation in steps:
        change()
        assert guard.generation() == generation
        assert guard.generation() == generation  # recorded anew
    assert len(calls) == 5
    with pytest.raises(TypeError):
        native.ClassGuard((Base, 1), ignored=(), on_change=print)
    with pytest.raises(TypeError):
        native.ClassGuard((Base,), ignored=(), on_change=1)
    failing = native.ClassGuard((Base,), ignored=(), on_change=lambda: 1 / 0)
    Base.other = 3
    with pytest.raises(ZeroDivisionError):
        failing.generation()
    assert failing.generation() == 1  # the change was recorded before the listener ran


def test_class_guard_frees_what_it_holds():
    from tests.support.leaks import check_no_leak

    class Watched:
        def method(self):
            return 1

    def make():
        guard = native.ClassGuard((Watched,), ignored=("x",), on_change=lambda: None)
        Watched.x = 1
        guard.generation()
        Watched.method = Watched.method
        guard.generation()

    check_no_leak(make, Watched)
    guard = native.ClassGuard((Watched,), ignored=(), on_change=lambda: None)
    count = sys.getrefcount(Watched)
    del guard
    gc.collect()
    assert sys.getrefcount(Watched) == count - 1


def test_related_fields_and_links_follow_replacements(monkeypatch, books):
    """Relations and hyperlinked fields too: a replaced method of DRF's relation classes is what runs."""
    from tests.apps.hostapp.models import Book
    from tests.apps.hostapp.serializers import BookSerializer

    def call():
        return BookSerializer(Book.objects.order_by("id")[:4], many=True).data

    monkeypatch.setattr(relations.SlugRelatedField, "to_representation", lambda self, obj: "slug!")
    monkeypatch.setattr(relations.PrimaryKeyRelatedField, "to_representation", lambda self, value: -1)
    differential(call)


def test_fingerprints_follow_the_code_not_its_place():
    from brisal_core._fingerprint import by_name, module_fingerprints

    source = '''
import functools

class A:
    @functools.cache
    def cached(self):
        return 1

    def plain(self, x):
        def inner():
            return x
        return inner

if True:
    def twice():
        return 1
else:
    def twice():
        return 2
'''
    prints = module_fingerprints(source)
    assert sorted(prints) == [("A.cached", 5), ("A.plain", 9), ("A.plain.<locals>.inner", 10), ("twice", 15),
                              ("twice", 18)]
    moved = module_fingerprints("\n\n# a comment\n" + source)
    assert sorted(moved.values()) == sorted(prints.values())  # the same code elsewhere in the file
    edited = by_name(module_fingerprints(source.replace("return 1\n\n    def plain", "return 2\n\n    def plain")))
    assert edited["A.cached"] != by_name(prints)["A.cached"] and edited["A.plain"] == by_name(prints)["A.plain"]
    assert len(by_name(prints)["twice"]) == 2


def test_the_installed_drf_and_django_are_code_brisal_core_knows():
    """Every function of the DRF and Django modules the native paths stand for is, as installed, the code
    of a supported release (the table is made from every supported release's files; functions made by a
    decorator elsewhere, such as reverse_lazy, are not the module's definitions)."""
    import importlib

    import django.db.backends.sqlite3.base  # noqa: F401  (before its operations module, as Django imports them)

    from brisal_core import _installed, _known_code

    unknown = []
    for module_name, table in _known_code.KNOWN.items():
        module = importlib.import_module(module_name)
        for value in vars(module).values():
            functions = []
            if isinstance(value, types.FunctionType) and value.__module__ == module_name:
                functions = [value]
            elif isinstance(value, type) and value.__module__ == module_name:
                functions = [fn for attr in vars(value).values() for fn in _installed._functions_of(attr) or ()
                             if type(fn) is types.FunctionType and fn.__module__ == module_name]
            unknown += [fn.__qualname__ for fn in functions
                        if fn.__code__.co_filename == module.__file__ and not _installed.known(fn)]
    assert unknown == []


def test_code_brisal_core_does_not_know_runs_as_drf(monkeypatch):
    """A DRF function whose code is not that of a supported release (a newer patch, a DRF from its
    repository, whatever its version string) keeps DRF's own code: its field runs in Python."""
    import brisal_core
    from brisal_core import _installed

    prints = _installed._prints_of("rest_framework.fields")
    code = fields.IntegerField.to_representation.__code__
    key = (code.co_qualname if hasattr(code, "co_qualname") else "IntegerField.to_representation",
           code.co_firstlineno)
    monkeypatch.setitem(prints, key, "0" * 16)
    _installed._changed()
    try:
        with accelerated():
            text = brisal_core.explain(Record())
            assert "IntegerField.to_representation is not DRF's own" in text
            differential(_calls)
    finally:
        monkeypatch.undo()
        _installed._changed()
