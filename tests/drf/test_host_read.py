"""Representation with brisal_core installed equals DRF's own: values, types, key order, exceptions and
the number of queries."""

import datetime
import inspect
import types
import zoneinfo

import pytest
from django.test import override_settings
from django.utils import timezone
from rest_framework import serializers

import brisal_core
from brisal_core import _models
from tests.apps.hostapp.harness import differential
from tests.apps.hostapp.models import Author, Book, LoudTag, Review, Shelf, Tag
from tests.apps.hostapp.seed import seed
from tests.apps.hostapp.serializers import AuthorSerializer, BookSerializer, PlainBookSerializer


@pytest.fixture
def books(db):
    return seed()


QUERYSETS = {
    "plain": lambda: Book.objects.order_by("id"),
    "select_related": lambda: Book.objects.select_related("author", "editor", "author__profile").order_by("id"),
    "prefetch_related": lambda: Book.objects.prefetch_related("tags", "reviews", "author__profile").order_by("id"),
    "both": lambda: Book.objects.select_related("author__profile", "editor").prefetch_related("tags", "reviews")
    .order_by("id"),
}


@pytest.mark.parametrize("eager", [True, False])
@pytest.mark.parametrize("queryset", QUERYSETS)
def test_model_serializer_many(books, queryset, eager):
    result, queries = differential(lambda: BookSerializer(QUERYSETS[queryset](), many=True).data, eager)
    assert result[0] == "ok" and queries > 0


@pytest.mark.parametrize("eager", [True, False])
@pytest.mark.parametrize("queryset", ["plain", "both"])
def test_model_serializer_one(books, queryset, eager):
    for book in books[:4]:
        differential(lambda: BookSerializer(QUERYSETS[queryset]().get(pk=book.pk)).data, eager)


def test_native_plans_are_used(books):
    described = brisal_core.compile_serializer(BookSerializer(books[0])).describe()["read"]
    assert described["author_detail"] == ("attrs", "nested")
    assert described["reviews"] == ("attrs", "nested_many")
    assert described["tags"] == ("many", "list[model_attr]")
    assert described["author"] == ("pk_attname", "pk")
    assert described["words"] == ("star", "method")
    assert described["created_fmt"] == ("attrs", "python")
    assert described["pages_again"] == ("attrs", "python")
    assert described["tag_names"] == ("many", "list[slug]")
    assert described["extra_list"] == ("attrs", "list[passthrough]")
    assert described["whole"] == ("star", "model_attr")


def test_reverse_manager_and_plain_list(books):
    author = Author.objects.get(name="Ada Lovelace")

    class AuthorBooks(serializers.ModelSerializer):
        books = BookSerializer(many=True, read_only=True)
        edited = serializers.PrimaryKeyRelatedField(many=True, read_only=True)

        class Meta:
            model = Author
            fields = ["id", "books", "edited"]

    differential(lambda: AuthorBooks(Author.objects.prefetch_related("books", "edited").get(pk=author.pk)).data)
    differential(lambda: AuthorBooks(Author.objects.get(pk=author.pk)).data)
    differential(lambda: BookSerializer(list(Book.objects.all()[:2]), many=True).data)
    differential(lambda: BookSerializer(Book.objects.none(), many=True).data)


@pytest.mark.parametrize("queryset", ["plain", "prefetch"])
def test_related_keys(books, queryset):
    # Integer keys behind Django's own `pk` property are read from their column; other keys through `pk`.
    shelf = Shelf.objects.create(code="A-1")
    shelf.books.set(Book.objects.order_by("id")[:2])
    Shelf.objects.create(code="B-2")

    class TagBooks(serializers.ModelSerializer):
        books = serializers.PrimaryKeyRelatedField(many=True, read_only=True)

        class Meta:
            model = Tag
            fields = ["id", "books"]

    class BookShelves(serializers.ModelSerializer):
        shelves = serializers.PrimaryKeyRelatedField(many=True, read_only=True)

        class Meta:
            model = Book
            fields = ["id", "tags", "shelves"]

    class ShelfBooks(serializers.ModelSerializer):
        class Meta:
            model = Shelf
            fields = ["code", "books"]

    prefetch = queryset == "prefetch"
    cases = [
        (TagBooks, Tag.objects.prefetch_related("books") if prefetch else Tag.objects.all(),
         {"books": "list[model_attr]"}),
        (BookShelves, Book.objects.prefetch_related("tags", "shelves") if prefetch else Book.objects.all(),
         {"tags": "list[model_attr]", "shelves": "pk_many"}),
        (ShelfBooks, Shelf.objects.prefetch_related("books") if prefetch else Shelf.objects.all(),
         {"books": "list[model_attr]"}),
    ]
    for cls, rows, kinds in cases:
        described = brisal_core.compile_serializer(cls()).describe()["read"]
        assert {name: described[name][1] for name in kinds} == kinds
        differential(lambda: cls(rows.order_by("pk"), many=True).data)
    assert _models._integer_key_attname(Tag) == "id"
    assert _models._integer_key_attname(LoudTag) is None


