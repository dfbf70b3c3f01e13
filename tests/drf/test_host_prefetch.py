"""Prefetching many-related objects with brisal_core installed: the query sets left in each instance's
`_prefetched_objects_cache` are Django's, member for member (their Query, deferred filter, hints and known
related objects, each instance's own), with the same SQL and the same calls to routers and to a project's
code; where the template cannot be proven (a to_attr, a Prefetch query set, a proxy's own key, a key
attribute of a program's, a query set or manager class with methods of its own that Django's loop calls,
a router), Django's own code makes them, and an instance on another database than the first gets Django's
loop body."""

import pytest
from django.db import DEFAULT_DB_ALIAS, connection, connections, models
from django.db.models import Prefetch, prefetch_related_objects
from django.db.models.fields import related_descriptors
from django.db.models.manager import BaseManager
from django.db.models.sql import Query
from django.test import override_settings
from django.test.utils import CaptureQueriesContext
from django.utils import tree

from brisal_core import _prefetch
from tests.apps.hostapp.harness import accelerated
from tests.apps.hostapp.models import (
    Author,
    Book,
    Item,
    Label,
    LoudTag,
    Node,
    RestrictedQuerySet,
    Shelf,
    Shop,
    ShopManager,
    Stock,
    Tag,
)
from tests.apps.hostapp.seed import seed


def shape(value, owner):
    """A query set (or anything in it) as code can observe it; the instance that owns the cache is "owner"."""
    if value is owner:
        return "owner"
    if isinstance(value, models.Model):
        return ("instance", type(value).__name__, value.pk)
    if isinstance(value, (models.QuerySet, Query, tree.Node)):
        return (type(value).__name__, [(key, "rows" if key == "_result_cache" else shape(item, owner))
                                       for key, item in vars(value).items()])
    if isinstance(value, dict):
        return ("dict", [(shape(key, owner), shape(item, owner)) for key, item in value.items()])
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [shape(item, owner) for item in value])
    if isinstance(value, (set, frozenset)):
        return (type(value).__name__, sorted(map(repr, value)))
    if isinstance(value, (models.Field, models.ForeignObjectRel, type)):
        return ("object", repr(value))
    if isinstance(value, (int, str, float, bool, type(None))):
        return (type(value).__name__, value)
    return ("other", type(value).__qualname__)


def prefetched(instances):
    """Each instance's prefetched caches: the query sets' members, their rows, the SQL their filters give."""
    out = []
    for obj in instances:
        caches = []
        for name, found in vars(obj).get("_prefetched_objects_cache", {}).items():
            if isinstance(found, models.QuerySet):
                rows = [(type(row).__name__, row.pk, prefetched([row])) for row in found._result_cache]
                caches.append((name, shape(found, obj), rows))
            else:
                caches.append((name, "list", [row.pk for row in found]))
        out.append((type(obj).__name__, obj.pk, caches, [(k, [r.pk for r in v]) for k, v in vars(obj).items()
                                                       if isinstance(v, list)]))
    # the filters apply each to its own query (Django's are separate objects): their SQL after the fact
    sql = [str(found.query) for obj in instances
           for found in vars(obj).get("_prefetched_objects_cache", {}).values() if isinstance(found, models.QuerySet)]
    return out, sql


def run(make):
    with CaptureQueriesContext(connection) as queries:
        instances = make()
    return prefetched(instances), [q["sql"] for q in queries]


def made_from_template(monkeypatch):
    """The query sets made from a template that passed its check (a list: empty when none was)."""
    made, checks = [], []
    fill, same = _prefetch._fill, _prefetch._same

    def counted(instances, lists, start, plan, fallback, end=None):
        made.extend(instances[start:end])
        return fill(instances, lists, start, plan, fallback, *(() if end is None else (end,)))

    def checked(a, b):  # recursive: the outermost call on query sets is the check
        depth.append(a)
        try:
            result = same(a, b)
        finally:
            depth.pop()
        if not depth and isinstance(a, models.QuerySet):
            checks.append(result)
            if not result:
                del made[:]
        return result

    depth = []
    monkeypatch.setattr(_prefetch, "_fill", counted)
    monkeypatch.setattr(_prefetch, "_same", checked)
    return made


