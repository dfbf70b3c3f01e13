"""Prefetching many-related objects: the query sets Django leaves in each instance's
`_prefetched_objects_cache`, made from one template instead of a related manager and a filtered query set
per instance.

`prefetch_related("tags")` over a list of books runs one query for every book's tags; then, for each book,
Django's `prefetch_one_level` builds the book's related manager (`book.tags`), asks it for its query set
(a new QuerySet and Query, the relation's filter deferred until the query is used), gives it the book's
tags as its result and stores it in the book's cache. The manager is dropped; the query set stays.

Here Django's own `prefetch_one_level` still runs the query and matches the related objects to the
instances (it is given them as a list, through a private attribute, as it does for `to_attr`). Its loop
body is then made as Django makes it for the first instances, and for the rest the query set is made from
the first one: the same class, the same `__dict__` keys in the same order, the same immutable values, and
the values that depend on the instance made for it (the instance hint, the deferred filter's values, the
known related objects, the fetch mode), with a clone of the first one's unfiltered Query. The template is
taken only when the first instance's query set has exactly that shape, and used only after the query set
it makes for the second instance equals, member for member, the one Django makes for it.

Taken for Django's own many-to-many and reverse foreign key managers only, where the related model's
default manager and query set class keep Django's construction and filtering, no to_attr or Prefetch
query set applies to the level, no database router is configured (Django asks the routers per instance),
the instances are of one class that reads and sets attributes as Python does, and for each instance
while the values the manager reads (its primary key and the relation's keys) are in its `__dict__` and
set, and its cache has no entry for the relation. Anything else runs Django's own code.
"""

from __future__ import annotations

from django.core.exceptions import FieldError
from django.db import router
from django.db.models import query as query_module
from django.db.models.base import Model
from django.db.models.fields import related_descriptors
from django.db.models.manager import BaseManager
from django.db.models.query import QuerySet
from django.db.models.sql import Query
from django.utils import tree

from brisal_core import _loading

PREFETCH_ONE_LEVEL = vars(query_module)["prefetch_one_level"]
_SLOT = "_brisal_core_prefetched"
_MIN_INSTANCES = 3  # the first two are Django's own; the template pays from the third
_DESCRIPTORS = (related_descriptors.ReverseManyToOneDescriptor, related_descriptors.ManyToManyDescriptor)
_MANAGER_MODULE = related_descriptors.__name__
_MANAGER_FACTORIES = ("create_reverse_many_to_one_manager.", "create_forward_many_to_many_manager.")
# What the generated managers call on the related model's default manager and its query set class
_BASE_MANAGER_METHODS = {name: getattr(BaseManager, name) for name in ("__init__", "get_queryset")}
_QUERYSET_METHODS = {
    name: getattr(QuerySet, name)
    for name in ("__init__", "__new__", "__setattr__", "__getattribute__", "_clone", "_chain", "filter",
                 "_filter_or_exclude", "_next_is_sticky", "_add_hints", "using", "query", "none",
                 "_avoid_cloning", "_disable_cloning", "_enable_cloning")
    if hasattr(QuerySet, name)
}
_MODEL_READS = {name: vars(Model)[name] for name in ("pk", "_get_pk_val", "_is_pk_set") if name in vars(Model)}
_IMMUTABLE = (type(None), bool, int, str, type)


class _AsList:
    """The lookup as `prefetch_one_level` reads it, with this level's related objects set as a list on a
    private attribute of each instance."""

    __slots__ = ("_lookup", "_level")

    def __init__(self, lookup, level):
        self._lookup = lookup
        self._level = level

    def __getattr__(self, name):
        return getattr(self._lookup, name)

    def get_current_to_attr(self, level):
        if level == self._level:
            return _SLOT, True
        return self._lookup.get_current_to_attr(level)


