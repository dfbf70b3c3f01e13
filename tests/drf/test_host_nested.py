"""Nested serializers are compiled when a value first reaches them, as DRF builds their fields only then:
recursive serializers cost one compile per level that the data has, query counts stay DRF's, and a
serializer that cannot be compiled is remembered without keeping anything of the call alive."""

import gc
import sys
import weakref

import pytest
from django.db import connection
from django.test.utils import CaptureQueriesContext
from rest_framework import serializers

import brisal_core
from brisal_core import _accel, _classes, _compiler, _fields
from tests.apps.hostapp.harness import accelerated, differential, validate
from tests.apps.hostapp.models import Group, Node


class TreeS(serializers.Serializer):
    label = serializers.CharField()

    def get_fields(self):
        fields = super().get_fields()
        fields["children"] = TreeS(many=True, required=False)
        return fields


class OptionalTreeS(serializers.Serializer):
    label = serializers.CharField()

    def get_fields(self):
        fields = super().get_fields()
        fields["first"] = OptionalTreeS(allow_null=True, required=False)
        return fields


class NodeS(serializers.ModelSerializer):
    class Meta:
        model = Node
        fields = ["id", "label", "children"]

    def get_fields(self):
        fields = super().get_fields()
        fields["children"] = NodeS(many=True, read_only=True)
        return fields


def _tree(width=4, depth=2, prefix="n"):
    if depth == 0:
        return {"label": prefix, "children": []}
    return {"label": prefix, "children": [_tree(width, depth - 1, f"{prefix}{i}") for i in range(width)]}


def _chain(depth):
    node = {"label": "leaf", "first": None}
    for index in range(depth):
        node = {"label": f"l{index}", "first": node}
    return node


@pytest.fixture
def nodes(db):
    root = Node.objects.create(label="root")
    for index in range(4):
        child = Node.objects.create(label=f"c{index}", parent=root)
        if index == 0:
            Node.objects.create(label="gc", parent=child)
    return root


@pytest.mark.parametrize("tree", [_tree(4, 1), _tree(4, 3), _tree(1, 6), {"label": "alone", "children": []}])
def test_recursive_serializer_output_and_input(tree):
    differential(lambda: TreeS(tree).data)
    differential(lambda: [TreeS(tree).data for _ in range(3)])
    differential(validate(lambda: TreeS(data=tree)))
    shared = TreeS(tree)
    differential(lambda: [shared.to_representation(tree) for _ in range(3)])


def test_recursive_optional_serializer():
    for depth in (0, 1, 5):
        differential(lambda: OptionalTreeS(_chain(depth)).data)
        differential(lambda: OptionalTreeS([_chain(depth)] * 5, many=True).data)
        differential(validate(lambda: OptionalTreeS(data=_chain(depth))))


def test_recursive_model_serializer(nodes):
    differential(lambda: NodeS(nodes).data)
    differential(lambda: NodeS(Node.objects.filter(parent=None), many=True).data)
    differential(lambda: NodeS(Node.objects.order_by("id"), many=True).data)


def test_recursive_serializer_compiles_only_the_levels_the_data_has(monkeypatch):
    """Nothing is compiled beyond the levels the data reaches, whatever the recursion limit, and
    compiling a level raises and catches no RecursionError."""
    built = []
    original_side = _compiler.read_side

    def counting(serializer):
        built.append(serializer)
        return original_side(serializer)

    monkeypatch.setattr(_compiler, "read_side", counting)
    monkeypatch.setattr(_accel, "read_side", counting)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 20000))
    try:
        with accelerated(eager=False):
            tree = _tree(4, 1)
            for _ in range(3):
                assert TreeS(tree).data == {"label": "n", "children": [
                    {"label": f"n{i}", "children": []} for i in range(4)]}
    finally:
        sys.setrecursionlimit(limit)
    # one level with data below the root, one compile of it per call (each call builds new instances)
    assert len(built) <= 3
    assert not _compiler.COMPILE_FAILURES


class Leaf(serializers.Serializer):
    name = serializers.CharField()

    def get_fields(self):
        fields = super().get_fields()
        fields["group"] = serializers.ChoiceField(
            choices=list(Group.objects.values_list("name", flat=True)), required=False)
        return fields


