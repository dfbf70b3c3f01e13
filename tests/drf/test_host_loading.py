"""Model loading with brisal_core installed: the instances a query set builds natively are the ones
Django builds (their __dict__ with its keys in order, their _state, the related objects
cached by select_related, the prefetched caches), with the same SQL; receivers of the init signals, the
setting and its scope decide where it runs."""

import contextlib
import re

import pytest
from asgiref.sync import async_to_sync
from django.db import connection, connections
from django.db.models import BooleanField, Count, ExpressionWrapper, Min, Prefetch, Q, Sum, signals
from django.test import override_settings
from django.test.utils import CaptureQueriesContext
from rest_framework import generics, serializers
from rest_framework.test import APIRequestFactory

from brisal_core import _loading
from tests.apps.hostapp.harness import accelerated
from tests.apps.hostapp.models import Author, Book, LoudTag, Node, Review
from tests.apps.hostapp.seed import seed
from tests.apps.loadapp.models import (CALLS, ActiveDevice, AuditedPlace, BracketedPlace, ClonedInterface,
                                       CloningQuerySet, Comment, Device, Interface, Label, NormalisedPlace, Note,
                                       Picture, Place, Restaurant, Site, VirtualDevice)


def picture(obj, depth=0):
    """Everything code can observe of a loaded instance, recursively through its caches."""
    if not hasattr(obj, "_state"):
        return ("value", type(obj).__name__, repr(obj))
    own = [(key, picture(value, depth) if key != "_state" else None) for key, value in vars(obj).items()]
    state = vars(obj._state)
    cached = {}
    if depth < 3:
        cached = {name: picture(value, depth + 1) for name, value in state.get("fields_cache", {}).items()}
    prefetched = {}
    for name, found in getattr(obj, "_prefetched_objects_cache", {}).items():
        rows = list(found) if hasattr(found, "_result_cache") else found
        prefetched[name] = (type(found).__name__, [picture(row, depth + 1) for row in rows])
    return (type(obj).__name__, own, [(k, v) for k, v in state.items() if k != "fields_cache"], sorted(state),
            cached, prefetched)


def loaded(make):
    """(pictures of the instances `make()` loads, the SQL it ran, server-side cursors' names left out)."""
    with CaptureQueriesContext(connection) as queries:
        rows = list(make())
    return [picture(row) for row in rows], [re.sub(r"_django_curs_\w+", "cursor", q["sql"]) for q in queries]


def _native_count():
    return _loading.LOADER.built + _loading.INIT.built


class native_calls:  # noqa: N801 (read like a list of the rows built natively since it was made)
    """How many instances the extension has set up natively (built by the loader, or by Model.__init__'s
    native body) since this was made."""

    def __init__(self, monkeypatch=None):
        self.start = _native_count()

    def __len__(self):
        return _native_count() - self.start


LOADS = {
    "plain": lambda: Book.objects.order_by("id"),
    "select_related, nullable": lambda: Book.objects.select_related("author", "editor").order_by("id"),
    "select_related, chained and reverse one-to-one": lambda: Review.objects.select_related(
        "book__author__profile").order_by("id"),
    "prefetch_related": lambda: Book.objects.prefetch_related("tags", "reviews").order_by("id"),
    "Prefetch with a query set and to_attr": lambda: Author.objects.prefetch_related(
        Prefetch("books", queryset=Book.objects.order_by("-id"), to_attr="latest")).order_by("id"),
    "deferred fields": lambda: Book.objects.only("title", "author").order_by("id"),
    "annotation": lambda: Author.objects.annotate(n=Count("books")).order_by("id"),
    "proxy": lambda: LoudTag.objects.order_by("id"),
    "self reference": lambda: Node.objects.select_related("parent").order_by("id"),
    "known related objects": lambda: Author.objects.order_by("id").first().books.order_by("id"),
    "multi-table inheritance, child": lambda: Restaurant.objects.order_by("id"),
    "multi-table inheritance, parent with its child": lambda: Place.objects.select_related("restaurant")
    .prefetch_related("restaurant").order_by("id"),
    "generic relation prefetched": lambda: Note.objects.prefetch_related("comments").order_by("id"),
    "generic foreign key prefetched": lambda: Comment.objects.prefetch_related("target").order_by("id"),
    "a class with Django's own post_init receiver": lambda: Picture.objects.order_by("id"),
    "a mixin after Model with an __init__ of its own": lambda: AuditedPlace.objects.order_by("id"),
    "a __setattr__ of its own": lambda: NormalisedPlace.objects.order_by("id"),
    "a metaclass with its own __call__": lambda: BracketedPlace.objects.order_by("id"),
    "iterator() in chunks, with a prefetch": lambda: Book.objects.select_related("author")
    .prefetch_related("tags").order_by("id").iterator(chunk_size=2),
    "async iteration": lambda: async_to_sync(_collect)(Book.objects.select_related("editor").order_by("id")),
}


