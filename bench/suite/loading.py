"""The Loading scenario: list requests whose time is mostly Django's ORM (whole requests through the view,
DRF alone and installed), and the same loads outside any view with MODEL_LOADING "all" against Django's
own loading, with the memory each loaded instance takes."""

import gc
import tracemalloc

from bench.suite import brisal, data
from bench.suite.brisal import install, uninstall
from bench.suite.timing import Contender, run_case

BRISAL = "brisal_core"
LIST_SIZE = 1000


def _views():
    from rest_framework import generics, pagination, serializers

    from bench.suite.benchapp.models import Author, Book
    from bench.suite.serializers import BookSerializer

    class Page(pagination.PageNumberPagination):
        page_size = 100

    class BookList(generics.ListAPIView):
        serializer_class = BookSerializer
        pagination_class = None

        def get_queryset(self):
            return Book.objects.select_related("author").prefetch_related("tags").order_by("id")[:LIST_SIZE]

    class BookPage(BookList):
        pagination_class = Page

        def get_queryset(self):
            return Book.objects.select_related("author").prefetch_related("tags").order_by("id")

    class BookBrief(serializers.ModelSerializer):
        class Meta:
            model = Book
            fields = ["id", "title", "pages", "price", "published_on"]

    class AuthorWithBooks(serializers.ModelSerializer):
        books = BookBrief(many=True, read_only=True)

        class Meta:
            model = Author
            fields = ["id", "name", "country", "books"]

    class BookColumns(BookSerializer):
        class Meta(BookSerializer.Meta):
            brisal_core_columns = True

    class BookColumnList(BookList):
        serializer_class = BookColumns

    class AuthorWithBooksColumns(AuthorWithBooks):
        class Meta(AuthorWithBooks.Meta):
            brisal_core_columns = True

    class AuthorColumnList(generics.ListAPIView):
        serializer_class = AuthorWithBooksColumns
        pagination_class = None

        def get_queryset(self):
            return Author.objects.prefetch_related("books").order_by("id")

    class AuthorList(generics.ListAPIView):
        serializer_class = AuthorWithBooks
        pagination_class = None

        def get_queryset(self):
            return Author.objects.prefetch_related("books").order_by("id")

    return {
        **_real_views(),
        "list of 1,000 books, select_related + prefetch_related": (BookList.as_view(), "/books/"),
        "a page of 100 of them (paginated, with its count query)": (BookPage.as_view(), "/books/?page=3"),
        "50 authors with their 1,000 books (reverse foreign key prefetch)": (AuthorList.as_view(), "/authors/"),
        "the list of 1,000 books, column path (opt-in)": (BookColumnList.as_view(), "/books/"),
        "50 authors with their 1,000 books, column path (opt-in)": (AuthorColumnList.as_view(), "/authors/"),
    }


REAL = "real models: 1,000 devices, select_related + two prefetches"


def _real_queryset():
    from bench.suite.benchapp.models import Device

    return Device.objects.restrict().select_related("site", "role").prefetch_related("tags", "interfaces") \
        .order_by("id")[:LIST_SIZE]


def _real_views():
    """A list endpoint of an infrastructure application: its models have an __init__ of their own (a base that
    takes a keyword, a model that records a loaded value), a query set class of their own, and a tree
    package's post_init receiver listens to every model (see _tree_receiver)."""
    from rest_framework import generics, serializers

    from bench.suite.benchapp.models import Device, DeviceRole, Site

    class SiteBrief(serializers.ModelSerializer):
        class Meta:
            model = Site
            fields = ["id", "name", "slug"]

    class RoleBrief(serializers.ModelSerializer):
        class Meta:
            model = DeviceRole
            fields = ["id", "name", "color"]

    class DeviceSerializer(serializers.ModelSerializer):
        site = SiteBrief(read_only=True)
        role = RoleBrief(read_only=True)
        tags = serializers.SlugRelatedField(many=True, read_only=True, slug_field="name")

        class Meta:
            model = Device
            fields = ["id", "name", "serial", "asset_tag", "status", "position", "site", "role", "tags",
                      "interfaces", "created"]

    class DeviceList(generics.ListAPIView):
        serializer_class = DeviceSerializer
        pagination_class = None

        def get_queryset(self):
            return _real_queryset()

    return {REAL: (DeviceList.as_view(), "/devices/")}


