"""R1-like read: 1,000 demo books (a dozen fields: ints, text, decimal, float, bool, date, aware
datetime, UUID, choice, the author as a nested serializer, tag primary keys), loaded with
select_related/prefetch_related before timing; the native to_representation_many against DRF's
ListSerializer.to_representation of the same serializer (interleaved rounds, medians of CPU time).

    .venv/bin/python bench/perf_r1.py [--rounds 9] [--profile N] [--fields id,tags] [--without-direct-pk]

--without-direct-pk also times the same plans with "pk_many" reading every related key through the pk
property instead of its column.
--profile N only runs the native loop N times (the pk-property plans with --without-direct-pk) (for callgrind/perf: the set-up is then the same in
every run, and `--toggle-collect='*to_representation_many*'` limits callgrind to the loop).
"""

import argparse
import gc
import statistics
import time

import perf_setup

from rest_framework import serializers


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--profile", type=int, default=0)
    parser.add_argument("--rows", type=int, default=1000)
    parser.add_argument("--fields")
    parser.add_argument("--without-direct-pk", action="store_true")
    args = parser.parse_args()
    perf_setup.seed()
    from brisal_core import _accel, _compiler
    from bookstore.models import Book
    from bookstore.serializers import AuthorSerializer
    from django.utils import timezone

    names = args.fields.split(",") if args.fields else [
        "id", "uid", "title", "isbn", "price", "rating", "pages", "in_stock", "published", "added", "format",
        "author", "tags"]
    declared = {"author": AuthorSerializer(read_only=True)} if "author" in names else {}
    meta = type("Meta", (), {"model": Book, "fields": names})
    R1Book = type("R1Book", (serializers.ModelSerializer,), {**declared, "Meta": meta})

    _accel.ensure_configured()
    books = list(Book.objects.select_related("author").prefetch_related("tags").order_by("id")[: args.rows])
    many = R1Book(books, many=True)
    compiled = _compiler.read_side(many.child).compiled
    zone = timezone.get_current_timezone()
    if args.without_direct_pk:
        from brisal_core import CompiledSerializer

        compiler = _compiler._Compiler(many.child)
        schemas = [compiler.read_schema(fld, []) for fld in many.child._readable_fields]
        for schema in schemas:
            if schema["repr"].get("child", {}).get("type") == "model_attr" and schema["get"]["type"] == "many":
                schema["repr"] = {"type": "pk_many"}
        plain_pk = CompiledSerializer(schemas, [])
    if args.profile:
        profiled = plain_pk if args.without_direct_pk else compiled
        for _ in range(args.profile):
            profiled.to_representation_many(books, zone)
        return
    assert compiled.to_representation_many(books, zone) == many.to_representation(books)
    runs = {"DRF": lambda: many.to_representation(books),
            "native": lambda: compiled.to_representation_many(books, zone)}
    if args.without_direct_pk:
        runs["native, pk property"] = lambda: plain_pk.to_representation_many(books, zone)
    times = {name: [] for name in runs}
    for index in range(args.rounds):
        # Alternate the order and start each run from a collected heap, so that no contender pays for
        # the garbage of the one before it.
        order = list(runs.items())
        for name, call in order if index % 2 else reversed(order):
            gc.collect()
            start = time.process_time()
            call()
            times[name].append(time.process_time() - start)
    med = {name: statistics.median(values) for name, values in times.items()}
    print("  ".join(f"{name} {value * 1e3:.2f} ms" for name, value in med.items()) +
          f"  DRF/native {med['DRF'] / med['native']:.1f}x")


if __name__ == "__main__":
    main()
