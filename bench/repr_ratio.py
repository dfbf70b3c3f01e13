"""One ratio: to_representation_many over 1,000 model instances with eleven scalar fields against DRF's
own ListSerializer(...).data for the same serializer. Run with the project's venv:

    .venv/bin/python bench/repr_ratio.py
"""

import datetime as dt
import decimal
import pathlib
import sys
import timeit
import uuid

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from tests import conftest  # noqa: E402  (Django settings and the extension's configuration)

conftest._django_settings()
conftest.hooks.configure_native()

from django.core.management import call_command  # noqa: E402
from django.utils import timezone  # noqa: E402
from rest_framework import serializers  # noqa: E402

from tests.apps.reprapp.models import Author, Book  # noqa: E402
from tests.drf.test_repr_fields import compile_serializer, current_tz  # noqa: E402


class BookScalars(serializers.ModelSerializer):
    class Meta:
        model = Book
        fields = ["id", "title", "pages", "rating", "price", "in_print", "published", "updated", "starts",
                  "code", "kind", "state"]


def main():
    call_command("migrate", run_syncdb=True, verbosity=0)
    author = Author.objects.create(name="A")
    Book.objects.bulk_create(
        Book(title=f"Book {i}", pages=i, rating=i / 7, price=decimal.Decimal(f"{i % 1000}.{i % 100:02d}"),
             in_print=bool(i % 2), published=dt.date(2024, 1, 1) + dt.timedelta(days=i),
             updated=dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc) + dt.timedelta(seconds=i * 3607),
             starts=dt.time(i % 24, i % 60), code=uuid.UUID(int=i), kind=1 + i % 2, state="dp"[i % 2],
             author=author)
        for i in range(1000)
    )
    books = list(Book.objects.order_by("id"))
    with timezone.override(dt.timezone.utc):
        compiled = compile_serializer(BookScalars())
        zone = current_tz()
        drf = [dict(row) for row in BookScalars(books, many=True).data]
        native = compiled.to_representation_many(books, zone)
        assert native == drf, "outputs differ"
        loop = BookScalars(many=True)
        runs = {
            "DRF ListSerializer(...).data": lambda: BookScalars(books, many=True).data,
            "DRF ListSerializer.to_representation": lambda: loop.to_representation(books),
            "native to_representation_many": lambda: compiled.to_representation_many(books, zone),
        }
        # Interleaved rounds, best of each: the machine is shared, so the minimum is the steadiest figure.
        best = dict.fromkeys(runs, float("inf"))
        for _ in range(20):
            for name, fn in runs.items():
                best[name] = min(best[name], timeit.timeit(fn, number=3) / 3)
    for name, seconds in best.items():
        print(f"{name:40s} {seconds * 1000:8.2f} ms")
    native_time = best["native to_representation_many"]
    print(f"ratio vs .data: {best['DRF ListSerializer(...).data'] / native_time:.1f}x")
    print(f"ratio vs the field loop alone: {best['DRF ListSerializer.to_representation'] / native_time:.1f}x")


if __name__ == "__main__":
    main()
