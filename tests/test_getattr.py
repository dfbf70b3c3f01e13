"""Reading field values natively along Get plans, with stand-in objects for Django's caches and fields
that record their calls: what is read natively, what falls back to field.get_attribute(), and what is
left out."""

import collections
import collections.abc
import types

import pytest
from django.core.exceptions import ObjectDoesNotExist
from rest_framework.fields import SkipField

from brisal_core import CompiledSerializer
from tests.support import hooks
from tests.support.leaks import check_no_leak

FALLBACK = "from get_attribute"


class Field:
    """A field that records get_attribute calls and answers with FALLBACK (or raises `raises`)."""

    def __init__(self, raises=None):
        self.calls = 0
        self.raises = raises

    def get_attribute(self, instance):
        self.calls += 1
        if self.raises is not None:
            raise type(self.raises)(*self.raises.args)  # a fresh exception: no traceback piles up
        return FALLBACK

    def to_representation(self, value):
        raise AssertionError("passthrough never converts")


def read(get, instance, field=None):
    """(output mapping, get_attribute calls) for one passthrough field named 'v'."""
    field = field or Field()
    schema = {"name": "v", "field": field, "repr": {"type": "passthrough"}}
    if get is not None:
        schema["get"] = get
    out = CompiledSerializer([schema], []).to_representation(instance)
    return out, field.calls


def attrs(*steps):
    return {"type": "attrs", "attrs": list(steps)}


class DoesNotExist(ObjectDoesNotExist):
    pass


class Obj:
    def __init__(self, **kw):
        self.__dict__.update(kw)


class Missing:
    @property
    def gone(self):
        raise DoesNotExist("no row")

    @property
    def broken(self):
        raise AttributeError("broken")

    def method(self):
        return "called"

    def with_arg(self, x):
        return x

    def raises_key(self):
        raise KeyError("k")


class ItemsMapping(collections.abc.Mapping):
    """A Mapping that is not a dict: read by item, even where an attribute of the same name exists."""

    v = "attribute"

    def __getitem__(self, key):
        return {"v": "item"}[key]

    def __iter__(self):
        return iter(["v"])

    def __len__(self):
        return 1


class DictSub(dict):
    v = "attribute"


NO_FALLBACK = 0


@pytest.mark.parametrize(
    "get, instance, expected, calls",
    [
        (attrs("a"), {"a": 1}, 1, NO_FALLBACK),
        (attrs("a", "b"), {"a": Obj(b=2)}, 2, NO_FALLBACK),
        (attrs("a", "b"), Obj(a={"b": None}), None, NO_FALLBACK),
        (attrs("a"), {}, FALLBACK, 1),  # missing key: the field decides (default, None, error)
        (attrs("a", "b"), {"a": {}}, FALLBACK, 1),
        (attrs("missing"), Obj(), FALLBACK, 1),
        (attrs("broken"), Missing(), FALLBACK, 1),
        (attrs("gone"), Missing(), None, NO_FALLBACK),  # a model's DoesNotExist gives None at once
        (attrs("gone", "never", "read"), Missing(), None, NO_FALLBACK),
        (attrs("v"), ItemsMapping(), "item", NO_FALLBACK),
        (attrs("v"), DictSub(v="key"), "key", NO_FALLBACK),
        (attrs("v"), DictSub(), FALLBACK, 1),
        (attrs("method"), Missing(), "called", NO_FALLBACK),  # callables go through resolve_callable
        (attrs("raises_key"), Missing(), FALLBACK, 1),  # resolve_callable's error: the field reports
        (attrs("a"), Obj(a=None), None, NO_FALLBACK),
        (None, {"v": 1}, FALLBACK, 1),
        ({"type": "python"}, {"v": 1}, FALLBACK, 1),
    ],
)
def test_attrs_chain(get, instance, expected, calls):
    assert read(get, instance) == ({"v": expected}, calls)