def _tree_receiver(sender, instance, **kwargs):
    """As a tree package's post_init receiver does: connected for every model, it acts on its own."""
    if getattr(sender, "_tree_meta", None) is not None:
        instance._tree_cache = {}


def _loads():
    from bench.suite.benchapp.models import Author, Book

    return {
        REAL: lambda: list(_real_queryset()),
        "1,000 books, select_related + prefetch_related": lambda: list(
            Book.objects.select_related("author").prefetch_related("tags").order_by("id")[:LIST_SIZE]),
        "1,000 books, plain": lambda: list(Book.objects.order_by("id")[:LIST_SIZE]),
        "50 authors with their books prefetched": lambda: list(Author.objects.prefetch_related("books").order_by("id")),
    }


def _picture(rows):
    """What code can see of loaded instances, for the output check (not timed)."""
    def one(obj, depth=0):
        own = [(key, value) for key, value in vars(obj).items() if key not in ("_state", "_prefetched_objects_cache")]
        if depth > 1:  # related objects point back at their owners
            return (type(obj).__name__, own)
        related = [(name, one(value, depth + 1)) for name, value in obj._state.fields_cache.items()
                   if value is not None]
        prefetched = [(name, [one(row, depth + 1) for row in found]) for name, found in
                      vars(obj).get("_prefetched_objects_cache", {}).items()]
        return (type(obj).__name__, own, related, prefetched, obj._state.adding, obj._state.db)

    return [one(row) for row in rows]


def _all_enter():
    from django.conf import settings

    install()
    settings.BRISAL_CORE = {"MODEL_LOADING": "all"}


def _all_leave():
    from django.conf import settings

    del settings.BRISAL_CORE
    uninstall()


def _bytes_per_instance(load, count):
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        rows = load()
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert rows
    return (after - before) / count


def scenario_loading(cfg):
    from rest_framework.test import APIRequestFactory

    from bench.suite.benchapp.models import Book

    from django.db.models.signals import post_init

    data.seed(LIST_SIZE)
    data.seed_devices(LIST_SIZE)
    post_init.connect(_tree_receiver)  # for every model, as a tree package connects it
    factory = APIRequestFactory()
    records = []
    for case, (view, path) in _views().items():
        def request(view=view, path=path):
            response = view(factory.get(path))
            response.render()
            assert response.status_code == 200, response.status_code
            return response.content

        contenders = [Contender("DRF", request, enter=uninstall),
                      Contender(BRISAL, request, enter=install, leave=uninstall, unavailable=brisal.missing_install())]
        uninstall()
        records.append(run_case("Loading", f"request: {case}", contenders, request(), BRISAL, cfg.rounds, cfg.target_s,
                                unit="request"))
    for case, load in _loads().items():
        contenders = [Contender("Django", load, enter=uninstall, normalize=_picture),
                      Contender(BRISAL, load, enter=_all_enter, leave=_all_leave, normalize=_picture,
                                unavailable=brisal.missing_install())]
        uninstall()
        records.append(run_case("Loading", f"outside views, \"all\": {case}", contenders, _picture(load()), BRISAL,
                                cfg.rounds, cfg.target_s, unit="load"))
    load = _loads()["1,000 books, select_related + prefetch_related"]
    count = min(LIST_SIZE, Book.objects.count())  # per book; its author and tags are counted in with it
    uninstall()
    django_bytes = _bytes_per_instance(load, count)
    memory = {"scenario": "Loading", "kind": "memory", "case": "bytes per loaded book (with its author and tags)",
              "Django": django_bytes}
    if not brisal.missing_install():
        _all_enter()
        try:
            memory[BRISAL] = _bytes_per_instance(load, count)
        finally:
            _all_leave()
    records.append(memory)
    return records
