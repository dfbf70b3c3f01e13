"""The column path of a list serializer that opts in: the representation of a query set made from its rows
equals DRF's over the instances Django builds, with the same SQL statements in the same order; where a
field or the query set does not fit, the usual path runs, with the same result."""

import contextlib

import pytest
from django.db import connection
from django.db.models import Count, F, Prefetch, signals
from django.test import override_settings
from django.test.utils import CaptureQueriesContext
from rest_framework import serializers

from brisal_core import _columns
from tests.apps.hostapp.harness import accelerated, original, snapshot
from tests.apps.hostapp.models import Author, Book, LoudTag, Tag
from tests.apps.loadapp.models import AuditedPlace, BracketedPlace, NormalisedPlace, Picture, Restaurant
from tests.apps.hostapp.seed import seed


class AuthorColumns(serializers.ModelSerializer):
    class Meta:
        model = Author
        fields = ["id", "name", "email", "born"]
        brisal_core_columns = True


class BookColumns(serializers.ModelSerializer):
    """Every column type, the key under its own name and as `pk`, forward keys' columns, nested forward
    relations (one nullable), and a many-to-many relation's keys."""

    key = serializers.IntegerField(source="pk", read_only=True)
    writer = AuthorColumns(source="author", read_only=True)
    editor_detail = AuthorColumns(source="editor", read_only=True, allow_null=True)
    writer_name = serializers.CharField(source="author.name", read_only=True)
    editor_name = serializers.CharField(source="editor.name", read_only=True)  # left out where there is none

    class Meta:
        model = Book
        fields = "__all__"
        brisal_core_columns = True


class AuthorBooksColumns(serializers.ModelSerializer):
    """A reverse foreign key's keys."""

    books = serializers.PrimaryKeyRelatedField(many=True, read_only=True)
    edited = serializers.PrimaryKeyRelatedField(many=True, read_only=True)

    class Meta:
        model = Author
        fields = ["id", "name", "books", "edited"]
        brisal_core_columns = True


class TagColumns(serializers.ModelSerializer):
    """A reverse many-to-many relation's keys."""

    class Meta:
        model = Tag
        fields = ["id", "name", "books"]
        brisal_core_columns = True


class TagBrief(serializers.ModelSerializer):
    class Meta:
        model = Tag
        fields = ["id", "name"]


class BookBrief(serializers.ModelSerializer):
    class Meta:
        model = Book
        fields = ["id", "title", "price", "created", "author", "editor"]


class AuthorNestedBooks(serializers.ModelSerializer):
    """Nested lists of a reverse foreign key's and a reverse many-to-many relation's rows."""

    books = BookBrief(many=True, read_only=True)
    key = serializers.IntegerField(source="pk", read_only=True)

    class Meta:
        model = Author
        fields = ["id", "key", "name", "books"]
        brisal_core_columns = True


class BookNestedTags(serializers.ModelSerializer):
    tags = TagBrief(many=True, read_only=True)

    class Meta:
        model = Book
        fields = ["id", "title", "tags"]
        brisal_core_columns = True


class BookTagsTwice(BookNestedTags):
    tag_keys = serializers.PrimaryKeyRelatedField(source="tags", many=True, read_only=True)

    class Meta(BookNestedTags.Meta):
        fields = ["id", "tags", "tag_keys"]


class BookBriefWithAuthor(BookBrief):
    author = AuthorColumns(read_only=True)

    class Meta(BookBrief.Meta):
        pass


class AuthorNestedBooksWithAuthor(AuthorNestedBooks):
    books = BookBriefWithAuthor(many=True, read_only=True)

    class Meta(AuthorNestedBooks.Meta):
        pass


class RestaurantColumns(serializers.ModelSerializer):
    """A multi-table child: its parent's columns too."""

    class Meta:
        model = Restaurant
        fields = ["id", "pk", "name", "serves_pizza", "opened"]
        brisal_core_columns = True


class LoudTagColumns(serializers.ModelSerializer):
    class Meta:
        model = LoudTag
        fields = ["id", "name", "books"]
        brisal_core_columns = True