def test_uncallable_with_arguments_is_kept():
    obj = Missing()
    out, calls = read(attrs("with_arg"), obj)
    assert out["v"] == obj.with_arg and calls == 0


def test_empty_chain_and_star_give_the_instance():
    obj = Obj()
    assert read(attrs(), obj)[0]["v"] is obj
    assert read({"type": "star"}, obj)[0]["v"] is obj


def test_resolve_callable_gets_value_and_interned_name():
    seen = []
    obj = Obj(m=lambda: 5)
    with hooks.use(resolve_callable=lambda value, name: seen.append((value, name)) or "resolved"):
        assert read(attrs("m"), obj) == ({"v": "resolved"}, 0)
    assert seen == [(obj.m, "m")]


@pytest.mark.parametrize(
    "raises, expected",
    [
        (SkipField(), {}),
        (type("MySkip", (SkipField,), {})(), {}),
        (ValueError("boom"), ValueError("boom")),
    ],
)
def test_get_attribute_outcomes(raises, expected):
    field = Field(raises=raises)
    if isinstance(expected, Exception):
        with pytest.raises(type(expected), match=str(expected)):
            read(None, Obj(), field)
    else:
        assert read(None, Obj(), field)[0] == expected


# Stand-ins for Django's relation caches.


class State:
    def __init__(self, cache):
        self.fields_cache = cache


class Model:
    def __init__(self, cache=None, **kw):
        self._state = State(cache if cache is not None else {})
        self.__dict__.update(kw)


class SubModel(Model):
    pass


class QuerySet:
    def __init__(self, result, lookups=(), done=False):
        self._result_cache = result
        self._prefetch_related_lookups = lookups
        self._prefetch_done = done


def forward(null=False, name="rel", cache="rel", model=Model):
    return {"kind": "forward", "cache_name": cache, "null": null, "name": name, "model": model}


def reverse_one(name="rel", cache="rel"):
    return {"kind": "reverse_one", "cache_name": cache, "name": name, "model": Model}


def many(required=(), name="rel", cache="rel"):
    return {"kind": "many", "cache_name": cache, "required": list(required), "name": name, "model": Model}


TARGET = Obj(x="target")
BY_NAME = "read by name"


@pytest.mark.parametrize(
    "step, instance, expected, calls",
    [
        (forward(), Model({"rel": TARGET}, rel=BY_NAME), TARGET, NO_FALLBACK),
        (forward(), Model({}, rel=BY_NAME), BY_NAME, NO_FALLBACK),
        (forward(), Model({"rel": None}, rel=BY_NAME), BY_NAME, NO_FALLBACK),
        (forward(null=True), Model({"rel": None}, rel=BY_NAME), None, NO_FALLBACK),
        (forward(), SubModel({"rel": TARGET}, rel=BY_NAME), BY_NAME, NO_FALLBACK),  # exact type only
        (forward(), Obj(_state=State("not a dict"), rel=BY_NAME), BY_NAME, NO_FALLBACK),
        (forward(), Model({"rel": TARGET}), TARGET, NO_FALLBACK),
        (forward(), Model({}), FALLBACK, 1),
        (reverse_one(), Model({"rel": TARGET}, rel=BY_NAME), TARGET, NO_FALLBACK),
        (reverse_one(), Model({"rel": None}, rel=BY_NAME), BY_NAME, NO_FALLBACK),
    ],
)
def test_fields_cache(step, instance, expected, calls):
    assert read(attrs(step), instance) == ({"v": expected}, calls)


def test_forward_null_cached_none_then_attr_falls_back():
    assert read(attrs(forward(null=True), "x"), Model({"rel": None})) == ({"v": FALLBACK}, 1)
    assert read(attrs(forward(null=True), "x"), Model({"rel": TARGET})) == ({"v": "target"}, 0)


def test_broken_state_reads_by_name():
    class NoState:
        @property
        def _state(self):
            raise RuntimeError("no state")

    obj = NoState()
    obj.rel = BY_NAME
    assert read(attrs(forward(model=NoState)), obj) == ({"v": BY_NAME}, 0)