async def _collect(queryset):
    return [obj async for obj in queryset]
# Loads that Django's own code makes, whatever the setting: no row of them is built natively
DJANGO_ONLY: set = set()


def seed_more():
    import datetime

    for index in range(4):
        Place.objects.create(name=f"place {index}")
        Restaurant.objects.create(name=f"restaurant {index}", serves_pizza=index % 2 == 0,
                                  opened=datetime.datetime(2024, 1, 1 + index, tzinfo=datetime.timezone.utc))
    notes = [Note.objects.create(title=f"note {index}") for index in range(4)]
    for index, note in enumerate(notes):
        for number in range(index):
            Comment.objects.create(target=note, text=f"comment {number}")
    Comment.objects.create(target=Place.objects.first(), text="on a place")
    for _ in range(3):
        Picture.objects.create()


@pytest.mark.parametrize("load", LOADS)
def test_loaded_instances_equal_django(db, monkeypatch, load):
    seed()
    seed_more()
    root = Node.objects.create(label="root")
    Node.objects.create(label="leaf", parent=root)
    make = LOADS[load]
    with accelerated(), override_settings(BRISAL_CORE={"MODEL_LOADING": "off"}):
        expected = loaded(make)
    calls = native_calls(monkeypatch)
    with accelerated(), override_settings(BRISAL_CORE={"MODEL_LOADING": "all"}):
        actual = loaded(make)
    assert actual == expected
    assert bool(calls) != (load in DJANGO_ONLY)


def test_a_receiver_connected_later_is_seen(db, monkeypatch):
    seed()
    seen = []

    def receiver(sender, instance, **kwargs):
        seen.append(("post_init", instance.__dict__.get("title")))

    calls = native_calls(monkeypatch)
    count = Book.objects.count()
    with accelerated(), override_settings(BRISAL_CORE={"MODEL_LOADING": "all"}):
        list(Book.objects.order_by("id"))
        assert len(calls) == count
        signals.post_init.connect(receiver, sender=Book)
        try:
            with_receiver = loaded(lambda: Book.objects.order_by("id"))
            during = len(calls) - count
        finally:
            signals.post_init.disconnect(receiver, sender=Book)
        list(Book.objects.order_by("id"))
    # With the receiver connected each row is still set up natively (by Model.__init__'s body, which sends
    # the signal through Signal.send); after the disconnection too
    assert during == count and len(calls) == 3 * count
    assert [title for _, title in seen] == list(Book.objects.order_by("id").values_list("title", flat=True))
    with accelerated(), override_settings(BRISAL_CORE={"MODEL_LOADING": "off"}):
        assert with_receiver == loaded(lambda: Book.objects.order_by("id"))


class ToOther:
    """A router that sends the test apps' reads and writes to the "other" database, recording the reads."""

    reads = []

    def db_for_read(self, model, **hints):
        instance = hints.get("instance")
        self.reads.append((model.__name__, type(instance).__name__, getattr(instance, "pk", None)))
        return "other"

    def db_for_write(self, model, **hints):
        return "other"