def books_with_duplicates():
    books = list(Book.objects.order_by("id"))
    books = books + books[:2]
    prefetch_related_objects(books, "tags")
    return books


# (the load, whether query sets come from the template)
LOADS = {
    "many-to-many": (lambda: list(Book.objects.prefetch_related("tags").order_by("id")), True),
    "many-to-many, reverse": (lambda: list(Tag.objects.prefetch_related("books").order_by("id")), True),
    "reverse foreign key": (lambda: list(Author.objects.prefetch_related("books", "edited").order_by("id")), True),
    "reverse foreign key to self": (lambda: list(Node.objects.prefetch_related("children").order_by("id")), True),
    "keyed by text": (lambda: list(Shelf.objects.prefetch_related("books").order_by("code")), True),
    "nested lookups": (lambda: list(Author.objects.prefetch_related("books__tags", "books__reviews")
                                    .order_by("id")), True),
    "Prefetch without a query set": (lambda: list(Book.objects.prefetch_related(Prefetch("tags")).order_by("id")),
                                     True),
    "Prefetch with a query set": (lambda: list(Book.objects.prefetch_related(
        Prefetch("tags", queryset=Tag.objects.order_by("-name"))).order_by("id")), False),
    "Prefetch with to_attr": (lambda: list(Book.objects.prefetch_related(
        Prefetch("tags", to_attr="tag_list")).order_by("id")), False),
    "a proxy with its own key": (lambda: list(LoudTag.objects.prefetch_related("books").order_by("id")), False),
    "an instance listed twice": (books_with_duplicates, False),
    "select_related then prefetch": (lambda: list(Book.objects.select_related("author")
                                                  .prefetch_related("author__books", "tags").order_by("id")), True),
    # the related model's default manager is of a project's own class that adds methods only
    "a query set class's as_manager(), reverse foreign key": (
        lambda: list(Shop.objects.prefetch_related("items").order_by("id")), True),
    "a query set class's as_manager(), many-to-many, reverse": (
        lambda: list(Label.objects.prefetch_related("items").order_by("id")), True),
    "Manager.from_queryset(), many-to-many": (lambda: list(Item.objects.prefetch_related("labels").order_by("id")),
                                              True),
    "a Manager subclass, reverse foreign key": (lambda: list(Item.objects.prefetch_related("stocks").order_by("id")),
                                                True),
}


def seed_all():
    books = seed(8)
    for name in ("Cy", "Di", "Ed"):
        Author.objects.create(name=name)
    Book.objects.filter(pk__in=[b.pk for b in books[5:]]).update(author=Author.objects.get(name="Cy"))
    root = Node.objects.create(label="root")
    for index in range(4):
        Node.objects.create(label=f"n{index}", parent=root)
    for code in ("a", "b", "c", "d"):
        Shelf.objects.create(code=code).books.set(books[: ord(code) - 96])
    labels = [Label.objects.create(name=f"label {index}") for index in range(4)]
    for index in range(5):
        shop = Shop.objects.create(name=f"shop {index}")
        for number in range(index % 3 + 1):
            item = Item.objects.create(name=f"item {index}.{number}", shop=shop)
            item.labels.set(labels[: (index + number) % 4])
            for count in range(number):
                Stock.objects.create(name=f"stock {count}", item=item)


@pytest.mark.parametrize("load", LOADS)
def test_prefetched_query_sets_equal_django(db, monkeypatch, load):
    seed_all()
    make, templated = LOADS[load]
    with accelerated(), override_settings(BRISAL_CORE={"MODEL_LOADING": "off"}):
        expected = run(make)
    made = made_from_template(monkeypatch)
    with accelerated(), override_settings(BRISAL_CORE={"MODEL_LOADING": "all"}):
        actual = run(make)
    assert actual == expected
    assert bool(made) == templated