def prefetch_one_level(instances, prefetcher, lookup, level):
    """Django's `prefetch_one_level`, with the query sets of a many-related level made from a template
    where that is provably the same (see above)."""
    relation = _relation(instances, prefetcher, lookup, level)
    if relation is None:
        return PREFETCH_ONE_LEVEL(instances, prefetcher, lookup, level)
    try:
        result = PREFETCH_ONE_LEVEL(instances, prefetcher, _AsList(lookup, level), level)
        lists = [vars(obj).pop(_SLOT) for obj in instances]
    except BaseException:
        for obj in instances:
            vars(obj).pop(_SLOT, None)
        raise
    relation.fill(instances, lists)
    return result


def _relation(instances, prefetcher, lookup, level):
    """The level's relation when its query sets may come from a template, else None."""
    if len(instances) < _MIN_INSTANCES or not _loading.active():
        return None
    to_attr, as_attr = lookup.get_current_to_attr(level)
    if as_attr:
        return None
    leaf = len(lookup.prefetch_through.split("__")) - 1 == level
    if leaf and lookup.queryset is not None:
        return None
    cls = type(instances[0])
    descriptor = getattr(cls, to_attr, None)
    if type(descriptor) not in _DESCRIPTORS or type(prefetcher) is not descriptor.related_manager_cls:
        return None
    if cls.__getattribute__ is not object.__getattribute__ or cls.__setattr__ is not object.__setattr__ \
            or cls._meta.parents or any(getattr(cls, name) is not value for name, value in _MODEL_READS.items()):
        return None
    if not _django_manager(type(prefetcher)) or router.routers:
        return None
    if len({id(obj) for obj in instances}) != len(instances) or any(type(obj) is not cls for obj in instances):
        return None
    return _Relation(cls, to_attr, prefetcher)


def _django_manager(manager_cls) -> bool:
    """True when the generated related manager is Django's own, over a default manager and query set class
    that construct and filter as Django's do."""
    own = vars(manager_cls)
    for name in ("__init__", "get_queryset", "_apply_rel_filters"):
        func = own.get(name)
        if getattr(func, "__module__", None) != _MANAGER_MODULE \
                or not func.__qualname__.startswith(_MANAGER_FACTORIES):
            return False
    base = manager_cls.__mro__[1]
    if any(getattr(base, name) is not func for name, func in _BASE_MANAGER_METHODS.items()):
        return False
    queryset_cls = getattr(manager_cls, "_queryset_class", None)
    return isinstance(queryset_cls, type) and issubclass(queryset_cls, QuerySet) and all(
        getattr(queryset_cls, name) is func for name, func in _QUERYSET_METHODS.items())


class _Relation:
    """One level's many-related prefetch: Django's loop body for the first instances, the template for the
    rest."""

    def __init__(self, cls, to_attr, manager):
        self.cls = cls
        self.to_attr = to_attr
        if hasattr(manager, "source_field"):  # many-to-many
            self.field = None
            self.cache_name = manager.prefetch_cache_name
            related = manager.source_field.related_fields
            self.filter_attnames = [(f"{manager.query_field_name}__{rh.name}", rh.attname) for _, rh in related]
            keys = [field.attname for field in manager.source_field.foreign_related_fields]
        else:  # reverse foreign key
            self.field = manager.field
            remote = manager.field.remote_field
            self.cache_name = remote.cache_name if hasattr(type(remote), "cache_name") else remote.get_cache_name()
            self.filter_attnames = None
            try:
                self.target_attname = manager.field.target_field.attname
            except FieldError:  # several target fields: Django's own code
                self.target_attname = None
            keys = [field.attname for field in manager.field.foreign_related_fields]
        pk = cls._meta.pk
        self.reads = tuple(dict.fromkeys([pk.attname, *keys, *(a for _, a in self.filter_attnames or ())]))
        self.reads_ok = not isinstance(getattr(pk, "attname", None), tuple) and (
            self.filter_attnames is not None or self.target_attname is not None)
        self.template = None

    def fill(self, instances, lists):
        cache_name = self.cache_name
        template = None
        phase = "first"  # then "check" (the template made), "ready" (it made the second one) or "off"
        for obj, vals in zip(instances, lists):
            state = vars(obj)
            if phase == "ready" and self._plain(state):
                qs = template.make(obj, state)
            else:
                plain = self._plain(state)
                manager = getattr(obj, self.to_attr)
                qs = manager.get_queryset()
                if phase == "first":
                    template = _Template.of(self, qs, obj, state) if plain and self.reads_ok else None
                    phase = "off" if template is None else "check"
                elif phase == "check":
                    phase = "ready" if plain and _same(template.make(obj, state), qs) else "off"
            qs._result_cache = vals
            qs._prefetch_done = True
            obj._prefetched_objects_cache[cache_name] = qs

    def _plain(self, state) -> bool:
        """True when the instance's manager would read only set values of its `__dict__` and find no entry for
        the relation in its cache."""
        for name in self.reads:
            value = state.get(name)
            if value is None or (value == "" and self.field is not None):
                return False
        cache = state.get("_prefetched_objects_cache")
        if type(cache) is not dict or "_state" not in state:
            return False
        return self.cache_name not in cache