def loaded_from_both(make):
    """As loaded(), with the SQL run on each database."""
    with CaptureQueriesContext(connections["other"]) as other:
        pictures, sql = loaded(make)
    return pictures, sql, [q["sql"] for q in other]


@pytest.mark.parametrize("routed", [False, True], ids=["using", "router"])
@pytest.mark.parametrize("model", ["books", "authors"])
def test_loads_from_a_second_database_equal_django(db, other_db, routed, model):
    seed(books=2)  # a default database with other rows: a load from the wrong one is seen
    with override_settings(DATABASE_ROUTERS=[f"{__name__}.ToOther"]):
        seed()
    if model == "books":
        make = lambda: (Book.objects if routed else Book.objects.using("other")).select_related(  # noqa: E731
            "author", "editor").prefetch_related("tags", "reviews").order_by("id")
    else:
        make = lambda: (Author.objects if routed else Author.objects.using("other")).prefetch_related(  # noqa: E731
            "books__tags", "profile").order_by("id")
    outcomes = []
    calls = native_calls()
    for mode in ("off", "all"):
        ToOther.reads = []
        with accelerated(), override_settings(BRISAL_CORE={"MODEL_LOADING": mode},
                                              DATABASE_ROUTERS=[f"{__name__}.ToOther"] if routed else []):
            outcomes.append((loaded_from_both(make), ToOther.reads))
        if mode == "off":
            assert not calls
    (pictures, default_sql, other_sql), reads = outcomes[0]
    assert outcomes[1] == outcomes[0]
    assert not default_sql and other_sql and pictures and bool(reads) == routed
    assert calls


class BookList(generics.ListAPIView):
    queryset = Book.objects.order_by("id")

    class serializer_class(serializers.ModelSerializer):
        class Meta:
            model = Book
            fields = ["id", "title"]


@pytest.mark.parametrize("mode", [None, "views", "all", "off"])
def test_the_setting_decides_where_loading_runs(db, monkeypatch, mode):
    seed()
    calls = native_calls(monkeypatch)
    settings = {} if mode is None else {"BRISAL_CORE": {"MODEL_LOADING": mode}}
    with accelerated(), override_settings(**settings):
        list(Book.objects.all())
        outside = len(calls)
        response = BookList.as_view()(APIRequestFactory().get("/books/"))
        inside = len(calls) - outside
    assert response.status_code == 200
    count = Book.objects.count()
    assert (outside, inside) == {None: (0, count), "views": (0, count), "all": (count, count), "off": (0, 0)}[mode]


def test_a_bad_setting_is_a_clear_error(db):
    seed()
    for setting in ({"MODEL_LOADING": "sometimes"}, "views"):
        with accelerated(), override_settings(BRISAL_CORE=setting):
            with pytest.raises(Exception, match="BRISAL_CORE") as raised:
                list(Book.objects.all())
        assert type(raised.value).__name__ == "ImproperlyConfigured"


def test_uninstall_gives_django_loading_back(db):
    from django.db.models import Model

    original = vars(Model)["from_db"]
    with accelerated():
        assert vars(Model)["from_db"] is not original
    assert vars(Model)["from_db"] is original


def test_build_instance_errors_and_references(db):
    """The native constructor's own errors, and no reference kept on success or failure."""
    from django.db.models.base import DEFERRED, ModelState

    from brisal_core._brisal_core import build_instance
    from tests.support.leaks import check_no_leak

    seed()
    book = Book.objects.order_by("id").first()
    fields = Book._meta.concrete_fields
    values = tuple(getattr(book, field.attname) for field in fields)
    made = build_instance(Book, ModelState, fields, values, "default", None, DEFERRED)
    assert vars(made) == vars(book) | {"_state": made._state} and made._state.db == "default"
    for args, error in (((Book, ModelState, fields, values[:-1], "default", None, DEFERRED), ValueError),
                        ((Book, ModelState, fields, values, "default", None), TypeError),
                        ((Book, ModelState, list(fields), values, "default", None, DEFERRED), TypeError),
                        ((Book, ModelState, fields, 5, "default", None, DEFERRED), TypeError)):
        with pytest.raises(error):
            build_instance(*args)

    class Refusing(ModelState):
        def __setattr__(self, name, value):
            if name == "adding":
                raise RuntimeError(name)
            super().__setattr__(name, value)

    with pytest.raises(RuntimeError, match="adding"):
        build_instance(Book, Refusing, fields, values, "default", None, DEFERRED)

    def fail():
        try:
            build_instance(Book, Refusing, fields, values, "default", None, DEFERRED)
        except RuntimeError:
            pass

    check_no_leak(lambda: build_instance(Book, ModelState, fields, values, "default", None, DEFERRED),
                  Book, ModelState, *values, rounds=500)
    check_no_leak(fail, Book, Refusing, *values, rounds=500)