ROWS = [Obj(pk=1), Obj(pk=2)]


def prefetched(qs, **kw):
    obj = Model(**kw)
    obj._prefetched_objects_cache = {"rel": qs}
    return obj


@pytest.mark.parametrize(
    "step, instance, expected",
    [
        (many(), prefetched(QuerySet(ROWS), rel=BY_NAME), ROWS),
        (many(["id"]), prefetched(QuerySet(ROWS), id=1, rel=BY_NAME), ROWS),
        (many(["id"]), prefetched(QuerySet(ROWS), id=None, rel=BY_NAME), BY_NAME),
        (many(["id"]), prefetched(QuerySet(ROWS), rel=BY_NAME), BY_NAME),  # required attribute missing
        (many(), prefetched(QuerySet(ROWS, lookups=("x",), done=False), rel=BY_NAME), BY_NAME),
        (many(), prefetched(QuerySet(ROWS, lookups=("x",), done=True), rel=BY_NAME), ROWS),
        (many(), prefetched(QuerySet(tuple(ROWS)), rel=BY_NAME), BY_NAME),
        (many(), prefetched(QuerySet(None), rel=BY_NAME), BY_NAME),  # not evaluated
        (many(cache="other"), prefetched(QuerySet(ROWS), rel=BY_NAME), BY_NAME),
        (many(), Model(rel=BY_NAME), BY_NAME),  # no prefetch cache at all
    ],
)
def test_prefetch_cache(step, instance, expected):
    out, calls = read(attrs(step), instance)
    assert out["v"] is expected and calls == 0


def test_many_get_takes_only_exact_lists():
    qs = QuerySet(ROWS)
    assert read({"type": "many", "attrs": [many()]}, prefetched(qs))[0]["v"] is ROWS
    assert read({"type": "many", "attrs": ["rows"]}, {"rows": ROWS}) == ({"v": ROWS}, 0)
    for value in (None, tuple(ROWS), type("L", (list,), {})(ROWS)):
        assert read({"type": "many", "attrs": ["rows"]}, {"rows": value}) == ({"v": FALLBACK}, 1)


class WithProperty:
    @property
    def author_id(self):
        return "property"


def pk_attname(from_dict):
    return {"type": "pk_attname", "attname": "author_id", "from_dict": from_dict}


@pytest.mark.parametrize(
    "get, instance, expected, calls",
    [
        (pk_attname(True), Obj(author_id=7), 7, NO_FALLBACK),
        (pk_attname(False), Obj(author_id=7), 7, NO_FALLBACK),
        (pk_attname(True), WithProperty(), "property", NO_FALLBACK),
        (pk_attname(True), Obj(), FALLBACK, 1),
        (pk_attname(True), {"author_id": 7}, FALLBACK, 1),  # a dict's keys are not its __dict__
    ],
)
def test_pk_attname(get, instance, expected, calls):
    assert read(get, instance) == ({"v": expected}, calls)


def test_pk_attname_from_dict_beats_property():
    obj = WithProperty()
    obj.__dict__["author_id"] = 3
    assert read(pk_attname(True), obj) == ({"v": 3}, 0)
    assert read(pk_attname(False), obj) == ({"v": "property"}, 0)


def test_non_mapping_type_cache_holds_32_types_oldest_out():
    # A type tested negative is remembered; registering it as a Mapping afterwards is only seen once
    # 32 other types have pushed it out of the cache.
    class Late:
        v = "attribute"

        def __getitem__(self, key):
            return "item"

    assert read(attrs("v"), Late())[0]["v"] == "attribute"
    collections.abc.Mapping.register(Late)
    assert read(attrs("v"), Late())[0]["v"] == "attribute"
    others = [type(f"T{i}", (), {"v": i}) for i in range(31)]
    for cls in others:
        read(attrs("v"), cls())
    assert read(attrs("v"), Late())[0]["v"] == "attribute"  # 31 newer types: still cached
    read(attrs("v"), type("T31", (), {"v": 31})())
    assert read(attrs("v"), Late())[0]["v"] == "item"


