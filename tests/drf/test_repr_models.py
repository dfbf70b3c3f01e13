"""The representation loops against DRF's serializers over real models on the in-memory database:
equal output (values, types, key order), Django's relation caches taken without extra queries, the
same queries as DRF where nothing was loaded, many over lists, query sets and generators, and leaks."""

import datetime as dt
import decimal
import uuid
import zoneinfo

import pytest
from django.db import connection
from django.test.utils import CaptureQueriesContext
from django.utils import timezone
from rest_framework import serializers

from tests.apps.reprapp.models import Author, Book, Profile, Publisher, Tag
from tests.drf.test_repr_fields import compile_serializer, current_tz, same
from tests.support.leaks import check_no_leak


class TagSerializer(serializers.ModelSerializer):
    class Meta:
        model = Tag
        fields = ["id", "label"]


class BookBrief(serializers.ModelSerializer):
    class Meta:
        model = Book
        fields = ["id", "title", "price", "updated", "tags"]


class AuthorSerializer(serializers.ModelSerializer):
    profile_bio = serializers.CharField(source="profile.bio", read_only=True)
    publisher_name = serializers.CharField(source="publisher.name", read_only=True)
    shout = serializers.CharField(read_only=True)
    books = BookBrief(many=True, read_only=True)

    class Meta:
        model = Author
        fields = ["id", "name", "publisher", "profile_bio", "publisher_name", "shout", "books"]


class AuthorBrief(serializers.ModelSerializer):
    class Meta:
        model = Author
        fields = ["id", "name"]


class BookSerializer(serializers.ModelSerializer):
    author_name = serializers.CharField(source="author.name", read_only=True)
    editor_name = serializers.CharField(source="editor.name", read_only=True)
    publisher = serializers.PrimaryKeyRelatedField(source="author.publisher", read_only=True)
    author_detail = AuthorBrief(source="author", read_only=True)
    tag_list = TagSerializer(source="tags", many=True, read_only=True)
    pages_raw = serializers.ModelField(model_field=Book._meta.get_field("pages"), read_only=True)
    code_raw = serializers.ModelField(model_field=Book._meta.get_field("code"), read_only=True)
    summary = serializers.SerializerMethodField()

    class Meta:
        model = Book
        fields = "__all__"

    def get_summary(self, book):
        return f"{book.title} ({book.pages})"


@pytest.fixture
def library(db):
    acme = Publisher.objects.create(name="Acme")
    ann = Author.objects.create(name="Ann", publisher=acme)
    bob = Author.objects.create(name="Bob")
    Profile.objects.create(author=ann, bio="writes")
    tags = [Tag.objects.create(label=label) for label in ("a", "b", "c")]
    paris = zoneinfo.ZoneInfo("Europe/Paris")
    rows = [
        ("One", 10, 1.5, "1.50", dt.datetime(2024, 7, 1, 12, 0, 0, 500, tzinfo=dt.timezone.utc), 1, "d", ann, None),
        ("Two", 0, -0.0, "-0.10", dt.datetime(2024, 1, 1, 23, 30, tzinfo=paris), 2, "p", ann, bob),
        ("Three", 7, 1e300, "9999.99", dt.datetime(2024, 3, 31, 1, 59, tzinfo=paris), 1, "p", bob, ann),
    ]
    for i, (title, pages, rating, price, updated, kind, state, author, editor) in enumerate(rows):
        book = Book.objects.create(
            title=title, pages=pages, rating=rating, price=decimal.Decimal(price), in_print=bool(i % 2),
            published=dt.date(2020 + i, 2, 29 if i == 0 else 1), updated=updated, starts=dt.time(9, i, 0, i * 1000),
            code=uuid.UUID(int=i), kind=kind, state=state, author=author, editor=editor,
        )
        book.tags.set(tags[: i + 1])
    return {"ann": ann, "bob": bob}


def drf_data(serializer_class, instances, many=True):
    data = serializer_class(instances, many=many).data
    return [dict(row) for row in data] if many else dict(data)


def compare(serializer_class, fresh, zone="UTC"):
    """Runs DRF and the native loop on separately loaded instances from `fresh()`; returns the query
    counts (drf, native) during the two runs and checks that the outputs are equal."""
    with timezone.override(zoneinfo.ZoneInfo(zone)):
        compiled = compile_serializer(serializer_class())
        drf_rows, native_rows = list(fresh()), list(fresh())
        with CaptureQueriesContext(connection) as drf_queries:
            expected = drf_data(serializer_class, drf_rows)
        with CaptureQueriesContext(connection) as native_queries:
            native = compiled.to_representation_many(native_rows, current_tz())
    same(native, expected)
    return len(drf_queries), len(native_queries)