def test_each_query_set_keeps_its_own_query(db):
    """Applying one book's deferred filter (reading its query) leaves the other books' queries alone."""
    seed_all()
    with accelerated(), override_settings(BRISAL_CORE={"MODEL_LOADING": "all"}):
        books = list(Book.objects.prefetch_related("tags").order_by("id"))
    first = books[3]._prefetched_objects_cache["tags"]
    str(first.all().query)
    assert first._deferred_filter is None
    for book in books[4:]:
        found = book._prefetched_objects_cache["tags"]
        assert found._deferred_filter is not None and found._query is not first._query
        assert found._hints["instance"] is book and found._hints is not first._hints
        assert sorted(tag.pk for tag in found) == sorted(Book.objects.get(pk=book.pk).tags.values_list("pk", flat=True))


class Recorder:
    calls = []

    def db_for_read(self, model, **hints):
        self.calls.append((model.__name__, type(hints.get("instance")).__name__, getattr(hints.get("instance"), "pk",
                                                                                          None)))
        return None


def test_a_router_sees_every_call(db, monkeypatch):
    seed_all()
    made = made_from_template(monkeypatch)
    outcomes = []
    for mode in ("off", "all"):
        Recorder.calls = []
        with accelerated(), override_settings(BRISAL_CORE={"MODEL_LOADING": mode},
                                              DATABASE_ROUTERS=[f"{__name__}.Recorder"]):
            outcomes.append((run(lambda: list(Author.objects.prefetch_related("books__tags").order_by("id"))),
                             Recorder.calls))
    assert outcomes[0] == outcomes[1] and outcomes[0][1]
    assert not made


def connection_lookups(monkeypatch):
    """The aliases looked up in django.db.connections other than the default one, in order (the first
    look-up of an alias makes its connection; one that is not configured raises)."""
    handler = type(connections)
    lookup = handler.__getitem__
    seen = []

    def recorded(self, alias):
        if alias != DEFAULT_DB_ALIAS:
            seen.append(alias)
        return lookup(self, alias)

    monkeypatch.setattr(handler, "__getitem__", recorded)
    return seen


@pytest.mark.parametrize("at", [1, 2, 4])
@pytest.mark.parametrize("alias", ["nowhere", "other", "default", "", None])
@pytest.mark.parametrize("model, relation", [(Author, "books"), (Book, "tags")])
def test_each_instance_database(db, monkeypatch, model, relation, alias, at):
    """A reverse foreign key's manager looks up the connection of each instance's database (an alias that
    is not configured raises there, after the instances before it have their query sets); a many-to-many
    one reads no database. An instance whose database is not the first instance's (the instances were
    loaded from "default") gets Django's own loop body; the others still come from the template."""
    seed_all()
    seen = connection_lookups(monkeypatch)
    outcomes = []
    for mode in ("off", "all"):
        made = made_from_template(monkeypatch)
        with accelerated(), override_settings(BRISAL_CORE={"MODEL_LOADING": mode}):
            instances = list(model.objects.order_by("id"))
            instances[at]._state.db = alias
            del seen[:]
            with CaptureQueriesContext(connection) as queries:
                try:
                    prefetch_related_objects(instances, relation)
                    result = ("ok",)
                except Exception as exc:  # the exception itself is compared
                    result = ("raise", type(exc), str(exc))
            looked_up = list(seen)
        outcomes.append((result, prefetched(instances), [q["sql"] for q in queries], looked_up))
    assert outcomes[0] == outcomes[1]
    if relation == "books" and alias == "nowhere":
        assert outcomes[0][0][0] == "raise"  # ConnectionDoesNotExist, or on Django 4.2 a ValueError
    if relation == "tags" or alias == "default":  # no instance's database in the way
        assert made