def test_the_loader_keeps_no_reference(db):
    """The loader on its native path, on Django's path and when the setting is invalid: no reference kept."""
    from tests.support.leaks import check_no_leak

    seed()
    book = Book.objects.order_by("id").first()
    fields = Book._meta.concrete_fields
    names = [field.attname for field in fields]
    values = [getattr(book, name) for name in names]
    loader = _loading.LOADER
    with accelerated(), override_settings(BRISAL_CORE={"MODEL_LOADING": "all"}):
        made = loader(Book, "default", names, values)
        assert vars(made) == vars(book) | {"_state": made._state}
        check_no_leak(lambda: loader(Book, "default", names, values), Book, *values, rounds=500)
        check_no_leak(lambda: loader(Book, "default", names[:3], values[:3]), Book, *values, rounds=500)
    with accelerated(), override_settings(BRISAL_CORE={"MODEL_LOADING": "never"}):
        def invalid():
            with pytest.raises(Exception, match="BRISAL_CORE"):
                loader(Book, "default", names, values)

        check_no_leak(invalid, Book, *values, rounds=200)
    with pytest.raises(TypeError):
        _brisal_core_loader(in_view=None)


def _brisal_core_loader(**changed):
    from brisal_core import _brisal_core

    given = dict(settings_dict={}, empty=object(), fallback=[], in_view=_loading._in_view, mode=_loading._mode,
                 model_init=None, object_new=None, pre_init=None, post_init=None, no_receivers=None,
                 state_class=object, deferred=None, django=print, fetch_mode=False)
    return _brisal_core.ModelLoader(**given | changed)


def _values(make):
    return [[(type(v).__name__, repr(v)) for v in row] for row in make()]


@contextlib.contextmanager
def _database_time_zone(name):
    saved = connection.settings_dict.get("TIME_ZONE")
    connection.settings_dict["TIME_ZONE"] = name
    for cached in ("timezone", "timezone_name"):
        connection.__dict__.pop(cached, None)
    try:
        yield
    finally:
        connection.settings_dict["TIME_ZONE"] = saved
        for cached in ("timezone", "timezone_name"):
            connection.__dict__.pop(cached, None)


COLUMNS = ("uid", "price", "in_print", "created", "published", "opens", "duration", "extra", "rating")
CONVERTED = {
    "columns": lambda: Book.objects.order_by("id").values_list(*COLUMNS),
    "computed": lambda: Book.objects.order_by("id").annotate(
        big=ExpressionWrapper(Q(pages__gt=102), output_field=BooleanField()), total=Sum("price"),
        first=Min("created")).values_list("big", "total", "first"),
    "instances": lambda: ([getattr(b, c) for c in COLUMNS] for b in Book.objects.order_by("id")),
}


