"""Prefetching many-related objects: the query sets Django leaves in each instance's
`_prefetched_objects_cache`, made from one template instead of a related manager and a filtered query set
per instance.

`prefetch_related("tags")` over a list of books runs one query for every book's tags; then, for each book,
Django's `prefetch_one_level` builds the book's related manager (`book.tags`), asks it for its query set
(a new QuerySet and Query, the relation's filter deferred until the query is used), gives it the book's
tags as its result and stores it in the book's cache. The manager is dropped; the query set stays.

Here the level's query and the matching of related objects to instances make the same calls as Django's
`prefetch_one_level` (the prefetcher's `get_prefetch_querysets`, the additional lookups, the related
objects listed and keyed). Its loop body is then made as Django makes it for the first instances, and for
the rest the query set is made from the first one: the same class, the same attributes set in the same
order, the same immutable values, and the values that depend on the instance made for it (the instance
hint, the deferred filter's values, the known related objects, the fetch mode), with a Query equal to the first
one's, not yet filtered. The template is taken only when the first instance's query set has exactly that
shape, and used only after the query set it makes for the second instance equals, member for member, the
one Django makes for it.

Taken for Django's own many-to-many and reverse foreign key managers only, where:

- the related model's default manager class and its query set class leave every method Django's loop calls
  on them (and the query set's methods a manager stands for) Django's own, anywhere in their MRO, and
  their metaclasses construct as type does: a project's QuerySet or Manager subclass that adds methods
  (as_manager(), from_queryset(), a subclass of either) takes the template; one with its own _clone,
  filter, get_queryset, __init__, ... does not. Neither class has a data descriptor for an attribute
  Django's code sets on the first manager and query set it makes;
- no to_attr or Prefetch query set applies to the level, the lookup's get_current_to_attr is Prefetch's own
  (called here before the level's query, after it by Django), and no database router is configured
  (Django asks the routers per instance);
- the instances are of one class, without parents, each listed once, that reads and sets attributes as
  Python does, whose key column's attribute is Django's own and that has none for _state or
  _prefetched_objects_cache, anywhere in the MRO (the template reads them fewer times than Django and in
  another order: a descriptor or property of a program's there would see it), and the manager reads no
  key but the primary key (no to_field);
- and for each instance while its primary key is set (in its __dict__), its cache has no entry for the
  relation, its state is Django's ModelState and, for a reverse foreign key (whose manager looks up the
  connection of each instance's database: an alias that is not configured raises there), its database is
  the first instance's.

Anything else runs Django's own code: the whole level, or the loop body of an instance the template does
not fit.
"""

from __future__ import annotations

import copy
import functools
import types

from django.core.exceptions import FieldError
from django.db import router
from django.db.models import query as query_module
from django.db.models.base import Model, ModelState
from django.db.models.fields import related_descriptors
from django.db.models.manager import BaseManager, Manager
from django.db.models.query import Prefetch, QuerySet
from django.db.models.query_utils import DeferredAttribute
from django.db.models.sql import Query
from django.utils import tree

from brisal_core import _brisal_core, _installed, _loading

PREFETCH_ONE_LEVEL = vars(query_module)["prefetch_one_level"]
_MIN_INSTANCES = 3  # the first two are Django's own; the template pays from the third
_DESCRIPTORS = (related_descriptors.ReverseManyToOneDescriptor, related_descriptors.ManyToManyDescriptor)
_MANAGER_MODULE = related_descriptors.__name__
_MANAGER_FACTORIES = ("create_reverse_many_to_one_manager.", "create_forward_many_to_many_manager.")
# The generated related manager's functions that Django's loop body calls on it
_RELATED_MANAGER_CALLS = ("__init__", "get_queryset", "_apply_rel_filters", "get_prefetch_cache")
# What the generated managers reach on the related model's default manager class (through super()) and
# on its query set class (the query set they make, filter and fill), besides the attributes the two set on
# their instances. Some of the query set's are called later on the query set a level leaves, or on the
# level's own query, rather than in the loop body (__iter__, _fetch_all, iterator): a class with its own
# keeps Django's code as well, as does a manager class with its own of any of them.
_MANAGER_CALLS = frozenset(("__new__", "__init__", "get_queryset", "__getattribute__", "__getattr__",
                            "__setattr__", "__delattr__"))