class KeyReads:
    """A data descriptor over a key column that records each read (the instance's class and key) in order."""

    def __init__(self, attname, reads):
        self.attname, self.reads = attname, reads

    def __get__(self, obj, owner=None):
        if obj is None:
            return self
        value = obj.__dict__[self.attname]
        self.reads.append((type(obj).__name__, value))
        return value

    def __set__(self, obj, value):
        obj.__dict__[self.attname] = value


def key_property(attname, reads):
    def read(obj):
        reads.append((type(obj).__name__, obj.__dict__[attname]))
        return obj.__dict__[attname]

    def write(obj, value):
        obj.__dict__[attname] = value

    return property(read, write)


# (the model whose key attribute records its reads, the load, whether any level takes the template)
KEY_READ_LOADS = {
    "reverse foreign key": (Author, lambda: list(Author.objects.prefetch_related("books").order_by("id")), False),
    "many-to-many": (Book, lambda: list(Book.objects.prefetch_related("tags").order_by("id")), False),
    "many-to-many, reverse": (Tag, lambda: list(Tag.objects.prefetch_related("books").order_by("id")), False),
    "a nested level": (Book, lambda: list(Author.objects.prefetch_related("books__tags").order_by("id")), True),
}


@pytest.mark.parametrize("attribute", [KeyReads, key_property])
@pytest.mark.parametrize("load", KEY_READ_LOADS)
def test_a_key_read_through_a_data_descriptor(db, monkeypatch, load, attribute):
    """Django's loop reads each instance's key several times, between its reads of the next instance's; the
    template reads it once, from the instance's __dict__. Where the instances' class has an attribute of
    its own over its key column, Django's code makes that level: the same reads in the same order."""
    seed_all()
    model, make, templated = KEY_READ_LOADS[load]
    reads = []
    monkeypatch.setattr(model, "id", attribute("id", reads))
    made = made_from_template(monkeypatch)
    outcomes = []
    for mode in ("off", "all"):
        del reads[:]
        with accelerated(), override_settings(BRISAL_CORE={"MODEL_LOADING": mode}):
            with CaptureQueriesContext(connection) as queries:
                instances = make()
            read = list(reads)
        outcomes.append((read, prefetched(instances), [q["sql"] for q in queries]))
    assert outcomes[0] == outcomes[1] and outcomes[0][0]
    assert not [obj for obj in made if type(obj) is model]
    assert bool(made) == templated


class LateToAttr(Prefetch):
    """A Prefetch whose get_current_to_attr records its calls among the queries run."""

    events = []

    def get_current_to_attr(self, level):
        self.events.append(("to_attr", self.prefetch_to, level))
        return super().get_current_to_attr(level)


def test_a_prefetch_with_its_own_get_current_to_attr(db, monkeypatch):
    """Django's prefetch_one_level asks the lookup for its to_attr after the level's query: a Prefetch class
    with its own get_current_to_attr keeps Django's code, so its calls and the queries come in Django's
    order."""
    seed_all()
    made = made_from_template(monkeypatch)

    def query(execute, sql, params, many, context):
        LateToAttr.events.append(("query", sql))
        return execute(sql, params, many, context)

    outcomes = []
    for mode in ("off", "all"):
        LateToAttr.events = []
        with accelerated(), override_settings(BRISAL_CORE={"MODEL_LOADING": mode}), connection.execute_wrapper(query):
            instances = list(Author.objects.prefetch_related(LateToAttr("books__tags")).order_by("id"))
        outcomes.append((LateToAttr.events, prefetched(instances)))
    assert outcomes[0] == outcomes[1]
    assert not made


CALLS = []  # calls into the classes below, in order