class RelatedOutputS(serializers.ModelSerializer):
    """Relations shown by a slug or their text, JSON and multiple-choice values."""

    author_slug = serializers.SlugRelatedField(source="author", slug_field="name", read_only=True)
    editor_slug = serializers.SlugRelatedField(source="editor", slug_field="email", read_only=True)
    tag_slugs = serializers.SlugRelatedField(source="tags", slug_field="name", many=True, read_only=True)
    author_text = serializers.StringRelatedField(source="author")
    tag_texts = serializers.StringRelatedField(source="tags", many=True)
    extra_bytes = serializers.JSONField(source="extra", binary=True, read_only=True)
    picks = serializers.MultipleChoiceField(source="extra.nested", choices=[1, "2.5", ("x", "X")], read_only=True)

    class Meta:
        model = Book
        fields = ["id", "author_slug", "editor_slug", "tag_slugs", "author_text", "tag_texts", "extra", "extra_bytes",
                  "picks"]


@pytest.mark.parametrize("eager", [True, False])
@pytest.mark.parametrize("queryset", QUERYSETS)
def test_slug_string_json_and_multiple_choice_output(books, queryset, eager):
    described = brisal_core.compile_serializer(RelatedOutputS(books[0])).describe()["read"]
    assert described == {"id": ("attrs", "int"), "author_slug": ("attrs", "slug"), "editor_slug": ("attrs", "slug"),
                         "tag_slugs": ("many", "list[slug]"), "author_text": ("attrs", "to_str"),
                         "tag_texts": ("many", "list[to_str]"), "extra": ("attrs", "passthrough"),
                         "extra_bytes": ("attrs", "python"), "picks": ("attrs", "multiple_choice")}
    result, queries = differential(lambda: RelatedOutputS(QUERYSETS[queryset](), many=True).data, eager)
    assert result[0] == "ok" and queries > 0
    for book in books[:3]:
        differential(lambda: RelatedOutputS(QUERYSETS[queryset]().get(pk=book.pk)).data, eager)


@pytest.mark.parametrize("slug_field", ["author__name", "author.email", "author__profile__bio", "missing", ""])
def test_slug_chains(books, slug_field):
    """SlugRelatedField reads `slug_field` as attrgetter does, "__" standing for "."; a missing attribute
    (or a missing profile) raises DRF's own exception."""
    class ReviewBookS(serializers.ModelSerializer):
        book_slug = serializers.SlugRelatedField(source="book", slug_field=slug_field, read_only=True)

        class Meta:
            model = Review
            fields = ["id", "book_slug"]

    def reviews():
        return Review.objects.select_related("book__author").order_by("id")

    differential(lambda: ReviewBookS(reviews(), many=True).data)
    differential(lambda: [ReviewBookS(review).data for review in reviews()[:2]])


@pytest.mark.parametrize("value", [
    {"texts": [None, 1, "x"], "slugs": [1, 2.5]},
    {"texts": [], "slugs": [1, None]},
    {"texts": "ab", "slugs": []},
])
def test_many_related_fields_over_plain_values(value):
    """ManyRelatedField passes every item to its child relation, None included."""
    class Plain(serializers.Serializer):
        texts = serializers.StringRelatedField(many=True)
        slugs = serializers.SlugRelatedField(many=True, read_only=True, slug_field="real")

    differential(lambda: Plain(value).data)
    differential(lambda: Plain([value] * 5, many=True).data)