class PictureColumns(serializers.ModelSerializer):
    class Meta:
        model = Picture
        fields = ["id", "width", "height"]
        brisal_core_columns = True


class BookMethod(BookColumns):
    label = serializers.ReadOnlyField()
    words = serializers.SerializerMethodField()

    def get_words(self, book):
        return book.word_count()

    class Meta(BookColumns.Meta):
        pass


class BookProfile(serializers.ModelSerializer):
    bio = serializers.CharField(source="author.profile.bio", read_only=True, default=None)

    class Meta:
        model = Book
        fields = ["id", "bio"]
        brisal_core_columns = True


class BookKeys(serializers.ModelSerializer):
    class Meta:
        model = Book
        fields = ["id", "title", "author"]
        brisal_core_columns = True


class AuthorCounted(AuthorColumns):
    count = serializers.IntegerField(read_only=True)

    class Meta(AuthorColumns.Meta):
        fields = [*AuthorColumns.Meta.fields, "count"]


BOOKS = lambda: Book.objects.select_related("author", "editor").prefetch_related("tags").order_by("id")  # noqa: E731

FITTING = {
    "books": (BookColumns, BOOKS),
    "books, unordered": (BookColumns, lambda: Book.objects.select_related("author", "editor").prefetch_related(
        "tags")),
    "filtered, newest first": (BookColumns, lambda: BOOKS().filter(pages__gt=101).order_by("-id")),
    "no rows": (BookColumns, lambda: BOOKS().filter(pages=0)),
    "none()": (BookColumns, lambda: BOOKS().none()),
    "a slice": (BookColumns, lambda: BOOKS()[1:4]),
    "annotated and distinct": (AuthorColumns, lambda: Author.objects.filter(books__pages__gt=0).distinct()
                               .order_by("name")),
    "authors' books": (AuthorBooksColumns, lambda: Author.objects.prefetch_related("books", "edited").order_by("id")),
    "tags' books": (TagColumns, lambda: Tag.objects.prefetch_related("books").order_by("name")),
    "authors' books nested": (AuthorNestedBooks, lambda: Author.objects.prefetch_related("books").order_by("-id")),
    "books' tags nested": (BookNestedTags, lambda: Book.objects.prefetch_related("tags").order_by("id")),
    "a multi-table child": (RestaurantColumns, lambda: Restaurant.objects.order_by("-id")),
    "an annotation and an extra select not read": (AuthorColumns, lambda: Author.objects.annotate(
        count=Count("books")).extra(select={"shout": "upper(name)"}).order_by("id")),
}

def place_columns(place_model):
    class PlaceColumns(serializers.ModelSerializer):
        class Meta:
            model = place_model
            fields = ["id", "name"]
            brisal_core_columns = True

    return PlaceColumns