def test_namespace_and_ordered_dict_instances():
    assert read(attrs("a"), types.SimpleNamespace(a=1))[0] == {"v": 1}
    assert read(attrs("a"), collections.OrderedDict(a=2))[0] == {"v": 2}


@pytest.mark.parametrize(
    "get, instance",
    [
        (attrs("a", "b"), {"a": Obj(b=1)}),
        (attrs("a", "b"), {"a": {}}),
        (attrs("gone"), Missing()),
        (attrs("raises_key"), Missing()),
        (attrs(forward(), "x"), Model({"rel": TARGET})),
        (attrs(many(["id"])), prefetched(QuerySet(ROWS, lookups=("x",), done=True), id=1)),
        (attrs(many(["id"])), prefetched(QuerySet(ROWS), id=None, rel=BY_NAME)),
        (pk_attname(True), Obj(author_id=7)),
        (pk_attname(True), Obj()),
    ],
)
def test_no_leaks(get, instance):
    field = Field()
    serializer = CompiledSerializer([{"name": "v", "field": field, "get": get, "repr": {"type": "passthrough"}}], [])
    check_no_leak(lambda: serializer.to_representation(instance), instance, field, serializer)


@pytest.mark.parametrize("raises", [SkipField(), ValueError("boom")])
def test_no_leaks_when_get_attribute_raises(raises):
    field = Field(raises=raises)
    instance = Obj()
    serializer = CompiledSerializer([{"name": "v", "field": field, "repr": {"type": "passthrough"}}], [])
    check_no_leak(lambda: serializer.to_representation(instance), instance, field, serializer)


# The host's resolve_callable against DRF's own get_attribute.


def _no_args():
    return "result"


def _needs_arg(x):
    return x


def _defaults(x=1, *args, **kwargs):
    return ("defaults", x)


def _raises_attribute():
    raise AttributeError("inner attr")


def _raises_key():
    raise KeyError("inner key")


def _raises_type():
    raise TypeError("inner type")


class _Callable:
    def __call__(self):
        return "instance called"


class _Holder:
    def method(self):
        return "bound"


CALLABLES = [
    _no_args,
    _needs_arg,
    _defaults,
    _raises_attribute,
    _raises_key,
    _raises_type,
    _Callable(),
    _Callable,
    _Holder().method,
    len,
    [].append,
    __import__("functools").partial(_needs_arg, 3),
]


def _outcome(call):
    try:
        return call()
    except Exception as exc:  # noqa: BLE001 - compared as part of the outcome
        return exc


@pytest.mark.parametrize("value", CALLABLES)
def test_resolve_callable_follows_drf(value):
    from rest_framework.fields import get_attribute

    from brisal_core._read_hooks import resolve_callable

    ours = _outcome(lambda: resolve_callable(value, "x"))
    theirs = _outcome(lambda: get_attribute({"x": value}, ["x"]))
    if isinstance(theirs, Exception):
        assert type(ours) is type(theirs) and str(ours) == str(theirs)
    else:
        assert ours is theirs or ours == theirs


@pytest.mark.parametrize("value", CALLABLES)
def test_callable_attributes_in_a_serializer_match_drf(value):
    from rest_framework import serializers

    class S(serializers.Serializer):
        x = serializers.ReadOnlyField()

    field = S().fields["x"]
    compiled = CompiledSerializer(
        [{"name": "x", "field": field, "get": {"type": "attrs", "attrs": ["x"]}, "repr": {"type": "passthrough"}}], []
    )
    instance = Obj(x=value)
    ours = _outcome(lambda: compiled.to_representation(instance))
    theirs = _outcome(lambda: dict(S(instance).data))
    if isinstance(theirs, Exception):
        assert type(ours) is type(theirs) and str(ours) == str(theirs)
    else:
        assert ours == theirs