def recording(base, name):
    """A subclass of `base` (a query set or manager class) whose method `name` records each call, then does
    what the base's does."""

    def call(self, *args, **kwargs):
        CALLS.append((base.__name__, name))
        return getattr(super(cls, self), name)(*args, **kwargs)

    call.__name__ = name
    cls = type(f"Own{name}", (base,), {"__module__": __name__, name: call})
    return cls


class PrefetchDoneSet(models.QuerySet):
    """A property over an attribute Django sets on each query set it makes."""

    @property
    def _prefetch_done(self):
        return self.__dict__["_prefetch_done"]

    @_prefetch_done.setter
    def _prefetch_done(self, value):
        CALLS.append(("set _prefetch_done", value))
        self.__dict__["_prefetch_done"] = value


class DbManager(models.Manager):
    """A property over the manager's database, which each related manager sets and reads."""

    @property
    def _db(self):
        CALLS.append(("read _db",))
        return self.__dict__["_db"]

    @_db.setter
    def _db(self, value):
        self.__dict__["_db"] = value


class Counted(type):
    def __call__(cls, *args, **kwargs):
        CALLS.append(("construct", cls.__name__))
        return super().__call__(*args, **kwargs)


class CountedSet(models.QuerySet, metaclass=Counted):
    pass


def named(self, name):
    return self.filter(name=name)


# (the default manager class of the related model, whether the template is taken)
MANAGER_CLASSES = {
    "a query set class adding a method, as_manager()": (lambda: type(RestrictedQuerySet.as_manager()), True),
    "a query set class adding a method, Manager.from_queryset()": (
        lambda: models.Manager.from_queryset(RestrictedQuerySet), True),
    "a query set class adding a method, BaseManager.from_queryset()": (
        lambda: BaseManager.from_queryset(RestrictedQuerySet), True),
    "a manager class adding a method": (lambda: ShopManager, True),
    "a manager class adding a method, over Manager.from_queryset()": (
        lambda: type("Named", (models.Manager.from_queryset(RestrictedQuerySet),), {"named": named}), True),
    **{f"a query set class with its own {name}": (
        lambda name=name: models.Manager.from_queryset(recording(models.QuerySet, name)), False)
       for name in ("__init__", "_clone", "_chain", "filter", "_filter_or_exclude", "using", "_add_hints",
                    "_next_is_sticky", "_fetch_all", "iterator")},
    **{f"a manager class with its own {name}": (lambda name=name: recording(models.Manager, name), False)
       for name in ("__init__", "get_queryset", "filter")},
    "a query set class with a property over _prefetch_done": (
        lambda: models.Manager.from_queryset(PrefetchDoneSet), False),
    "a manager class with a property over _db": (lambda: DbManager, False),
    "a query set class whose metaclass has its own __call__": (lambda: models.Manager.from_queryset(CountedSet),
                                                               False),
}


@pytest.mark.parametrize("model, relation", [(Author, "books"), (Book, "tags"), (Tag, "books")])
@pytest.mark.parametrize("manager", MANAGER_CLASSES)
def test_a_project_default_manager(db, monkeypatch, manager, model, relation):
    """The related managers Django builds subclass the related model's default manager class, whose query
    set class makes the query sets. The template is taken where every method Django's loop calls on them
    is Django's own (a project's classes adding methods only); else Django's code runs: the same query
    sets, SQL and calls into the project's classes in the same order."""
    seed_all()
    manager_cls, templated = MANAGER_CLASSES[manager]
    descriptor = vars(model)[relation]
    if type(descriptor) is related_descriptors.ReverseManyToOneDescriptor:
        related_cls = related_descriptors.create_reverse_many_to_one_manager(manager_cls(), descriptor.rel)
    else:
        related_cls = related_descriptors.create_forward_many_to_many_manager(manager_cls(), descriptor.rel,
                                                                               reverse=descriptor.reverse)
    monkeypatch.setattr(descriptor, "related_manager_cls", related_cls)
    made = made_from_template(monkeypatch)
    outcomes = []
    for mode in ("off", "all"):
        del CALLS[:]
        with accelerated(), override_settings(BRISAL_CORE={"MODEL_LOADING": mode}):
            with CaptureQueriesContext(connection) as queries:
                instances = list(model.objects.prefetch_related(relation).order_by("id"))
            calls = list(CALLS)
        outcomes.append((calls, prefetched(instances), [q["sql"] for q in queries]))
    assert outcomes[0] == outcomes[1]
    assert bool(made) == templated