class Parent(serializers.Serializer):
    title = serializers.CharField()
    leaves = Leaf(many=True)


class OneLeafParent(serializers.Serializer):
    title = serializers.CharField()
    leaf = Leaf(allow_null=True)


def _queries(call):
    with CaptureQueriesContext(connection) as queries:
        call()
    return len(queries)


@pytest.mark.parametrize("make", [
    lambda: Parent([{"title": t, "leaves": []} for t in "abcd"], many=True).data,
    lambda: OneLeafParent([{"title": t, "leaf": None} for t in "abcd"], many=True).data,
    lambda: Parent({"title": "a", "leaves": []}).data,
    lambda: Parent([{"title": t, "leaves": [{"name": "x"}] * (i % 2)} for i, t in enumerate("abcdef")],
                   many=True).data,
    validate(lambda: Parent(data={"title": "a", "leaves": []})),
    validate(lambda: OneLeafParent(data={"title": "a", "leaf": None})),
    validate(lambda: Parent(data={"title": "a", "leaves": [{"name": "x"}, {"name": "y"}]})),
])
@pytest.mark.parametrize("eager", [True, False])
def test_query_counts_of_nested_fields_built_with_queries(db, make, eager):
    Group.objects.create(name="g")
    for _ in range(3):  # first call and later calls alike
        expected = differential(make, eager=False)
        with accelerated(eager):
            assert _queries(make) == expected[1]


class Broken(serializers.Serializer):
    name = serializers.CharField()

    @property
    def fields(self):
        raise RuntimeError("no fields here")


def test_a_failed_compile_keeps_nothing_of_the_call_alive(monkeypatch):
    class Payload:
        pass

    def broken(compiler, field, reasons):
        raise RuntimeError("unforeseen field set-up")

    from rest_framework import fields

    monkeypatch.setitem(_fields._REPR_HANDLERS, fields.CharField, broken)
    del _compiler.COMPILE_FAILURES[:]
    payloads = []
    with accelerated(eager=True):
        for _ in range(5):
            payload = Payload()
            payload.label = "x"
            payloads.append(weakref.ref(payload))
            ser = TreeS(payload)
            assert ser.data == {"label": "x"}
            del payload, ser
    gc.collect()
    assert [ref() for ref in payloads] == [None] * 5
    assert _compiler.COMPILE_FAILURES
    for record in _compiler.COMPILE_FAILURES:
        assert not any(isinstance(part, BaseException) for part in record)
    del _compiler.COMPILE_FAILURES[:]
    _classes.clear_caches()


def test_a_class_that_cannot_be_compiled_is_not_retried(monkeypatch):
    calls = []

    def broken(compiler, field, reasons):
        calls.append(field)
        raise RuntimeError("unforeseen field set-up")

    from rest_framework import fields

    class Flat(serializers.Serializer):
        n = serializers.IntegerField()

    monkeypatch.setitem(_fields._REPR_HANDLERS, fields.IntegerField, broken)
    with accelerated(eager=False):
        for round in range(6):
            assert Flat([{"n": 1}] * 5, many=True).data == [{"n": 1}] * 5
            if round == 2:
                tried = len(calls)
    assert len(calls) == tried <= 2  # the class's shared plans and one instance's plans, once each
    del _compiler.COMPILE_FAILURES[:]
    _classes.clear_caches()


class IntList(serializers.Serializer):
    numbers = serializers.ListSerializer(child=serializers.IntegerField())
    slug = serializers.SlugField()


class Custom(serializers.BaseSerializer):
    def to_representation(self, instance):
        return {"v": instance}


def test_explain_says_what_really_happens():
    text = brisal_core.explain(IntList())
    assert "overrides" not in text and "subclass" not in text, text
    assert "validator RegexValidator runs in Python" in text, text
    assert "is not a serializer" in text, text
    text = brisal_core.explain(Custom())
    assert "cannot be compiled" not in text and "its own to_representation runs" in text, text
    text = brisal_core.explain(TreeS())
    line = next(line for line in text.splitlines() if line.strip().startswith("children"))
    assert "when a value first reaches it" in line and "TreeS" in line, text
