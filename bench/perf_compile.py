"""What compiling one serializer instance costs, against DRF's own loop over one object with the same
instance (the work that compiling on first use has to win back).

Every serializer is built and its fields (nested ones too) read before timing, so only the compile
is timed.

    .venv/bin/python bench/perf_compile.py [--rounds 15]
"""

import argparse
import gc
import statistics
import time

import perf_setup

from brisal_core import _accel, _compiler
from rest_framework import serializers as s


def touch(ser):
    for fld in ser.fields.values():
        if isinstance(fld, s.ListSerializer):
            touch(fld.child)
        elif isinstance(fld, s.BaseSerializer):
            touch(fld)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--batch", type=int, default=100)
    args = parser.parse_args()
    perf_setup.seed()
    _accel.ensure_configured()
    from bookstore.models import Author, Book
    from bookstore.serializers import AuthorSerializer, BookRowSerializer, BookSerializer, ReviewImportSerializer

    book = Book.objects.select_related("author").prefetch_related("tags", "reviews").get(pk=42)
    author = Author.objects.get(pk=3)
    compilers = {"current": _compiler}
    cases = [
        (AuthorSerializer, author, "read"), (BookRowSerializer, book, "read"), (BookSerializer, book, "read"),
        (AuthorSerializer, None, "write"), (ReviewImportSerializer, None, "write"), (BookSerializer, None, "write"),
    ]
    for cls, obj, side in cases:
        times = {name: [] for name in compilers}
        times["DRF loop"] = []
        for index in range(args.rounds):
            # Alternate the order: what runs first in a round pays for the garbage of the round before.
            order = list(compilers.items())
            for name, module in order if index % 2 else reversed(order):
                batch = [cls() for _ in range(args.batch)]
                for ser in batch:
                    touch(ser)
                compile_side = module.read_side if side == "read" else module.write_side
                gc.collect()
                start = time.process_time()
                for ser in batch:
                    compile_side(ser)
                times[name].append((time.process_time() - start) / args.batch)
            if obj is not None:
                ser = cls(obj)
                touch(ser)
                start = time.process_time()
                for _ in range(args.batch):
                    s.Serializer.to_representation(ser, obj)
                times["DRF loop"].append((time.process_time() - start) / args.batch)
        med = {name: statistics.median(values) for name, values in times.items() if values}
        parts = [f"{name} {value * 1e6:7.1f} us" for name, value in med.items()]
        if args.against:
            parts.append(f"{args.against}/current {med[args.against] / med['current']:.2f}x")
        if "DRF loop" in med:
            parts.append(f"compile/DRF loop {med['current'] / med['DRF loop']:.2f}")
        print(f"{cls.__name__:24s} {side:5s} " + "  ".join(parts))


if __name__ == "__main__":
    main()
