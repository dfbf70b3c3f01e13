"""Property-based differential tests: drawn payloads and objects for a serializer of every natively mapped
field type give exactly DRF's results under brisal_core."""

import datetime
import types
import zoneinfo

from django.db import connection
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from rest_framework import serializers

from tests.apps.hostapp.harness import differential, validate

ZONE = zoneinfo.ZoneInfo("America/New_York")


class Inner(serializers.Serializer):
    n = serializers.IntegerField(required=False)
    s = serializers.CharField(allow_blank=True, required=False)


class Everything(serializers.Serializer):
    char = serializers.CharField(max_length=8, min_length=1, required=False)
    blank = serializers.CharField(allow_blank=True, trim_whitespace=False, required=False, allow_null=True)
    email = serializers.EmailField(required=False)
    integer = serializers.IntegerField(min_value=-1000, max_value=10**12, required=False)
    big = serializers.IntegerField(required=False)
    floating = serializers.FloatField(min_value=-1e6, max_value=1e6, required=False)
    boolean = serializers.BooleanField(required=False, allow_null=True)
    flag = serializers.BooleanField(required=False)
    money = serializers.DecimalField(max_digits=7, decimal_places=3, required=False)
    loose = serializers.DecimalField(max_digits=None, decimal_places=None, required=False)
    day = serializers.DateField(required=False)
    moment = serializers.DateTimeField(required=False)
    fixed = serializers.DateTimeField(default_timezone=ZONE, required=False)
    clock = serializers.TimeField(required=False)
    ident = serializers.UUIDField(required=False)
    choice = serializers.ChoiceField(choices=[(1, "one"), ("a", "A"), ("", "empty")], required=False)
    numbers = serializers.ListField(child=serializers.IntegerField(), max_length=5, required=False)
    mapping = serializers.DictField(child=serializers.FloatField(), required=False)
    inner = Inner(required=False, allow_null=True)
    inners = Inner(many=True, required=False)


texts = st.one_of(
    st.text(max_size=12),
    st.sampled_from(["", "   ", " a ", "a\x00", "\u3000x\u3000", "\x1f", "null", "True", "tRuE", "1", "0"]),
)
numbers = st.one_of(st.integers(min_value=-(2**65), max_value=2**65), st.floats(allow_nan=True),
                    st.decimals(allow_nan=False, places=4))
scalars = st.one_of(st.none(), st.booleans(), texts, numbers)

FIELD_VALUES = {
    "char": scalars,
    "blank": scalars,
    "email": st.one_of(st.emails(), texts),
    "integer": st.one_of(numbers, st.integers().map(str), st.sampled_from(["12.000", "1e3", " 5", "1_000", "٣"])),
    "big": st.one_of(st.integers(), st.floats()),
    "floating": st.one_of(numbers, st.floats().map(str)),
    "boolean": scalars,
    "flag": scalars,
    "money": st.one_of(numbers, st.decimals(allow_nan=True, places=4).map(str),
                       st.sampled_from(["1.5", "-0.000", ".5", "5.", "+1", "1e2", " 7 ", "12345.678"])),
    "loose": st.one_of(numbers, st.decimals(allow_nan=False).map(str)),
    "day": st.one_of(st.dates().map(str), texts, st.dates()),
    "moment": st.one_of(st.datetimes(timezones=st.just(datetime.timezone.utc) | st.none()).map(str), texts,
                        st.datetimes().map(lambda d: d.isoformat() + "Z")),
    "fixed": st.one_of(st.datetimes(timezones=st.just(ZONE)).map(lambda d: d.isoformat()), texts),
    "clock": st.one_of(st.times().map(str), texts),
    "ident": st.one_of(st.uuids().map(str), st.uuids().map(lambda u: u.hex.upper()), texts, st.integers()),
    "choice": st.one_of(st.sampled_from([1, "1", "a", "", 1.0, True, "b"]), scalars),
    "numbers": st.one_of(st.lists(st.one_of(st.integers(), texts, st.none()), max_size=6), texts),
    "mapping": st.one_of(st.dictionaries(texts, numbers, max_size=3), texts),
    "inner": st.one_of(st.none(), st.fixed_dictionaries({}, optional={"n": scalars, "s": scalars}), texts),
    "inners": st.one_of(st.lists(st.fixed_dictionaries({}, optional={"n": scalars, "s": scalars}), max_size=3),
                        texts),
}

payloads = st.fixed_dictionaries({}, optional=FIELD_VALUES)


@settings(max_examples=300, deadline=None, suppress_health_check=list(HealthCheck))
@given(payload=payloads, partial=st.booleans())
def test_validation_matches_drf(payload, partial):
    differential(validate(lambda: Everything(data=payload, partial=partial)))


