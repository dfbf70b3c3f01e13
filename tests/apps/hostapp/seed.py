"""Rows for the host package's tests: authors with and without profiles, books with every field set or
left empty, tags and reviews."""

import datetime
import decimal
import uuid

from tests.apps.hostapp.models import Author, Book, Profile, Review, Tag

UTC = datetime.timezone.utc


def seed(books=6):
    ada = Author.objects.create(name="Ada Lovelace", email="ada@example.com", born=datetime.date(1815, 12, 10))
    bob = Author.objects.create(name="Bob Ross", email="", born=None)
    Profile.objects.create(author=ada, bio="Analyst\u2028of engines")
    tags = [Tag.objects.create(name=name) for name in ("math", "art", "history")]
    created = []
    for index in range(books):
        book = Book.objects.create(
            uid=uuid.UUID(int=index + 1),
            title=f"Book {index} \u00e9\U0001f600",
            isbn=f"978{index:010d}",
            price=decimal.Decimal("19.99") + index,
            rating=None if index % 3 == 0 else index / 3,
            pages=100 + index,
            copies=2**40 + index,
            in_print=index % 2 == 0,
            published=None if index % 4 == 0 else datetime.date(2000 + index, 1 + index % 12, 1 + index),
            created=datetime.datetime(2024, 3, 1 + index, 12, 30, index, 500 * index, tzinfo=UTC),
            opens=None if index % 2 else datetime.time(9, index, 5),
            genre=["fic", "sci", "his"][index % 3],
            status=1 + index % 3,
            extra={"k": index, "nested": [1, 2.5, None]},
            duration=datetime.timedelta(minutes=index) if index % 2 else None,
            author=ada if index % 2 == 0 else bob,
            editor=None if index % 3 == 0 else bob,
        )
        book.tags.set(tags[: index % 4])
        for stars in range(index % 3):
            Review.objects.create(book=book, stars=stars + 1, text=f"review {stars}",
                                  posted=None if stars else datetime.datetime(2024, 5, 1, tzinfo=UTC))
        created.append(book)
    return created