NOT_FITTING = {
    "a mixin after Model changing a field in its __init__": (place_columns(AuditedPlace),
                                                             lambda: AuditedPlace.objects.order_by("id")),
    "a __setattr__ normalising a field": (place_columns(NormalisedPlace), lambda: NormalisedPlace.objects.order_by("id")),
    "a metaclass with its own __call__": (place_columns(BracketedPlace), lambda: BracketedPlace.objects.order_by("id")),
    "a method field and a property": (BookMethod, BOOKS),
    "a relation not in select_related": (BookColumns, lambda: Book.objects.select_related("author")
                                         .prefetch_related("tags").order_by("id")),
    "a prefetch not read": (AuthorColumns, lambda: Author.objects.prefetch_related("books").order_by("id")),
    "a nested list reading a relation": (AuthorNestedBooksWithAuthor, lambda: Author.objects.prefetch_related(
        "books").order_by("id")),
    "a relation read twice": (BookTagsTwice, lambda: Book.objects.prefetch_related("tags").order_by("id")),
    "a Prefetch object": (BookColumns, lambda: Book.objects.select_related("author", "editor").prefetch_related(
        Prefetch("tags", queryset=Tag.objects.order_by("-name"))).order_by("id")),
    "a key relation not prefetched": (TagColumns, lambda: Tag.objects.order_by("id")),
    "a deferred column": (AuthorColumns, lambda: Author.objects.only("name").order_by("id")),
    "a reverse one-to-one": (BookProfile, lambda: Book.objects.select_related("author__profile").order_by("id")),
    "an evaluated query set": (AuthorColumns, lambda: _evaluated(Author.objects.order_by("id"))),
    "a related manager's query set": (BookColumns, lambda: Author.objects.get(name="Bob Ross").books
                                      .select_related("author", "editor").prefetch_related("tags").order_by("id")),
    "a proxy with a pk of its own": (LoudTagColumns, lambda: LoudTag.objects.prefetch_related("books").order_by("id")),
    "a model with Django's own post_init receiver": (PictureColumns, lambda: Picture.objects.order_by("id")),
    "values": (AuthorColumns, lambda: Author.objects.values("id", "name", "email", "born").order_by("id")),
    # Django sets each extra select and annotation on the instance after building it
    "an extra select over a column": (BookKeys, lambda: Book.objects.extra(select={"title": "upper(title)"})
                                      .order_by("id")),
    "an extra select over a forward key's column": (BookKeys, lambda: Book.objects.extra(
        select={"author_id": "editor_id"}).order_by("id")),
    "an extra select over pk": (BookKeys, lambda: Book.objects.extra(select={"pk": "id + 100"}).order_by("id")),
    "an annotation over pk": (BookKeys, lambda: Book.objects.annotate(pk=F("pages")).order_by("id")),
    "an extra select over a column not read": (BookKeys, lambda: Book.objects.extra(select={"isbn": "title"})
                                               .order_by("id")),
    "an annotation read": (AuthorCounted, lambda: Author.objects.annotate(count=Count("books")).order_by("id")),
}


def _evaluated(queryset):
    list(queryset)
    return queryset


@contextlib.contextmanager
def used_columns(monkeypatch):
    """A list that records, per list represented, whether the column path gave it."""
    used = []
    real = _columns.represent

    def spy(*args):
        result = real(*args)
        used.append(result is not None)
        return result

    monkeypatch.setattr(_columns, "represent", spy)
    yield used


def represented(serializer_class, make):
    """(a picture of the list's representation, the SQL run for it)."""
    with CaptureQueriesContext(connection) as queries:
        data = serializer_class(make(), many=True).data
    return snapshot(data), [query["sql"] for query in queries]


def seeded():
    import datetime

    books = seed(books=8)
    for index in range(3):
        Restaurant.objects.create(name=f"restaurant {index}", serves_pizza=index == 1,
                                  opened=None if index else datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone.utc))
        Picture.objects.create()
    Book.objects.filter(pk=books[0].pk).update(rating=float("inf"))  # a float DRF's renderer refuses
    return books


@pytest.mark.parametrize("case", FITTING)
def test_the_column_path_equals_drf(db, monkeypatch, case):
    seeded()
    serializer_class, make = FITTING[case]
    with original():
        expected = represented(serializer_class, make)
    with accelerated(eager=False), used_columns(monkeypatch) as used:
        actual = represented(serializer_class, make)
    assert actual == expected
    assert used == [True]


@pytest.mark.parametrize("case", NOT_FITTING)
def test_what_does_not_fit_keeps_the_usual_path(db, monkeypatch, case):
    seeded()
    serializer_class, make = NOT_FITTING[case]
    with original():
        expected = represented(serializer_class, make)
    with accelerated(eager=False), used_columns(monkeypatch) as used:
        actual = represented(serializer_class, make)
    assert actual == expected
    assert True not in used