@pytest.mark.parametrize("settings", [{}, {"USE_TZ": False}, "Europe/Paris"], ids=["UTC", "naive", "zone"])
@pytest.mark.parametrize("load", CONVERTED)
def test_converted_values_equal_django(db, monkeypatch, load, settings):
    """The backend's converters, natively where the extension knows them: the same values and types,
    stored uuids in upper case and with dashes included, the time zone settings read per query."""
    seed()
    sqlite = connection.vendor == "sqlite"  # where uuids are text, and the backend's converters native
    with connection.cursor() as cursor:
        if sqlite:
            cursor.execute("UPDATE hostapp_book SET uid = upper(uid) WHERE id % 2 = 0")
            cursor.execute("UPDATE hostapp_book SET uid = substr(uid, 1, 8) || '-' || substr(uid, 9, 4) || '-' || "
                           "substr(uid, 13, 4) || '-' || substr(uid, 17, 4) || '-' || substr(uid, 21) WHERE id = 3")
    kinds = []
    step = _loading._step

    def spied(converter):
        made = step(converter)
        kinds.append(made[0])
        return made

    monkeypatch.setattr(_loading, "_step", spied)
    zone = _database_time_zone(settings) if isinstance(settings, str) else contextlib.nullcontext()
    overrides = settings if isinstance(settings, dict) else {}
    with zone, override_settings(**overrides):
        with accelerated(), override_settings(BRISAL_CORE={"MODEL_LOADING": "off"}):
            expected = _values(CONVERTED[load])
        assert not kinds
        with accelerated(), override_settings(BRISAL_CORE={"MODEL_LOADING": "all"}):
            actual = _values(CONVERTED[load])
    assert actual == expected
    if not sqlite:
        assert set(kinds) <= {_loading._CALL}
    elif load == "computed":
        assert _loading._BOOL in kinds
    else:
        native = {_loading._UUID, _loading._BOOL, _loading._DATETIME, _loading._DATE}
        assert native <= set(kinds) and {_loading._DECIMAL, _loading._DECIMAL_METHOD} & set(kinds)


def test_a_failing_converter_ends_the_rows(db):
    """A converter's error reaches the caller, and the rows end there as Django's generator does."""
    from brisal_core import _brisal_core

    def failing(value, expression, connection):
        if value == 2:
            raise ValueError("bad value")
        return value * 10

    rows = _brisal_core.ConvertedRows([(1,), (2,), (3,)], ((0, ((0, failing),), None),), None)
    assert next(rows) == [10]
    with pytest.raises(ValueError, match="bad value"):
        next(rows)
    assert list(rows) == []
    with pytest.raises(IndexError):
        list(_brisal_core.ConvertedRows([(1,)], ((3, ((0, failing),), None),), None))
    for plan, error in ((((0, ((9, failing),), None),), ValueError), (((0, ((3, failing),), None),), TypeError),
                        (((0, (("0", failing),), None),), TypeError), ((("0", (), None),), TypeError)):
        with pytest.raises(error):
            _brisal_core.ConvertedRows([(1,)], plan, None)  # refused before any row is read


# --- the shapes real projects give their models: __init__ of their own, receivers, query set classes -------

def seed_shapes():
    sites = [Site.objects.create(name=f"site {index}") for index in range(3)]
    labels = [Label.objects.create(name=f"label {index}") for index in range(4)]
    for index in range(7):
        make = VirtualDevice if index % 3 == 2 else Device
        extra = {"cluster": f"cluster {index}"} if make is VirtualDevice else {}
        device = make.objects.create(name=f"device {index}", site=sites[index % 3], changed_by="seed",
                                     status="active" if index % 2 else "planned", **extra)
        device.labels.set(labels[:index % 4])
        for number in range(index % 3):
            Interface.objects.create(name=f"eth{number}", device=device)


SHAPE_LOADS = {
    "own __init__ chain, select_related and two prefetches": lambda: Device.objects.select_related("site")
    .prefetch_related("labels", "interfaces").order_by("id"),
    "a query set class of the project's own, prefetched through": lambda: Site.objects.prefetch_related(
        "devices__labels").order_by("id"),
    "a manager of the project's own": lambda: Label.objects.prefetch_related("devices").order_by("id"),
    "the query set's own method": lambda: Device.objects.restrict().filter(status="active").order_by("id"),
    "proxy child": lambda: ActiveDevice.objects.select_related("site").order_by("id"),
    "multi-table child": lambda: VirtualDevice.objects.select_related("site").prefetch_related("labels")
    .order_by("id"),
    "a query set class with its own _clone": lambda: ClonedInterface.objects.select_related("device__site")
    .order_by("id"),
    "deferred fields": lambda: Device.objects.only("name", "site").order_by("id"),
    "a mixin after Model": lambda: AuditedPlace.objects.order_by("id"),
}