def test_unsaved_instance_many_relations(books):
    class Unsaved(serializers.ModelSerializer):
        tag_names = serializers.SlugRelatedField(source="tags", slug_field="name", many=True, read_only=True)

        class Meta:
            model = Book
            fields = ["title", "author", "tags", "tag_names", "editor"]

    book = Book(title="new", isbn="1", price="1.00", created=timezone.now(), author=books[0].author)
    assert differential(lambda: Unsaved(book).data)[0][0] == "ok"
    result, _ = differential(lambda: BookSerializer(book).data)
    assert result[:2] == ("raise", "ValueError")


def test_plain_serializer_over_objects_and_dicts(books):
    result, _ = differential(
        lambda: PlainBookSerializer(Book.objects.select_related("author").order_by("id"), many=True).data)
    assert result[0] == "ok"

    class WithWhole(PlainBookSerializer):
        whole = serializers.DictField(source="*", child=serializers.CharField(), required=False)

    row = {
        "title": "t", "pages": 3, "rating": None, "price": "1.5", "in_print": "yes", "published": None,
        "created": "already text", "opens": None, "uid": "x", "genre": "sci", "author": {"name": "n"},
        "missing_null": None,
    }
    assert differential(lambda: WithWhole(row).data)[0][0] == "ok"


def test_missing_attribute_errors_are_drfs():
    class Strict(serializers.Serializer):
        name = serializers.CharField()

    result, _ = differential(lambda: Strict(types.SimpleNamespace(other=1)).data)
    assert result[0] == "raise" and result[1] == "AttributeError"
    result, _ = differential(lambda: Strict({"other": 1}).data)
    assert result[1] == "KeyError"


class Chains(serializers.Serializer):
    simple = serializers.ReadOnlyField(source="method")
    builtin = serializers.ReadOnlyField(source="builtin_method", default="d")
    with_args = serializers.ReadOnlyField(source="needs_args")
    raises_attr = serializers.ReadOnlyField(source="raises_attribute_error")
    klass = serializers.ReadOnlyField(source="a_class")
    gone = serializers.CharField(source="related.name")
    skipped = serializers.CharField(source="absent", required=False)


class DoesNotExistThing:
    @property
    def related(self):
        raise Author.DoesNotExist()


def _chain_instance(**changes):
    obj = DoesNotExistThing()
    obj.method = lambda: 41
    obj.builtin_method = "text".upper
    obj.needs_args = lambda x: x
    obj.a_class = int
    obj.raises_attribute_error = lambda: {}.missing
    obj.__dict__.update(changes)
    return obj


@pytest.mark.parametrize(
    "changes,raises",
    [
        ({"raises_attribute_error": 1, "builtin_method": 5}, None),
        ({"builtin_method": 5}, "ValueError"),
        ({"raises_attribute_error": 1}, "BuiltinSignatureError"),
    ],
    ids=["callables", "callable-raises", "builtin"],
)
def test_callables_and_does_not_exist(changes, raises):
    obj = _chain_instance(**changes)
    result, _ = differential(lambda: Chains(obj).data)
    assert result[0] == ("raise" if raises else "ok") and (raises is None or result[1] == raises)


def test_skip_field_and_defaults():
    class Partial(serializers.Serializer):
        a = serializers.IntegerField(required=False)
        b = serializers.IntegerField(default=5)
        c = serializers.IntegerField(allow_null=True)
        d = serializers.CharField(required=False, default=None, allow_null=True)

    for data in ({}, {"a": 1}, {"a": None, "b": None}):
        differential(lambda: Partial(data).data)
        differential(lambda: Partial(types.SimpleNamespace(**data)).data)


ZONES = ["UTC", "America/Chicago", "Asia/Kolkata", "Pacific/Chatham"]


class Moments(serializers.Serializer):
    at = serializers.DateTimeField()
    fixed = serializers.DateTimeField(source="at", default_timezone=zoneinfo.ZoneInfo("Asia/Tokyo"))
    utc = serializers.DateTimeField(source="at", default_timezone=datetime.timezone.utc)
    day = serializers.DateField()
    clock = serializers.TimeField()