_QUERYSET_CALLS = frozenset((
    "__new__", "__init__", "__getattribute__", "__getattr__", "__setattr__", "__delattr__", "_clone", "_chain",
    "filter", "_filter_or_exclude", "_filter_or_exclude_inplace", "_not_support_combined_queries",
    "_next_is_sticky", "_add_hints", "using", "query", "none", "_avoid_cloning", "_disable_cloning",
    "_enable_cloning", "__iter__", "_fetch_all", "iterator"))
# Django's classes those look-ups end in (their definitions checked once per generation of the guard)
_DJANGO_MANAGERS = frozenset(Manager.__mro__)
_DJANGO_QUERYSETS = frozenset(QuerySet.__mro__)
_TYPE_CALL = vars(type)["__call__"]
# The code of the methods Django's from_queryset gives a manager class, each calling the query set's own
_PROXY_CODE = (BaseManager._get_queryset_methods(QuerySet)["filter"].__code__
               if _installed.own(BaseManager, "_get_queryset_methods") else None)
_MODEL_READS = {name: _installed.own_attr(Model, name) for name in ("pk", "_get_pk_val", "_is_pk_set")
                if name in vars(Model)}
# The attributes of a key column whose reads Django's own __get__ makes (the value in the instance's __dict__)
_KEY_ATTRIBUTES = (DeferredAttribute, related_descriptors.ForeignKeyDeferredAttribute)
_KEY_GET = _installed.own_attr(DeferredAttribute, "__get__")
# Read on each instance by Django's loop body and the template, found in its __dict__ when its class has none
_INSTANCE_READS = ("_state", "_prefetched_objects_cache", "__getattr__")
_TO_ATTR = _installed.own_found(Prefetch, "get_current_to_attr")
_ABSENT = object()
_IMMUTABLE = (type(None), bool, int, str, type)
# The kinds of a template's items (see the extension's fill_prefetched)
_CONSTANT, _HINTS, _FILTER, _KNOWN, _FETCH_MODE_KIND, _QUERY, _RESULT_CACHE, _PREFETCH_DONE = range(8)
_fill = _brisal_core.fill_prefetched
_setattr = object.__setattr__


def prefetch_one_level(instances, prefetcher, lookup, level):
    """Django's `prefetch_one_level`, with the query sets of a many-related level made from a template
    where that is provably the same (see above)."""
    relation = _relation(instances, prefetcher, lookup, level)
    if relation is None:
        return PREFETCH_ONE_LEVEL(instances, prefetcher, lookup, level)
    # Up to its loop, what Django's prefetch_one_level does for a related manager (never single)
    if hasattr(prefetcher, "get_prefetch_querysets"):
        found = prefetcher.get_prefetch_querysets(instances, lookup.get_current_querysets(level))
    else:  # Django 4.2
        found = prefetcher.get_prefetch_queryset(instances, lookup.get_current_queryset(level))
    rel_qs, rel_obj_attr, instance_attr, single, cache_name, _ = found
    additional_lookups = [copy.copy(additional) for additional in getattr(rel_qs, "_prefetch_related_lookups", ())]
    if additional_lookups:
        rel_qs._prefetch_related_lookups = ()
    all_related_objects = list(rel_qs)
    rel_obj_cache = {}
    for rel_obj in all_related_objects:
        rel_obj_cache.setdefault(rel_obj_attr(rel_obj), []).append(rel_obj)
    if single:
        raise AssertionError("a related manager's prefetch is never single")
    relation.fill(instances, [rel_obj_cache.get(instance_attr(obj), []) for obj in instances], cache_name)
    return all_related_objects, additional_lookups


def _relation(instances, prefetcher, lookup, level):
    """The level's relation when its query sets may come from a template, else None."""
    if len(instances) < _MIN_INSTANCES or not _loading.active():
        return None
    if _lookup(type(lookup).__mro__, "get_current_to_attr") is not _TO_ATTR:  # called here before the query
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
            or cls._meta.parents or any(getattr(cls, name) is not value for name, value in _MODEL_READS.items()) \
            or not _plain_reads(cls):
        return None
    if not _django_manager(type(prefetcher)) or router.routers:
        return None
    if len({id(obj) for obj in instances}) != len(instances) or any(type(obj) is not cls for obj in instances):
        return None
    return _Relation(cls, to_attr, prefetcher)