READ_VALUES = {
    "char": st.one_of(texts, st.integers()),
    "blank": texts,
    "email": texts,
    "integer": st.one_of(st.integers(), st.booleans(), st.floats(allow_nan=False, allow_infinity=False)),
    "big": st.integers(),
    "floating": st.one_of(st.floats(), st.integers(min_value=-(2**60), max_value=2**60)),
    "boolean": st.one_of(st.booleans(), st.integers(), texts),
    "money": st.one_of(st.decimals(places=3, min_value=-9999, max_value=9999), st.decimals(allow_nan=True),
                       st.integers(min_value=-9999, max_value=9999)),
    "loose": st.decimals(allow_nan=True),
    "day": st.one_of(st.dates(), texts),
    "moment": st.datetimes(timezones=st.sampled_from([None, datetime.timezone.utc, ZONE,
                                                      datetime.timezone(datetime.timedelta(hours=-3, minutes=-30))])),
    "fixed": st.datetimes(timezones=st.sampled_from([None, datetime.timezone.utc, ZONE])),
    "clock": st.times(),
    "ident": st.uuids(),
    "choice": st.one_of(st.sampled_from([1, "1", "a", "", "zzz", 2]), st.integers()),
    "numbers": st.lists(st.one_of(st.integers(), st.none()), max_size=4),
    "mapping": st.dictionaries(st.one_of(texts, st.integers()), st.one_of(st.floats(), st.none()), max_size=3),
    "inner": st.one_of(st.none(), st.fixed_dictionaries({"n": st.integers(), "s": texts})),
    "inners": st.lists(st.fixed_dictionaries({"n": st.integers(), "s": texts}), max_size=3),
}


@settings(max_examples=300, deadline=None, suppress_health_check=list(HealthCheck))
@given(values=st.fixed_dictionaries({}, optional=READ_VALUES), as_object=st.booleans())
def test_representation_matches_drf(values, as_object):
    instance = types.SimpleNamespace(**values) if as_object else values
    differential(lambda: Everything(instance).data)




def _book_values():
    # PostgreSQL refuses NUL characters in text columns; SQLite stores them.
    title = (st.text(st.characters(codec="utf-8", exclude_characters="\x00"), max_size=20)
             if connection.vendor == "postgresql" else st.text(max_size=20))
    return st.fixed_dictionaries({
        "title": title,
        "isbn": st.text(alphabet="0123456789", min_size=1, max_size=13),
        "price": st.decimals(min_value=-999999, max_value=999999, places=2),
        "rating": st.none() | st.floats(allow_nan=False, allow_infinity=False, width=32),
        "pages": st.integers(min_value=0, max_value=2**31 - 1),
        "copies": st.integers(min_value=-(2**63), max_value=2**63 - 1),
        "in_print": st.booleans(),
        "published": st.none() | st.dates(),
        "created": st.datetimes(min_value=datetime.datetime(1900, 1, 1), max_value=datetime.datetime(2100, 1, 1),
                                timezones=st.sampled_from([datetime.timezone.utc, ZONE])),
        "opens": st.none() | st.times(),
        "genre": st.sampled_from(["fic", "sci", "his", "zzz"]),
        "status": st.integers(min_value=0, max_value=4),
        "with_editor": st.booleans(),
        "tag_count": st.integers(min_value=0, max_value=3),
        "reviews": st.lists(st.integers(min_value=1, max_value=5), max_size=3),
    })


@settings(max_examples=60, deadline=None, suppress_health_check=list(HealthCheck))
@given(rows=st.lists(_book_values(), min_size=1, max_size=4, unique_by=lambda row: row["isbn"]), prefetch=st.booleans())
def test_model_rows_match_drf(db, rows, prefetch):
    from django.db import transaction

    from tests.apps.hostapp.models import Author, Book, Review, Tag
    from tests.apps.hostapp.serializers import BookSerializer

    with transaction.atomic():
        # savepoint() is savepoint_create() from Django 6.1 on
        savepoint = getattr(transaction, "savepoint_create", transaction.savepoint)()
        author = Author.objects.create(name="A B", email="a@b.example.org")
        tags = [Tag.objects.create(name=f"t{i}") for i in range(3)]
        for row in rows:
            values = {k: v for k, v in row.items() if k not in ("with_editor", "tag_count", "reviews")}
            book = Book.objects.create(author=author, editor=author if row["with_editor"] else None, **values)
            book.tags.set(tags[: row["tag_count"]])
            for stars in row["reviews"]:
                Review.objects.create(book=book, stars=stars, text="t")
        queryset = Book.objects.order_by("id")
        if prefetch:
            queryset = queryset.select_related("author__profile", "editor").prefetch_related("tags", "reviews")
        differential(lambda: BookSerializer(queryset.all(), many=True).data)
        transaction.savepoint_rollback(savepoint)