MOMENTS = [
    datetime.datetime(2024, 3, 10, 8, 30, tzinfo=datetime.timezone.utc),
    datetime.datetime(2024, 3, 10, 8, 30, 1, 5, tzinfo=datetime.timezone(datetime.timedelta(hours=5, minutes=45))),
    datetime.datetime(2024, 11, 3, 1, 30, tzinfo=zoneinfo.ZoneInfo("America/Chicago")),
    datetime.datetime(2024, 11, 3, 1, 30, fold=1, tzinfo=zoneinfo.ZoneInfo("America/Chicago")),
    datetime.datetime(2024, 11, 3, 1, 30, fold=1),
    datetime.datetime(2024, 3, 10, 2, 30),
    datetime.datetime(1, 1, 1, 0, 0, tzinfo=datetime.timezone.utc),
]


@pytest.mark.parametrize("use_tz", [True, False])
@pytest.mark.parametrize("zone", ZONES)
@pytest.mark.parametrize("activated", [None, "Europe/Berlin"])
def test_datetimes_under_time_zones(use_tz, zone, activated):
    rows = [
        types.SimpleNamespace(at=moment, day=datetime.date(2024, 2, 29), clock=datetime.time(23, 59, 59, 999))
        for moment in MOMENTS
    ]
    with override_settings(USE_TZ=use_tz, TIME_ZONE=zone):
        if activated:
            with timezone.override(zoneinfo.ZoneInfo(activated)):
                for row in rows:
                    differential(lambda: Moments(row).data)
        else:
            for row in rows:
                differential(lambda: Moments(row).data)


@pytest.mark.parametrize(
    "rest_framework",
    [
        {"DATETIME_FORMAT": "%d.%m.%Y %H:%M", "DATE_FORMAT": None},
        {"COERCE_DECIMAL_TO_STRING": False},
        {"TIME_FORMAT": "%H h %M", "COERCE_BIGINT_TO_STRING": True},
    ],
)
def test_override_settings(books, rest_framework):
    with override_settings(REST_FRAMEWORK=rest_framework):
        differential(lambda: BookSerializer(QUERYSETS["both"](), many=True).data)
    differential(lambda: BookSerializer(QUERYSETS["both"](), many=True).data)


def test_custom_subclasses_and_instance_overrides(books):
    class Shout(serializers.Serializer):
        id = serializers.IntegerField()

        def to_representation(self, instance):
            data = super().to_representation(instance)
            data["extra"] = True
            return data

    class Outer(serializers.Serializer):
        inner = Shout(source="*")
        many = Shout(source="reviews.all", many=True)

    def build():
        ser = AuthorSerializer(Author.objects.order_by("id"), many=True)
        ser.child.fields["name"].to_representation = lambda value: f"<{value}>"
        return ser.data

    assert differential(build)[0][0] == "ok"
    assert differential(lambda: Outer(Book.objects.order_by("id"), many=True).data)[0][0] == "ok"


def test_author_with_missing_profile(books):
    differential(lambda: AuthorSerializer(Author.objects.select_related("profile").order_by("id"), many=True).data)
    differential(lambda: AuthorSerializer(Author.objects.order_by("id"), many=True).data)


def test_primary_keys_of_objects_that_are_not_model_instances(books):
    class Keys(serializers.ModelSerializer):
        class Meta:
            model = Book
            fields = ["author", "editor", "tags"]

    author = Author.objects.order_by("id").first()
    rows = [
        {"author": author, "editor": None, "tags": []},
        types.SimpleNamespace(author=author, editor=author, tags=[]),
        {"author": None, "editor": author, "tags": Book.objects.get(pk=books[3].pk).tags.all()},
    ]
    for row in rows:
        assert differential(lambda: Keys(row).data)[0][0] == "ok"
    assert differential(lambda: Keys({"editor": None, "tags": []}).data)[0][1] == "KeyError"


class Options(serializers.ModelSerializer):
    class Backwards(serializers.CharField):
        def get_attribute(self, instance):
            return instance.title[::-1]

    backwards = Backwards(source="title", read_only=True)
    normalized = serializers.DecimalField(source="price", max_digits=8, decimal_places=3, normalize_output=True,
                                          read_only=True)
    localized = serializers.DecimalField(source="price", max_digits=10, decimal_places=1, localize=True,
                                         read_only=True)
    author_key = serializers.PrimaryKeyRelatedField(source="author", pk_field=serializers.CharField(),
                                                    read_only=True)
    big_text = serializers.IntegerField(source="copies", read_only=True)

    class Meta:
        model = Book
        fields = ["id", "backwards", "normalized", "localized", "author_key", "big_text"]