def _tree_receiver(sender, instance, **kwargs):
    CALLS.append(("tree post_init", sender.__name__))
    instance._tree_seen = True


def _tracking_receiver(sender, instance, **kwargs):
    # reads the loaded fields, as change-tracking packages do
    instance._snapshot = {field.attname: instance.__dict__.get(field.attname) for field in sender._meta.concrete_fields}
    CALLS.append(("tracking post_init", sender.__name__, instance._snapshot.get("name")))


def _pre_receiver(sender, args, kwargs, **named):
    CALLS.append(("pre_init", sender.__name__, tuple(args), dict(kwargs)))


RECEIVERS = {
    "none": [],
    "post_init for every model": [(signals.post_init, _tree_receiver, None)],
    "post_init for one class": [(signals.post_init, _tracking_receiver, Device)],
    "pre_init and post_init": [(signals.pre_init, _pre_receiver, None), (signals.post_init, _tracking_receiver, None)],
    "two post_init receivers": [(signals.post_init, _tree_receiver, None), (signals.post_init, _tracking_receiver, None)],
}


@contextlib.contextmanager
def connected(receivers):
    for signal, receiver, sender in receivers:
        signal.connect(receiver, sender=sender)
    try:
        yield
    finally:
        for signal, receiver, sender in receivers:
            signal.disconnect(receiver, sender=sender)


@pytest.mark.parametrize("receivers", RECEIVERS)
@pytest.mark.parametrize("load", SHAPE_LOADS)
def test_real_model_shapes_equal_django(db, load, receivers):
    """The loaded instances, the SQL, and every call into the project's code (its __init__ methods, the
    receivers, a query set's _clone) in order, as Django's own loading gives them."""
    seed_shapes()
    Place.objects.create(name="a place")
    outcomes = []
    calls = native_calls()
    for mode in ("off", "all"):
        CALLS.clear()
        CloningQuerySet.clones = 0
        with accelerated(), override_settings(BRISAL_CORE={"MODEL_LOADING": mode}), connected(RECEIVERS[receivers]):
            outcomes.append((loaded(SHAPE_LOADS[load]), list(CALLS), CloningQuerySet.clones))
        if mode == "off":
            assert not calls
    assert outcomes[1] == outcomes[0]
    assert outcomes[0][0][0] and calls


class DeviceList(generics.ListAPIView):
    queryset = Device.objects.select_related("site").prefetch_related("labels").order_by("id")

    class serializer_class(serializers.ModelSerializer):
        site = serializers.StringRelatedField()
        original_site = serializers.IntegerField(source="_original_site")

        class Meta:
            model = Device
            fields = ["id", "name", "site", "labels", "original_site"]


class AuditedList(generics.ListAPIView):
    queryset = AuditedPlace.objects.order_by("id")

    class serializer_class(serializers.ModelSerializer):
        original_name = serializers.CharField()

        class Meta:
            model = AuditedPlace
            fields = ["id", "name", "original_name"]


@pytest.mark.parametrize("view", [DeviceList, AuditedList], ids=["own __init__", "mixin after Model"])
def test_real_model_shapes_through_a_view(db, view):
    """In the default scope (a DRF view), what the project's __init__ methods set is there."""
    seed_shapes()
    Place.objects.create(name="a place")
    outcomes = []
    calls = native_calls()
    for settings in ({"BRISAL_CORE": {"MODEL_LOADING": "off"}}, {}):
        CALLS.clear()
        with accelerated(), override_settings(**settings), CaptureQueriesContext(connection) as queries:
            response = view.as_view()(APIRequestFactory().get("/"))
            outcomes.append((response.status_code, response.data, list(CALLS), [q["sql"] for q in queries]))
    assert outcomes[1] == outcomes[0] and outcomes[0][1]
    assert calls


