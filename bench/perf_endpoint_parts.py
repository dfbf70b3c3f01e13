"""How a retrieve (R2: BookSerializer(book).data) and a create validation (W1: Serializer(data=...)
.is_valid()) split between DRF's field construction and the field loop, with and without brisal_core
installed, and with every instance compiled on its first use (interleaved rounds, medians of CPU time). The construction part is what brisal_core leaves
to DRF; it bounds what accelerating the loop can give these two scenarios.

    .venv/bin/python bench/perf_endpoint_parts.py [--rounds 15]
"""

import argparse
import statistics
import time

import perf_setup

import brisal_core
from brisal_core import _accel


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--number", type=int, default=200)
    parser.add_argument("--compile-list-from", type=int, action="append",
                        help="also time brisal_core with lists compiled from this many items (repeatable)")
    args = parser.parse_args()
    perf_setup.seed()
    from bookstore.models import Book
    from bookstore.serializers import BookSerializer, ReviewImportSerializer

    book = Book.objects.select_related("author").prefetch_related("tags", "reviews").get(pk=42)
    review = perf_setup.demo.review_rows(perf_setup.RNG, 1)[0]

    def construct_book():
        BookSerializer(book).fields

    def construct_review():
        ReviewImportSerializer(data=review).fields

    def validate_review():
        ser = ReviewImportSerializer(data=review)
        assert ser.is_valid()

    book_payload = perf_setup.demo.new_book(perf_setup.RNG)

    def construct_book_input():
        BookSerializer(data=book_payload).fields

    def validate_book():
        ser = BookSerializer(data=book_payload)
        assert ser.is_valid(), ser.errors

    calls = {
        "R2 BookSerializer(book).data": (lambda: BookSerializer(book).data, construct_book),
        "W1 ReviewImport is_valid()": (validate_review, construct_review),
        "W1 BookSerializer is_valid()": (validate_book, construct_book_input),
    }
    modes = ("DRF", "brisal_core", "brisal_core eager", *(f"lists from {n}" for n in args.compile_list_from or ()))
    default_from = _accel.COMPILE_LIST_FROM
    times = {(name, part, mode): [] for name in calls for part in ("whole", "construction")
             for mode in modes}
    for _ in range(args.rounds):
        for mode in modes:
            brisal_core.install() if mode != "DRF" else brisal_core.uninstall()
            _accel.EAGER = mode == "brisal_core eager"
            _accel.COMPILE_LIST_FROM = int(mode.split()[-1]) if mode.startswith("lists from") else default_from
            for name, (whole, construction) in calls.items():
                for part, call in (("whole", whole), ("construction", construction)):
                    start = time.process_time()
                    for _ in range(args.number):
                        call()
                    times[name, part, mode].append((time.process_time() - start) / args.number)
    brisal_core.uninstall()
    _accel.EAGER = False
    _accel.COMPILE_LIST_FROM = default_from
    med = {key: statistics.median(values) for key, values in times.items()}
    for name in calls:
        drf, fast = med[name, "whole", "DRF"], med[name, "whole", "brisal_core"]
        build = med[name, "construction", "DRF"]
        eager = med[name, "whole", "brisal_core eager"]
        print(f"{name:30s} DRF {drf * 1e6:7.1f} us  brisal_core {fast * 1e6:7.1f} us ({drf / fast:4.2f}x)  "
              f"compiling on first use {eager * 1e6:7.1f} us ({drf / eager:4.2f}x)  "
              f"field construction {build * 1e6:7.1f} us ({build / drf:.0%} of DRF's time)")
        for mode in modes[3:]:
            print(f"{'':30s} {mode}: {med[name, 'whole', mode] * 1e6:7.1f} us ({drf / med[name, 'whole', mode]:4.2f}x)")


if __name__ == "__main__":
    main()