@pytest.mark.parametrize("cls, name", [(models.QuerySet, "_clone"), (models.QuerySet, "filter"),
                                       (BaseManager, "get_queryset"), (BaseManager, "__init__")])
def test_django_classes_replaced(db, monkeypatch, cls, name):
    """A project that replaces one of the methods on Django's own QuerySet or manager class keeps Django's
    code: the replacement is called as often, in the same order."""
    seed_all()
    replaced = vars(cls)[name]

    def replacement(self, *args, **kwargs):
        CALLS.append((cls.__name__, name))
        return replaced(self, *args, **kwargs)

    monkeypatch.setattr(cls, name, replacement)
    made = made_from_template(monkeypatch)
    outcomes = []
    for mode in ("off", "all"):
        del CALLS[:]
        with accelerated(), override_settings(BRISAL_CORE={"MODEL_LOADING": mode}):
            with CaptureQueriesContext(connection) as queries:
                instances = list(Author.objects.prefetch_related("books__tags").order_by("id"))
            calls = list(CALLS)
        outcomes.append((calls, prefetched(instances), [q["sql"] for q in queries]))
    assert outcomes[0] == outcomes[1] and outcomes[0][0]
    assert not made


def test_a_custom_query_set_keeps_django_code(db, monkeypatch):
    seed_all()

    class Counting(models.QuerySet):
        clones = 0  # calls of filter(), which every manager's query set is made with

        def filter(self, *args, **kwargs):
            Counting.clones += 1
            return super().filter(*args, **kwargs)

    monkeypatch.setattr(Book.tags.related_manager_cls, "_queryset_class", Counting)
    made = made_from_template(monkeypatch)
    counts = []
    for mode in ("off", "all"):
        Counting.clones = 0
        with accelerated(), override_settings(BRISAL_CORE={"MODEL_LOADING": mode}):
            result = run(lambda: list(Book.objects.prefetch_related("tags").order_by("id")))
        counts.append((result, Counting.clones))
    assert counts[0] == counts[1] and counts[0][1]
    assert not made


def test_views_scope_and_uninstall(db, monkeypatch):
    seed_all()
    made = made_from_template(monkeypatch)
    with accelerated():
        list(Book.objects.prefetch_related("tags"))  # outside a view: Django's own loop
    assert not made
    from django.db.models import query as query_module

    assert query_module.prefetch_one_level is _prefetch.PREFETCH_ONE_LEVEL


def test_fill_prefetched_refuses_bad_arguments():
    from brisal_core import _brisal_core

    def plan(items=(), state_class=dict):
        return (dict, items, "id", "tags", (), None, None, list, state_class, None)

    for args, error in (((), TypeError), (([], [], 0, plan()), TypeError), ((None, [], 0, plan(), print), TypeError),
                        (([object()], [], 0, plan(), print), TypeError), (([], [], 0, (), print), TypeError),
                        (([], [], 0, plan()[:8], print), TypeError),
                        (([], [], 0, plan(state_class=None), print), TypeError),
                        (([], [], 0, plan([("a", 0, 1)]), print), TypeError),
                        (([], [], 0, plan((("a", 0),)), print), TypeError),
                        (([], [], 0, plan((("a", 9, 1),)), print), ValueError)):
        with pytest.raises(error):
            _brisal_core.fill_prefetched(*args)
    assert _brisal_core.fill_prefetched([], [], 0, plan(), print, None) is None