@pytest.mark.parametrize("zone", ["UTC", "Europe/Paris", "America/New_York", "Asia/Kolkata"])
def test_books_with_loaded_relations_take_no_queries(library, zone):
    def fresh():
        return Book.objects.select_related("author__publisher", "editor", "author").prefetch_related("tags")

    assert compare(BookSerializer, fresh, zone) == (0, 0)


def test_books_without_loaded_relations_make_the_same_queries(library):
    drf, native = compare(BookSerializer, lambda: Book.objects.order_by("id"))
    assert native == drf > 0


def test_authors_reverse_relations_and_nested_many(library):
    def fresh():
        return Author.objects.select_related("profile", "publisher").prefetch_related("books__tags").order_by("id")

    assert compare(AuthorSerializer, fresh) == (0, 0)
    drf, native = compare(AuthorSerializer, lambda: Author.objects.order_by("id"))
    assert native == drf > 0


def test_relation_caches_are_read_natively(library):
    # With the get_attribute of every relation field refused, the output still comes out whole.
    books = list(Book.objects.select_related("author__publisher", "editor").prefetch_related("tags").order_by("id"))
    serializer = BookSerializer()
    compiled = compile_serializer(serializer)
    expected = drf_data(BookSerializer, books)
    for name in ("author_name", "editor_name", "author_detail", "tag_list", "tags", "author", "editor"):
        field = serializer.fields[name]

        def refuse(instance, name=name):
            if name == "editor_name" and instance.editor is None:
                raise serializers.SkipField()  # DRF's own answer for a missing source on a read-only field
            raise AssertionError(f"{name} fell back")

        field.get_attribute = refuse
    with CaptureQueriesContext(connection) as queries:
        same(compiled.to_representation_many(books, current_tz()), expected)
    assert len(queries) == 0


def test_unsaved_instance_many_relation(db):
    book = Book(title="x", pages=1, rating=1.0, price=decimal.Decimal("1.00"), published=dt.date(2024, 1, 1),
                updated=dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc), starts=dt.time(1), kind=1, state="d",
                author=Author.objects.create(name="A"))
    class Brief(serializers.ModelSerializer):
        class Meta:
            model = Book
            fields = ["title", "tags", "author"]

    with timezone.override(dt.timezone.utc):
        expected = dict(Brief(book).data)
        same(compile_serializer(Brief()).to_representation(book, current_tz()), expected)
    assert expected["tags"] == []


@pytest.mark.parametrize("kind", ["list", "queryset", "generator", "empty"])
def test_many_over_iterables(library, kind):
    compiled = compile_serializer(AuthorBrief())
    expected = drf_data(AuthorBrief, list(Author.objects.order_by("id")))
    source = {
        "list": lambda: list(Author.objects.order_by("id")),
        "queryset": lambda: Author.objects.order_by("id"),
        "generator": lambda: (a for a in Author.objects.order_by("id")),
        "empty": lambda: Author.objects.none(),
    }[kind]
    same(compiled.to_representation_many(source()), [] if kind == "empty" else expected)


def test_missing_reverse_one_gives_none(library):
    class Bio(serializers.ModelSerializer):
        profile_bio = serializers.CharField(source="profile.bio", read_only=True)
        publisher_name = serializers.CharField(source="publisher.name", read_only=True)

        class Meta:
            model = Author
            fields = ["profile_bio", "publisher_name"]

    author = Author.objects.select_related("profile", "publisher").get(name="Bob")
    with CaptureQueriesContext(connection) as queries:
        out = compile_serializer(Bio()).to_representation(author, dt.timezone.utc)
    assert len(queries) == 0  # the cached missing profile costs nothing
    assert out == {"profile_bio": None}  # None.name: DRF leaves the read-only field out
    assert out == dict(Bio(author).data)


def test_no_leaks_over_models(library):
    # Loaded relations only: Django's own query machinery keeps caches that would blur the measure.
    books = list(Book.objects.select_related("author__publisher", "editor").prefetch_related("tags"))
    compiled = compile_serializer(BookSerializer())
    zone = dt.timezone.utc
    check_no_leak(lambda: compiled.to_representation_many(books, zone), compiled, *books, rounds=300, warmup=50)
    check_no_leak(lambda: compiled.to_representation(books[1], zone), compiled, books[1], rounds=300, warmup=50)


def test_no_leaks_when_the_loop_fails(library):
    class Failing(serializers.ModelSerializer):
        boom = serializers.SerializerMethodField()

        class Meta:
            model = Author
            fields = ["id", "name", "boom"]

        def get_boom(self, author):
            raise ValueError("boom")

    authors = list(Author.objects.all())
    compiled = compile_serializer(Failing())
    with pytest.raises(ValueError, match="^boom$"):
        compiled.to_representation_many(authors)
    check_no_leak(lambda: compiled.to_representation_many(authors), compiled, *authors, rounds=300, warmup=50)