def _lookup(mro, name):
    """What the look-up of `name` finds along `mro` (a class's __mro__, or the part of it a super() call
    searches): the value in the first class's __dict__ that has it, _ABSENT where none has."""
    for klass in mro:
        found = vars(klass).get(name, _ABSENT)
        if found is not _ABSENT:
            return found
    return _ABSENT


def _plain_reads(cls) -> bool:
    """True when reading an instance's primary key, state and prefetch cache runs no code of a program (so
    that the template's reads, fewer than Django's and in another order, are not seen): the key column's
    attribute on the class is Django's own, which returns the value in the instance's __dict__, and no
    class in the MRO has an attribute for the others."""
    pk = cls._meta.pk
    found = _lookup(cls.__mro__, pk.attname)
    if type(found) not in _KEY_ATTRIBUTES or _lookup(type(found).__mro__, "__get__") is not _KEY_GET \
            or vars(found).get("field") is not pk:
        return False
    return all(_lookup(cls.__mro__, name) is _ABSENT for name in _INSTANCE_READS)


_django_own: list = [None, False]  # (the guard's generation, whether Django's classes are their own there)


def _django_classes_own() -> bool:
    """True when what the look-ups of _MANAGER_CALLS and _QUERYSET_CALLS find on Django's Manager and
    QuerySet is Django's own (or object's): decided once per generation of the guard, which changes with
    any change of those classes."""
    generation = _installed.generation()
    if _django_own[0] != generation:
        _django_own[:] = [generation, all(_own_found(Manager, name) for name in _MANAGER_CALLS)
                          and all(_own_found(QuerySet, name) for name in _QUERYSET_CALLS)]
    return _django_own[1]


def _own_found(cls, name) -> bool:
    """True when what the look-up of `name` on `cls` finds (if anything) is object's, or the own definition
    of the class that holds it."""
    for klass in cls.__mro__:
        if name in vars(klass):
            return klass is object or _installed.own(klass, name)
    return True


def _factory_function(func) -> bool:
    """True when `func` is a function of Django's related manager factories, as a supported release has it."""
    return type(func) is types.FunctionType and func.__module__ == _MANAGER_MODULE \
        and func.__qualname__.startswith(_MANAGER_FACTORIES) and _installed.known(func)


def _constructed_by_type(cls) -> bool:
    """True when calling the class runs type's own __call__ (no metaclass of a program's steps in)."""
    return _lookup(type(cls).__mro__, "__call__") is _TYPE_CALL


def _adds_only(mro, django_classes, names, proxies=False) -> bool:
    """True when no class of `mro` but Django's `django_classes` defines any of `names` (where `proxies`, but
    the methods from_queryset makes, which call the query set's own): their look-ups find Django's."""
    for klass in mro:
        if klass in django_classes:
            continue
        attrs = vars(klass)
        if attrs.keys().isdisjoint(names):
            continue
        if not proxies or not all(type(attrs[name]) is types.FunctionType and attrs[name].__code__ is _PROXY_CODE
                                  for name in names.intersection(attrs)):
            return False
    return True


def _django_manager(manager_cls) -> bool:
    """True when the generated related manager is Django's own, over a default manager and query set class
    whose look-ups of every method Django's loop body calls on them (and of the query set methods a manager
    would stand for, see _QUERYSET_CALLS) find Django's own, anywhere in their MRO: a project's classes
    that add methods only. The attributes the two set on their instances are checked where the first ones
    are made (_Relation.fill, _template)."""
    own = vars(manager_cls)
    for name in _RELATED_MANAGER_CALLS:
        if not _factory_function(own.get(name)) and (name != "get_prefetch_cache" or name in own):
            return False  # (get_prefetch_cache: a many-to-many manager's since Django 5.0)
    if not all(_factory_function(own[name]) for name in (_MANAGER_CALLS | _QUERYSET_CALLS).intersection(own)) \
            or not _constructed_by_type(manager_cls) or not _django_classes_own():
        return False
    queryset_cls = _lookup(manager_cls.__mro__, "_queryset_class")
    return isinstance(queryset_cls, type) and issubclass(queryset_cls, QuerySet) \
        and _constructed_by_type(queryset_cls) \
        and _adds_only(manager_cls.__mro__[1:], _DJANGO_MANAGERS, _MANAGER_CALLS) \
        and _adds_only(manager_cls.__mro__[1:], _DJANGO_MANAGERS, _QUERYSET_CALLS, proxies=True) \
        and _adds_only(queryset_cls.__mro__, _DJANGO_QUERYSETS, _QUERYSET_CALLS)