def test_the_model_construction_decides(db, monkeypatch):
    """A receiver of the init signals, or a router, keeps the usual path from its next list on."""
    seeded()

    def receiver(sender, instance, **kwargs):
        instance.name = "changed"

    for connect, disconnect in [
        (lambda: signals.post_init.connect(receiver, sender=Author),
         lambda: signals.post_init.disconnect(receiver, sender=Author)),
    ]:
        with accelerated(eager=False), used_columns(monkeypatch) as used:
            before = represented(AuthorColumns, lambda: Author.objects.order_by("id"))
            connect()
            try:
                during = represented(AuthorColumns, lambda: Author.objects.order_by("id"))
            finally:
                disconnect()
            with override_settings(DATABASE_ROUTERS=[f"{__name__}.Reads"]):
                routed = represented(AuthorColumns, lambda: Author.objects.order_by("id"))
        assert used == [True, False, False]
        with original():
            assert before == represented(AuthorColumns, lambda: Author.objects.order_by("id"))
            connect()
            try:
                assert during == represented(AuthorColumns, lambda: Author.objects.order_by("id"))
            finally:
                disconnect()
        assert routed == before


class Reads:
    def db_for_read(self, model, **hints):
        return None


def test_without_the_option_nothing_changes(db, monkeypatch):
    seeded()

    class Plain(AuthorColumns):
        class Meta(AuthorColumns.Meta):
            brisal_core_columns = False

    with accelerated(eager=False), used_columns(monkeypatch) as used:
        represented(Plain, lambda: Author.objects.order_by("id"))
    assert used == []


def test_the_query_set_is_left_unevaluated(db):
    seeded()
    queryset = BOOKS()
    with accelerated(eager=False):
        data = BookColumns(queryset, many=True).data
        assert queryset._result_cache is None
        with CaptureQueriesContext(connection) as queries:
            again = BookColumns(queryset, many=True).data
    assert again == data and len(queries) == 2


class Plain:
    pass


class Slotted:
    __slots__ = ("a",)


def test_column_rows_builds_what_its_plan_names_and_refuses_bad_arguments():
    from brisal_core._brisal_core import column_rows
    from tests.support.leaks import check_no_leak

    author = (3, ("id", "name"), 3, True, ())
    plan = (0, ("id", "title", "author_id"), 0, False, (("author", author),))
    rows = [[1, "a", 7, 7, "ann"], (2, "b", None, None, None)]
    made = column_rows(rows, plan, _columns.Row)
    assert [type(obj) for obj in made] == [_columns.Row, _columns.Row]
    assert vars(made[0])["author"].__dict__ == {"id": 7, "name": "ann", "pk": 7}
    assert list(vars(made[0])) == ["id", "title", "author_id", "author"]
    assert vars(made[1]) == {"id": 2, "title": "b", "author_id": None, "author": None}
    assert column_rows([], plan, Plain) == []
    deep = author
    for _ in range(70):
        deep = (0, (), 0, False, (("x", deep),))
    for args, error in (
        ((rows, plan), TypeError), ((tuple(rows), plan, Plain), TypeError), ((rows, plan, 3), TypeError),
        ((rows, plan, Slotted), AttributeError), ((rows, plan, int), TypeError), ((rows, plan[:4], Plain), TypeError),
        ((rows, (0, ["id"], 0, False, ()), Plain), TypeError), ((rows, (0, (1,), 0, False, ()), Plain), TypeError),
        ((rows, (-1, ("id",), 0, False, ()), Plain), ValueError), ((rows, (0, ("id",), 0, 1, ()), Plain), TypeError),
        ((rows, (0, ("id",), 0, False, (("a",),)), Plain), TypeError), ((rows, (0, ("id",), 9, False, ()), Plain),
                                                                       IndexError),
        (([[1], {1: 2}], (0, ("id",), 0, False, ()), Plain), TypeError), ((rows, deep, Plain), ValueError),
    ):
        with pytest.raises(error):
            column_rows(*args)
    check_no_leak(lambda: column_rows(rows, plan, _columns.Row), rows, plan)
    check_no_leak(lambda: column_rows(rows, (0, ("id",), 9, False, ()), Plain), rows)


class ToOther:
    def db_for_write(self, model, **hints):
        return "other"