HOW_LOADED = {
    Book: "native (everywhere): built without running Python code",
    Device: "native (everywhere): Model.__init__'s body, with the code Django runs too: Device.__init__, "
            "ChangeLogged.__init__",
    AuditedPlace: "native (everywhere): Model.__init__'s body, with the code Django runs too: Audited.__init__",
    NormalisedPlace: "native (everywhere): Model.__init__'s body, with the code Django runs too: "
                     "NormalisedPlace.__setattr__",
    BracketedPlace: "native (everywhere): Model.__init__'s body, with the code Django runs too: Bracketing.__call__",
    Picture: "native (everywhere): Model.__init__'s body, with the code Django runs too: a post_init receiver",
}


def test_explain_and_stats_say_how_each_model_is_loaded(db):
    import brisal_core

    with accelerated(), override_settings(BRISAL_CORE={"MODEL_LOADING": "all"}):
        for model, expected in HOW_LOADED.items():
            assert _loading.how_loaded(model) == expected
        models = brisal_core.stats()["loading"]["models"]
        assert models[f"{Device.__module__}.Device"] == HOW_LOADED[Device]
        assert "(rows of Device: native (everywhere): Model.__init__'s body" in brisal_core.explain(
            DeviceList.serializer_class())
    with accelerated(), override_settings(BRISAL_CORE={"MODEL_LOADING": "off"}):
        assert _loading.how_loaded(Book) == "Django's own code: MODEL_LOADING is \"off\""
    assert _loading.how_loaded(Book) == "Django's own code: brisal_core is not installed"


class _Listener:
    def __init__(self, name):
        self.name = name

    def on_post_init(self, sender, instance, **kwargs):
        CALLS.append((self.name, sender.__name__, instance.__dict__.get("name")))


def _strong(sender, instance, signal, **kwargs):
    CALLS.append(("strong", sender.__name__, signal is signals.post_init, sorted(kwargs)))


def _failing(sender, instance, **kwargs):
    if instance.__dict__.get("name") == "device 3":
        raise LookupError("no such device")


async def _async_receiver(sender, instance, **kwargs):
    CALLS.append(("async", sender.__name__))


def _receiver_cases():
    cases = {
        "a bound method, held weakly": lambda: [(signals.post_init, _LISTENER.on_post_init, Device, True)],
        "a function held strongly": lambda: [(signals.post_init, _strong, None, False)],
        "a receiver that raises": lambda: [(signals.post_init, _failing, Device, False)],
        "a dead receiver among live ones": lambda: [(signals.post_init, _Listener("dead").on_post_init, None, True),
                                                    (signals.post_init, _strong, Device, False)],
    }
    if hasattr(signals.post_init, "asend"):  # a Django that calls asynchronous receivers
        cases["an asynchronous receiver"] = lambda: [(signals.post_init, _async_receiver, Device, False)]
    return cases


_LISTENER = _Listener("bound")
RECEIVER_CASES = _receiver_cases()


@pytest.mark.parametrize("case", RECEIVER_CASES)
def test_receivers_are_called_as_django_calls_them(db, case):
    """Model.__init__'s native body sends post_init as Django's Signal.send does: the same receivers, with
    the same arguments, in the same order; an exception raised by one is the load's."""
    seed_shapes()
    outcomes = []
    for mode in ("off", "all"):
        CALLS.clear()
        receivers = RECEIVER_CASES[case]()  # the bound methods' objects die here: a dead receiver
        for signal, receiver, sender, weak in receivers:
            signal.connect(receiver, sender=sender, weak=weak)
        del receivers
        try:
            with accelerated(), override_settings(BRISAL_CORE={"MODEL_LOADING": mode}):
                try:
                    outcome = loaded(lambda: Device.objects.order_by("id"))[0]
                except LookupError as error:
                    outcome = repr(error)
            outcomes.append((outcome, list(CALLS)))
        finally:
            for receiver in (_strong, _failing, _async_receiver, _LISTENER.on_post_init):
                signals.post_init.disconnect(receiver, sender=Device)
                signals.post_init.disconnect(receiver)
    assert outcomes[1] == outcomes[0]