def _plain_attributes(cls, attrs) -> bool:
    """True when no class in cls.__mro__ has a data descriptor for any name of `attrs` (the __dict__ of an
    instance of `cls` that Django's code made): anything else there (a plain value, a method) the
    instance's own attribute hides, and the template sets them as Django's code does."""
    for klass in cls.__mro__:
        for name in attrs.keys() & vars(klass).keys():
            kind = type(vars(klass)[name])
            if _lookup(kind.__mro__, "__set__") is not _ABSENT or _lookup(kind.__mro__, "__delete__") is not _ABSENT:
                return False
    return True


class _Relation:
    """One level's many-related prefetch: Django's loop body for the first instances, the template for the
    rest."""

    def __init__(self, cls, to_attr, manager):
        self.to_attr = to_attr
        if hasattr(manager, "source_field"):  # many-to-many
            self.field = None
            related = manager.source_field.related_fields
            self.filter_attnames = [(f"{manager.query_field_name}__{rh.name}", rh.attname) for _, rh in related]
            keys = [field.attname for field in manager.source_field.foreign_related_fields]
        else:  # reverse foreign key
            self.field = manager.field
            self.filter_attnames = None
            try:
                self.target_attname = manager.field.target_field.attname
            except FieldError:  # several target fields: Django's own code
                self.target_attname = None
            keys = [field.attname for field in manager.field.foreign_related_fields]
        # The manager reads the primary key and the relation's keys; the template is taken where those are
        # the primary key alone, which every loaded instance has (it is never deferred).
        self.pk_attname = cls._meta.pk.attname
        reads = {self.pk_attname, *keys, *(a for _, a in self.filter_attnames or ())}
        if self.filter_attnames is None:
            reads.add(self.target_attname)
        self.reads_ok = reads == {self.pk_attname} and type(self.pk_attname) is str
        self.cache_name = None
        self.db = None  # a reverse foreign key's: the first instance's database (see _key)

    def fill(self, instances, lists, cache_name):
        self.cache_name = cache_name
        if not isinstance(instances, list):
            instances = list(instances)
        plan = None
        for index, (obj, vals) in enumerate(zip(instances, lists)):
            if index == 2 and plan is not None:  # the template made the second one: it makes the rest
                _fill(instances, lists, index, plan, self._django)
                return
            key = self._key(obj, index == 0) if index < 2 else None
            manager = getattr(obj, self.to_attr)
            qs = manager.get_queryset()
            qs._result_cache = vals
            qs._prefetch_done = True
            if index == 0:
                plan = None
                if key is not None and self.reads_ok and _plain_attributes(type(manager), vars(manager)):
                    plan = _template(self, qs, obj, key)
            elif index == 1 and plan is not None:
                if key is not None:
                    _fill(instances, lists, 1, plan, self._django, 2)
                    if _same(obj._prefetched_objects_cache[cache_name], qs):
                        continue
                plan = None
            obj._prefetched_objects_cache[cache_name] = qs

    def _django(self, obj, vals):
        """Django's loop body for one instance."""
        manager = getattr(obj, self.to_attr)
        qs = manager.get_queryset()
        qs._result_cache = vals
        qs._prefetch_done = True
        obj._prefetched_objects_cache[self.cache_name] = qs

    def _key(self, obj, first):
        """The instance's primary key when its manager would find it set and no entry for the relation in
        the instance's cache, its state is Django's, and (a reverse foreign key, whose manager looks up the
        connection of the instance's database: a missing one raises) the instance's database is the first
        instance's, which that sets; else None. Reads only what the extension's fill_prefetched reads."""
        key = vars(obj).get(self.pk_attname)
        if key is None or (self.field is not None and isinstance(key, str) and not str.__len__(key)):
            return None
        cache = getattr(obj, "_prefetched_objects_cache", None)
        if type(cache) is not dict or self.cache_name in cache:
            return None
        state = getattr(obj, "_state", None)
        if type(state) is not ModelState:
            return None
        if self.field is not None:
            db = state.db
            if first:
                if db is not None and type(db) is not str:
                    return None
                self.db = db
            elif not (db is self.db or type(db) is str and type(self.db) is str and db == self.db):
                return None
        return key


    def filters(self, obj, key):
        """The manager's core filters for an instance."""
        if self.filter_attnames is not None:
            return {name: key for name, _ in self.filter_attnames}
        return {self.field.name: obj}

    def known(self, obj, key):
        """The known related objects of the manager's query set for an instance."""
        if self.field is None:
            return {}
        return {self.field: {key: obj}}