class _Template:
    """A query set's `__dict__` as Django leaves it for one instance, and how it differs for another."""

    __slots__ = ("relation", "cls", "items")

    @classmethod
    def of(cls, relation, qs, obj, state):
        """The template of `qs`, made by Django for `obj`, or None when it has another shape."""
        items = []
        for key, value in vars(qs).items():
            if key == "_hints":
                if type(value) is not dict or len(value) != 1 or value.get("instance") is not obj:
                    return None
            elif key == "_deferred_filter":
                if type(value) is not tuple or len(value) != 3 or value[0] is not False or value[1] != () \
                        or not _same_dict(value[2], relation.filters(obj, state)):
                    return None
            elif key == "_known_related_objects":
                if not _same_known(value, relation.known(obj, state)):
                    return None
            elif key == "_fetch_mode":
                if value is not obj._state.fetch_mode:
                    return None
            elif key == "_query":
                if type(value) is not Query:
                    return None
                value = value.clone()
            elif key == "_result_cache":
                if value is not None:
                    return None
            elif not _immutable(value):
                return None
            items.append((key, value))
        template = object.__new__(cls)
        template.relation = relation
        template.cls = type(qs)
        template.items = items
        return template

    def make(self, obj, state):
        """The query set Django's manager would make for `obj`."""
        relation = self.relation
        values = {}
        for key, value in self.items:
            if key == "_hints":
                value = {"instance": obj}
            elif key == "_deferred_filter":
                value = (False, (), relation.filters(obj, state))
            elif key == "_known_related_objects":
                value = relation.known(obj, state)
            elif key == "_fetch_mode":
                value = obj._state.fetch_mode
            elif key == "_query":
                value = value.clone()
            values[key] = value
        qs = object.__new__(self.cls)
        object.__setattr__(qs, "__dict__", values)
        return qs


def _filters(relation, obj, state):
    if relation.filter_attnames is not None:
        return {key: state[attname] for key, attname in relation.filter_attnames}
    return {relation.field.name: obj}


def _known(relation, obj, state):
    if relation.field is None:
        return {}
    return {relation.field: {state[relation.target_attname]: obj}}


_Relation.filters = _filters
_Relation.known = _known


def _immutable(value) -> bool:
    if type(value) is tuple:
        return all(_immutable(item) for item in value)
    return type(value) in _IMMUTABLE or isinstance(value, type)


def _same_dict(a, b) -> bool:
    return type(a) is dict and list(a) == list(b) and all(a[k] is b[k] for k in a)


def _same_known(a, b) -> bool:
    if type(a) is not dict or list(a) != list(b):
        return False
    return all(type(a[k]) is dict and list(a[k]) == list(b[k]) and all(a[k][i] is b[k][i] for i in a[k]) for k in a)


def _same(a, b) -> bool:
    """Member-for-member equality of two query sets (and the queries, nodes and containers in them); other
    objects must be the same object."""
    if a is b:
        return True
    kind = type(a)
    if kind is not type(b):
        return False
    if kind is dict:
        return list(a) == list(b) and all(_same(a[k], b[k]) for k in a)
    if kind in (list, tuple):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    if kind in (set, frozenset, int, str, bool, float, bytes):
        return a == b
    if isinstance(a, (QuerySet, Query, tree.Node)):
        return _same(vars(a), vars(b))
    return False