@pytest.mark.parametrize("eager", [True, False])
def test_field_options_that_change_output(books, eager):
    result, _ = differential(lambda: Options(Book.objects.order_by("id"), many=True).data, eager)
    assert result[0] == "ok"
    described = brisal_core.compile_serializer(Options()).describe()["read"]
    assert described["backwards"] == ("python", "python")
    assert described["normalized"][1] == described["localized"][1] == "python"
    assert described["author_key"] == ("python", "python")


class Reshaping(serializers.Serializer):
    """Method fields that change the serializer's own fields while its loop runs over them."""

    a = serializers.IntegerField()
    m = serializers.SerializerMethodField()
    z = serializers.IntegerField()

    def get_m(self, obj):
        action = self.context.get("action")
        if action == "add":
            self.fields["extra"] = serializers.IntegerField(source="a")
        elif action == "remove":
            self.fields.pop("z", None)
        elif action == "add_and_remove":
            self.fields["extra"] = serializers.IntegerField(source="a")
            self.fields.pop("extra")
        return action


@pytest.mark.parametrize("action", [None, "add", "remove", "add_and_remove"])
def test_fields_changed_while_the_loop_runs(action):
    rows = [{"a": 1, "z": 2}, {"a": 3, "z": 4}]

    def reused():
        ser = Reshaping(context={"action": action})
        out = []
        for _ in range(3):
            try:
                out.append(ser.to_representation(rows[0]))
            except Exception as exc:  # the exception itself is compared
                out.append((type(exc).__name__, str(exc)))
        return out

    differential(reused)
    differential(lambda: Reshaping(rows * 3, many=True, context={"action": action}).data)


class Delta(datetime.timedelta):
    """A timedelta subclass: its text is the field's, not the native plan's."""


DURATIONS = [
    datetime.timedelta(0), datetime.timedelta(microseconds=1), datetime.timedelta(microseconds=-1),
    datetime.timedelta(days=1), datetime.timedelta(days=-1, seconds=5), datetime.timedelta(hours=25, microseconds=10),
    datetime.timedelta(days=-3, hours=23, minutes=59, seconds=59, microseconds=999999), datetime.timedelta.max,
    datetime.timedelta.min, datetime.timedelta(days=-999999999, microseconds=1), Delta(days=2, seconds=1), None,
]
# DRF 3.17 on: a field's format, else the DURATION_FORMAT setting ("django", "iso-8601" in any case, None).
DURATION_FORMATS = "format" in inspect.signature(serializers.DurationField.__init__).parameters


def _durations_serializer(**kwargs):
    return type("Durations", (serializers.Serializer,), {"d": serializers.DurationField(**kwargs)})


@pytest.mark.parametrize("kwargs, setting", [
    ({}, None), ({"format": "django"}, None), ({"format": "ISO-8601"}, None), ({"format": None}, None),
    ({}, {"DURATION_FORMAT": "iso-8601"}), ({}, {"DURATION_FORMAT": None}), ({}, {"DURATION_FORMAT": "weird"}),
    ({"format": "django"}, {"DURATION_FORMAT": "iso-8601"}),
])
def test_duration_output(kwargs, setting):
    if (kwargs or setting) and not DURATION_FORMATS:
        pytest.skip("this DRF writes every duration with Django's duration_string")
    cls = _durations_serializer(**kwargs)
    with override_settings(REST_FRAMEWORK=setting or {}):
        rows = [{"d": value} for value in DURATIONS]
        differential(lambda: cls(rows, many=True).data)
        for value in ("1 day", 3, object()):  # not a timedelta: DRF's own failure, or its value as it is
            differential(lambda: cls({"d": value}).data)
        described = brisal_core.compile_serializer(cls()).describe()["read"]["d"]
        fmt = kwargs.get("format", (setting or {}).get("DURATION_FORMAT", "django"))
        kind = {"django": "duration", "iso-8601": "duration", None: "passthrough"}.get(fmt and fmt.lower(), "python")
        assert described == ("attrs", kind)