@pytest.mark.parametrize("serializer_class", [BookColumns, AuthorNestedBooks])
def test_a_second_database(db, other_db, monkeypatch, serializer_class):
    """Rows from another database: its prefetches go there too, as Django's follow the instances."""
    from django.db import connections

    seeded()
    with override_settings(DATABASE_ROUTERS=[f"{__name__}.ToOther"]):
        seed(books=3)
    make = {BookColumns: lambda: BOOKS().using("other"),
            AuthorNestedBooks: lambda: Author.objects.using("other").prefetch_related("books").order_by("id")}[
        serializer_class]
    outcomes = []
    for context in (original, lambda: accelerated(eager=False)):
        with context(), used_columns(monkeypatch) as used, CaptureQueriesContext(connections["other"]) as other:
            outcomes.append((represented(serializer_class, make), [query["sql"] for query in other]))
    assert outcomes[0] == outcomes[1] and outcomes[0][1] and not outcomes[0][0][1]
    assert used == [True]


def test_explain_says_whether_the_column_path_is_taken_and_why_not(db):
    import brisal_core

    seeded()
    with accelerated(eager=False), CaptureQueriesContext(connection) as queries:
        told = {
            "no query set": brisal_core.explain(BookColumns()),
            "fitting": brisal_core.explain(BookColumns(BOOKS(), many=True)),
            "a method field": brisal_core.explain(BookMethod(BOOKS(), many=True)),
            "not prefetched": brisal_core.explain(TagColumns(Tag.objects.all(), many=True)),
            "nested list": brisal_core.explain(AuthorNestedBooksWithAuthor(Author.objects.prefetch_related("books"),
                                                                           many=True)),
            "a manager": brisal_core.explain(AuthorColumns(Author.objects, many=True)),
            "not opted in": brisal_core.explain(TagBrief(Tag.objects.all(), many=True)),
        }
    assert not queries
    lines = {case: next((line for line in text.splitlines() if "column path" in line), None)
             for case, text in told.items()}
    assert lines == {
        "no query set": "  (column path opted in: decided per query set; explain the list serializer made with one)",
        "fitting": "  (column path taken for this query set)",
        "a method field": "  (column path not taken: BookMethod.label: label is not a loaded column)",
        "not prefetched": "  (column path not taken: TagColumns.books: books is not prefetched)",
        "nested list": "  (column path not taken: AuthorNestedBooksWithAuthor.books: BookBriefWithAuthor.author: "
                       "author is not a relation in select_related)",
        "a manager": "  (column path taken for this query set)",
        "not opted in": None,
    }


EVENTS = []


class AuthorLooksUp(AuthorColumns):
    """Fields built by a get_fields of its own that queries (what DRF does when the first row reaches it)."""

    def get_fields(self):
        EVENTS.append("get_fields")
        Tag.objects.filter(name="looked up").exists()
        return super().get_fields()

    class Meta(AuthorColumns.Meta):
        pass


def test_fields_a_project_builds_are_built_when_drf_builds_them(db, monkeypatch):
    """DRF builds the child's fields when the first row reaches it, after the list's query: the column path
    is not taken while the child's fields are not built (a fresh list), and is once they are (the same list
    again, where DRF builds nothing)."""
    seeded()

    def log(execute, sql, params, many, context):
        EVENTS.append(sql)
        return execute(sql, params, many, context)

    def lists():
        del EVENTS[:]
        made = []
        with connection.execute_wrapper(log):
            for _ in range(2):
                made.append(snapshot(AuthorLooksUp(Author.objects.order_by("id"), many=True).data))
            again = AuthorLooksUp(many=True)
            for make in (lambda: Author.objects.order_by("id"), lambda: Author.objects.filter(pk__lt=0)):
                made.append(snapshot(again.to_representation(make())))
                made.append(snapshot(again.to_representation(make())))
        return made, list(EVENTS)

    with original():
        expected = lists()
    with accelerated(eager=False), used_columns(monkeypatch) as used:
        assert lists() == expected
    assert [event for event in expected[1] if event == "get_fields"] == ["get_fields"] * 3
    assert used == [True, True, True]  # the same list's child, from its second list on
    with accelerated(eager=False):
        import brisal_core

        assert "its fields are built when the first row reaches it" in brisal_core.explain(
            AuthorLooksUp(Author.objects.all(), many=True))
