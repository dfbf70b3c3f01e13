"""Validation with brisal_core installed equals DRF's own: is_valid(), errors with their codes,
validated_data, exceptions and the number of queries."""

import zoneinfo

import pytest
from django.http import QueryDict
from django.test import override_settings
from django.utils import timezone
from rest_framework import serializers

import brisal_core
from tests.apps.hostapp.harness import differential, validate
from tests.apps.hostapp.models import Author, Book
from tests.apps.hostapp.seed import seed
from tests.apps.hostapp.serializers import BookWriteSerializer, InputSerializer

GOOD = {
    "text": " hello ",
    "blank": "   ",
    "raw": "  keep  ",
    "email": "a.b+c@mail.example.org",
    "count": "42.000",
    "ratio": 1,
    "flag": "off",
    "maybe": "",
    "price": " -12.5 ",
    "day": "2024-02-29",
    "moment": "2024-03-10T02:30:00+05:45",
    "ident": "12345678-1234-5678-1234-56781234567A",
    "choice": 1,
    "numbers": [1, "2", 3.0],
    "names": ["a", None, " b "],
    "nested": {"name": "inner", "rank": "3"},
    "nested_many": [{"name": "x"}, {"name": "y", "rank": 0}],
    "checked": {"name": "fine"},
    "dotted": 5,
    "dotted_too": "o",
    "nullable": None,
    "secret": "s3cret",
    "shown": "ignored",
    "hidden": "ignored",
    "code": "ABC",
    "strict": "ok",
    "slug": "a-slug",
    "unknown": "ignored",
}

CHANGES = {
    "all good": {},
    "text too short": {"text": "a"},
    "text too long": {"text": "x" * 11},
    "text blank": {"text": "   "},
    "text not a string": {"text": ["a"]},
    "text from int": {"text": 12345},
    "text with nul": {"text": "ab\x00c"},
    "text with surrogate": {"text": "ab\ud800"},
    "text whole-serializer error": {"text": "invalid"},
    "text missing": {"text": None},
    "email bad": {"email": "not-an-email"},
    "email idn": {"email": "user@b\u00fccher.example"},
    "count unlucky": {"count": 13},
    "count too big": {"count": 501},
    "count float text": {"count": "4.5"},
    "count bool": {"count": True},
    "count spaces": {"count": " 7 "},
    "ratio nan": {"ratio": float("nan")},
    "ratio out of range": {"ratio": 1.5},
    "ratio text": {"ratio": "0.5"},
    "flag weird case": {"flag": "tRuE"},
    "flag invalid": {"flag": "maybe"},
    "flag empty text": {"flag": ""},
    "flag null text": {"flag": "NULL"},
    "flag null": {"flag": None},
    "maybe null text": {"maybe": "null"},
    "price too precise": {"price": "1.005"},
    "price too big": {"price": "12345.6"},
    "price exponent": {"price": "1e2"},
    "price nan": {"price": "NaN"},
    "price blank": {"price": ""},
    "price int": {"price": 7},
    "day bad": {"day": "2023-02-29"},
    "day datetime text": {"day": "2024-02-29T10:00:00"},
    "moment naive": {"moment": "2024-03-10T02:30:00"},
    "moment z": {"moment": "2024-03-10T02:30:00Z"},
    "moment garbage": {"moment": "yesterday"},
    "ident braces": {"ident": "{12345678-1234-5678-1234-567812345678}"},
    "ident bad": {"ident": "nope"},
    "choice text": {"choice": "2"},
    "choice int for text": {"choice": 2},
    "choice bad": {"choice": "3"},
    "choice blank": {"choice": ""},
    "numbers item bad": {"numbers": [1, "x", 100]},
    "numbers too many": {"numbers": [1, 2, 3, 4, 5]},
    "numbers not a list": {"numbers": "123"},
    "names empty": {"names": []},
    "nested bad": {"nested": {"name": "x" * 30}},
    "nested not a dict": {"nested": ["name"]},
    "nested_many item bad": {"nested_many": [{"name": "ok"}, {"rank": -1}]},
    "nested_many too long": {"nested_many": [{"name": "a"}] * 4},
    "nested_many not a list": {"nested_many": {"name": "a"}},
    "nonempty empty": {"nonempty": []},
    "nonempty one": {"nonempty": [{"name": "one"}]},
    "checked rejected by validate": {"checked": {"name": "bad"}},
    "checked null": {"checked": None},
    "nullable value": {"nullable": "8"},
    "code fails regex": {"code": "abc"},
    "strict int": {"strict": 5},
    "slug bad": {"slug": "not a slug"},
    "dotted bad": {"dotted": "x"},
}


