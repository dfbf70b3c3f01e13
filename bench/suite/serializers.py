"""The DRF serializers of the book API, and the same shapes written for each peer library."""

import datetime
from decimal import Decimal
from typing import Annotated, Any, Literal
from uuid import UUID

from rest_framework import serializers

from bench.suite.benchapp.models import Author, Book

BOOK_FIELDS = ["id", "title", "summary", "pages", "price", "published_on", "updated_at", "in_stock", "rating", "uid",
               "status", "author", "tags"]
INPUT_FIELDS = ["title", "summary", "pages", "price", "published_on", "updated_at", "in_stock", "rating", "uid",
                "status"]


class AuthorSerializer(serializers.ModelSerializer):
    class Meta:
        model = Author
        fields = ["id", "name", "country"]


class BookSerializer(serializers.ModelSerializer):
    """The read shape: scalar fields, the author nested, the tags as primary keys."""

    author = AuthorSerializer(read_only=True)

    class Meta:
        model = Book
        fields = BOOK_FIELDS


class BookInputSerializer(serializers.ModelSerializer):
    """The write shape of the validation benchmarks: the scalar fields only, so that no contender pays for
    database look-ups of related keys."""

    class Meta:
        model = Book
        fields = INPUT_FIELDS


class BookCreateSerializer(serializers.ModelSerializer):
    """What a create endpoint takes: the scalar fields, the author and the tags by primary key."""

    class Meta:
        model = Book
        fields = BOOK_FIELDS


class EverydaySummarySerializer(serializers.ModelSerializer):
    """What an everyday API shows of a book: a method field, the tags by name, the author nested."""

    author = AuthorSerializer(read_only=True)
    tags = serializers.SlugRelatedField(slug_field="name", many=True, read_only=True)
    words = serializers.SerializerMethodField()

    class Meta:
        model = Book
        fields = ["id", "title", "price", "published_on", "status", "author", "tags", "words"]

    def get_words(self, book):
        return len(book.summary.split())


class EverydayBookSerializer(EverydaySummarySerializer):
    """The same with the book's own link (a hyperlinked identity field, which reads the request)."""

    url = serializers.HyperlinkedIdentityField(view_name="book-detail")

    class Meta(EverydaySummarySerializer.Meta):
        fields = ["url", *EverydaySummarySerializer.Meta.fields]


# --- the floor a Python developer could write by hand -------------------------------------------------

def handwritten_book(book):
    """The dict BookSerializer gives for one book, built directly."""
    author = book.author
    updated = book.updated_at.astimezone(datetime.UTC).isoformat()
    if updated.endswith("+00:00"):
        updated = updated[:-6] + "Z"
    return {
        "id": book.id,
        "title": book.title,
        "summary": book.summary,
        "pages": book.pages,
        "price": f"{book.price:.2f}",
        "published_on": book.published_on.isoformat(),
        "updated_at": updated,
        "in_stock": book.in_stock,
        "rating": book.rating,
        "uid": str(book.uid),
        "status": book.status,
        "author": {"id": author.id, "name": author.name, "country": author.country},
        "tags": [tag.pk for tag in book.tags.all()],
    }


def handwritten_books(books):
    return [handwritten_book(book) for book in books]


# --- serpy ------------------------------------------------------------------------------------------

def make_serpy():
    import serpy

    class DecimalText(serpy.Field):
        def to_value(self, value):
            return f"{value:.2f}"

    class IsoDate(serpy.Field):
        def to_value(self, value):
            return value.isoformat()

    class IsoDateTime(serpy.Field):
        def to_value(self, value):
            text = value.astimezone(datetime.UTC).isoformat()
            return text[:-6] + "Z" if text.endswith("+00:00") else text

    class UUIDText(serpy.Field):
        def to_value(self, value):
            return str(value)

    class AuthorSerpy(serpy.Serializer):
        id = serpy.IntField()
        name = serpy.StrField()
        country = serpy.StrField()

    class BookSerpy(serpy.Serializer):
        id = serpy.IntField()
        title = serpy.StrField()
        summary = serpy.StrField()
        pages = serpy.IntField()
        price = DecimalText()
        published_on = IsoDate()
        updated_at = IsoDateTime()
        in_stock = serpy.BoolField()
        rating = serpy.FloatField()
        uid = UUIDText()
        status = serpy.StrField()
        author = AuthorSerpy()
        tags = serpy.MethodField()

        def get_tags(self, book):
            return [tag.pk for tag in book.tags.all()]

    return BookSerpy


# --- pydantic v2 ------------------------------------------------------------------------------------

def make_pydantic():
    from pydantic import BaseModel, BeforeValidator, ConfigDict, Field, TypeAdapter

    def tag_pks(value):
        return [tag.pk for tag in value.all()] if hasattr(value, "all") else value

    class AuthorOut(BaseModel):
        model_config = ConfigDict(from_attributes=True)
        id: int
        name: str
        country: str

    class BookOut(BaseModel):
        model_config = ConfigDict(from_attributes=True)
        id: int
        title: str
        summary: str
        pages: int
        price: Decimal
        published_on: datetime.date
        updated_at: datetime.datetime
        in_stock: bool
        rating: float
        uid: UUID
        status: str
        author: AuthorOut
        tags: Annotated[list[int], BeforeValidator(tag_pks)]

    class BookIn(BaseModel):
        title: Annotated[str, Field(max_length=200)]
        summary: str
        pages: Annotated[int, Field(ge=-2147483648, le=2147483647)]
        price: Annotated[Decimal, Field(max_digits=8, decimal_places=2)]
        published_on: datetime.date
        updated_at: datetime.datetime
        in_stock: bool
        rating: float
        uid: UUID
        status: Literal["draft", "published", "archived"]

    return TypeAdapter(list[BookOut]), BookIn


# --- msgspec ----------------------------------------------------------------------------------------

def make_msgspec():
    import msgspec

    class AuthorStruct(msgspec.Struct):
        id: int
        name: str
        country: str

    class BookStruct(msgspec.Struct):
        id: int
        title: str
        summary: str
        pages: int
        price: Decimal
        published_on: datetime.date
        updated_at: datetime.datetime
        in_stock: bool
        rating: float
        uid: UUID
        status: str
        author: AuthorStruct
        tags: Any  # the related manager; turned into primary keys by the encoder hook

    class BookInStruct(msgspec.Struct):
        title: Annotated[str, msgspec.Meta(max_length=200)]
        summary: str
        pages: Annotated[int, msgspec.Meta(ge=-2147483648, le=2147483647)]
        price: Decimal
        published_on: datetime.date
        updated_at: datetime.datetime
        in_stock: bool
        rating: float
        uid: UUID
        status: Literal["draft", "published", "archived"]

    def manager_pks(value):
        if hasattr(value, "all"):
            return [tag.pk for tag in value.all()]
        raise NotImplementedError(type(value))

    return BookStruct, BookInStruct, manager_pks