def _template(relation, qs, obj, key):
    """The plan of the extension's fill_prefetched from `qs`, made by Django for `obj` (its result set
    given): the query set's attributes as Django leaves them, each with how it is made for another
    instance. None when the query set has another shape."""
    if not _plain_attributes(type(qs), vars(qs)):
        return None
    items = []
    for name, value in vars(qs).items():
        kind = _CONSTANT
        if name == "_hints":
            if type(value) is not dict or len(value) != 1 or value.get("instance") is not obj:
                return None
            kind = _HINTS
        elif name == "_deferred_filter":
            if type(value) is not tuple or len(value) != 3 or value[0] is not False or value[1] != () \
                    or not _same_dict(value[2], relation.filters(obj, key)):
                return None
            kind = _FILTER
        elif name == "_known_related_objects":
            if not _same_known(value, relation.known(obj, key)):
                return None
            kind = _KNOWN
        elif name == "_fetch_mode":
            if value is not obj._state.fetch_mode:
                return None
            kind = _FETCH_MODE_KIND
        elif name == "_query":
            value = _query_maker(value)
            if value is None:
                return None
            kind = _QUERY
        elif name == "_result_cache":
            kind = _RESULT_CACHE
        elif name == "_prefetch_done":
            kind = _PREFETCH_DONE
        elif not _immutable(value):
            return None
        items.append((name, kind, value))
    field = relation.field
    filter_names = tuple(name for name, _ in relation.filter_attnames or ())
    query = next(value for name, kind, value in items if kind == _QUERY)
    return (type(qs), tuple(items), relation.pk_attname, relation.cache_name, filter_names, field,
            None if field is None else field.name, query, ModelState, relation.db)


def _query_maker(query):
    """A maker of queries equal to `query` (a new one per call, no container shared): `Query(model)`
    with the attributes in which `query` differs set after, where those are immutable (the query of a
    query set Django's manager has just made, which no filter has touched yet); else a clone of a copy of
    it. None when neither gives an equal query."""
    if type(query) is not Query:
        return None
    fresh = vars(Query(query.model))
    changed = tuple((name, value) for name, value in vars(query).items()
                    if name not in fresh or not _same(fresh[name], value))
    if all(_immutable(value) for _, value in changed):
        maker = functools.partial(_made, query.model, changed)
        if _same(maker(), query):
            return maker
    copy_of = query.clone()
    return copy_of.clone if _same(copy_of.clone(), query) else None


def _made(model, changed):
    query = Query(model)
    for name, value in changed:
        _setattr(query, name, value)
    return query


def _immutable(value) -> bool:
    if type(value) is tuple:
        return all(_immutable(item) for item in value)
    return type(value) in _IMMUTABLE or isinstance(value, type)


def _same_dict(a, b) -> bool:
    return type(a) is dict and list(a) == list(b) and all(a[k] is b[k] for k in a)


def _same_known(a, b) -> bool:
    return type(a) is dict and list(a) == list(b) and all(_same_dict(a[k], b[k]) for k in a)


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