def _payload(changes):
    data = dict(GOOD)
    for key, value in changes.items():
        if value is None and key in ("text",):
            data.pop(key)
        else:
            data[key] = value
    return data


@pytest.mark.parametrize("case", CHANGES)
def test_input_serializer(case):
    data = _payload(CHANGES[case])
    result, _ = differential(validate(lambda: InputSerializer(data=data)))
    assert result[0] == "ok"


@pytest.mark.parametrize("partial", [False, True])
def test_partial_and_empty_input(partial):
    for data in ({}, {"count": 3}, {"text": "abc", "nested": {}}):
        differential(validate(lambda: InputSerializer(data=data, partial=partial)))


@pytest.mark.parametrize("data", [[], "text", None, 5, QueryDict("text=abc&count=5&numbers=1&numbers=2&flag=on")])
def test_non_dict_input_keeps_drf_path(data):
    differential(validate(lambda: InputSerializer(data=data)))


@pytest.mark.parametrize("eager", [True, False])
def test_many_input_and_errors(eager):
    items = [_payload({}), _payload({"count": 501}), _payload({"text": "a", "day": "x"}), _payload({"flag": "no"})]
    differential(validate(lambda: InputSerializer(data=items, many=True)), eager)
    differential(validate(lambda: InputSerializer(data=items[:1], many=True)), eager)
    differential(validate(lambda: InputSerializer(data=items[::-1] * 3, many=True)), eager)
    differential(validate(lambda: InputSerializer(data={"not": "a list"}, many=True)), eager)


@pytest.mark.parametrize("use_tz", [True, False])
@pytest.mark.parametrize("zone", ["UTC", "Etc/GMT-14", "America/Chicago", "Asia/Kathmandu"])
@pytest.mark.parametrize("activated", [None, "Australia/Lord_Howe"])
def test_datetime_input_under_time_zones(use_tz, zone, activated):
    class Moments(serializers.Serializer):
        at = serializers.DateTimeField()
        fixed = serializers.DateTimeField(default_timezone=zoneinfo.ZoneInfo("Europe/London"))

    inputs = ["2024-03-31T01:30:00+00:00", "2024-03-31T01:30:00", "2024-03-10T02:30:00-06:00", "0001-01-01T00:00:00Z",
              "9999-12-31T23:59:59-01:00", "2024-03-10 02:30:00.123456+01:00"]
    with override_settings(USE_TZ=use_tz, TIME_ZONE=zone):
        context = timezone.override(zoneinfo.ZoneInfo(activated)) if activated else timezone.override(None)
        with context:
            for text in inputs:
                differential(validate(lambda: Moments(data={"at": text, "fixed": text})))


@pytest.fixture
def books(db):
    return seed(3)


def _book_payload(**changes):
    author = Author.objects.order_by("id").first()
    data = {
        "title": "new book", "isbn": "1234567890123", "price": "10.50", "rating": 4.5, "pages": 300,
        "copies": 2**40, "in_print": True, "published": "2024-01-02", "created": "2024-01-02T03:04:05Z",
        "opens": "09:30", "genre": "sci", "status": 2, "author": author.pk, "editor": None,
        "tags": [], "uid": "00000000-0000-0000-0000-00000000abcd",
    }
    data.update(changes)
    return data


@pytest.mark.parametrize(
    "changes",
    [
        {},
        {"isbn": "9780000000001"},
        {"uid": "00000000-0000-0000-0000-000000000001"},
        {"title": "Book 0 \u00e9\U0001f600"},
        {"pages": 1},
        {"pages": -1, "status": 9, "genre": "zzz"},
        {"author": 9999, "tags": [1, 2, 999]},
        {"price": "1234567.891", "created": "2024-13-01T00:00:00Z"},
    ],
)
def test_model_serializer_input(books, changes):
    data = _book_payload(**changes)
    if changes.get("title", "").startswith("Book 0"):
        data["author"] = books[0].author_id
    differential(validate(lambda: BookWriteSerializer(data=data)))


def test_model_serializer_partial_update(books):
    book = Book.objects.order_by("id").first()
    for data in ({"title": "changed"}, {"isbn": "9780000000001"}, {"price": "x"}, {}):
        differential(validate(lambda: BookWriteSerializer(Book.objects.get(pk=book.pk), data=data, partial=True)))


def test_native_plans_are_used():
    described = brisal_core.compile_serializer(InputSerializer()).describe()["write"]
    assert described["text"] == ("char", False)
    assert described["count"] == ("int", False)
    assert described["numbers"] == ("list[int]", False)
    assert described["nested"] == ("nested", False)
    assert described["nested_many"] == ("nested_many", False)
    assert described["checked"] == ("python", False)
    assert described["code"] == ("char", True)
    assert described["email"] == ("char", False)  # Django's EmailValidator is enforced by the native check
    assert described["strict"] == ("python", False)
    assert described["hidden"] == ("python", False)
    assert "shown" not in described


class Address(serializers.Serializer):
    street = serializers.CharField()
    zip_code = serializers.CharField(max_length=5)


class Person(serializers.Serializer):
    name = serializers.CharField()
    address = Address(source="*")
    home = Address(source="place", required=False, allow_null=True)

    def validate_name(self, value):
        from django.core.exceptions import ValidationError as DjangoValidationError

        if value == "django":
            raise DjangoValidationError("Django says no", code="django_no")
        return value


@pytest.mark.parametrize(
    "data",
    [
        {"name": "a", "address": {"street": "s", "zip_code": "12345"}},
        {"name": "a", "address": {"street": "s", "zip_code": "123456"}},
        {"name": "django", "address": {"street": "s", "zip_code": "1"}, "home": None},
        {"name": "a", "address": None, "home": {"street": "h", "zip_code": "2"}},
        {"name": "a", "address": "text", "home": {"zip_code": "2"}},
        {"name": "a"},
    ],
)
def test_whole_object_and_optional_nested_input(data):
    differential(validate(lambda: Person(data=data)))


def _no_x(attrs):
    if attrs.get("name") == "x":
        raise serializers.ValidationError("x is taken", code="taken")


class NestedWithValidators(serializers.Serializer):
    name = serializers.CharField()

    class Meta:
        validators = [_no_x]


def _stamp():
    raise LookupError("read-only default evaluated")


class NestedWithReadOnlyDefault(serializers.Serializer):
    name = serializers.CharField()
    stamp = serializers.CharField(read_only=True, default=_stamp)


class UpperKeys(serializers.Serializer):
    name = serializers.CharField()
    count = serializers.IntegerField(required=False)

    def set_value(self, dictionary, keys, value):
        super().set_value(dictionary, [key.upper() for key in keys], value)


class Holder(serializers.Serializer):
    checked = NestedWithValidators(required=False)
    checked_many = NestedWithValidators(many=True, required=False)
    stamped = NestedWithReadOnlyDefault(required=False)
    upper = UpperKeys(required=False)


@pytest.mark.parametrize(
    "data",
    [
        {"checked": {"name": "a"}, "checked_many": [{"name": "b"}, {"name": "c"}], "upper": {"name": "n", "count": 1}},
        {"checked": {"name": "x"}},
        {"checked_many": [{"name": "a"}, {"name": "x"}]},
        {"stamped": {"name": "a"}},
        {"upper": {"name": "n"}},
    ],
)
def test_nested_serializers_with_their_own_python_work(data):
    differential(validate(lambda: Holder(data=data)))
    differential(validate(lambda: UpperKeys(data=data.get("upper", {"name": "q"}))))


def test_nested_with_python_work_is_not_compiled():
    described = brisal_core.compile_serializer(Holder()).describe()["write"]
    assert described == {"checked": ("python", False), "checked_many": ("python", False),
                         "stamped": ("python", False), "upper": ("python", False)}
