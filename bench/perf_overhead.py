"""The installed serializer paths against the native calls they wrap, for one object per call (a
retrieve, one create payload). With --toggle NAME the named change is switched off and on in alternate
rounds of the same run (see TOGGLES); with --against REF the installed paths of that git revision are
loaded beside the current ones and timed in the same rounds. Either way the effect is a ratio within
one run.

    .venv/bin/python bench/perf_overhead.py [--toggle zone | --against REF]
"""

import argparse
import importlib.util
import statistics
import subprocess
import sys
import time

import perf_setup

from brisal_core import _accel, _compiler
from django.utils import timezone


def _zone_reader(on):
    _accel._read_active_zone = FAST_ZONE if on else timezone.get_current_timezone


FAST_ZONE = _accel._read_active_zone
TOGGLES = {"zone": _zone_reader}


def load_accel(ref):
    source = subprocess.run(["git", "show", f"{ref}:python/brisal_core/_accel.py"], cwd=perf_setup.ROOT,
                            check=True, capture_output=True, text=True).stdout
    spec = importlib.util.spec_from_loader(f"brisal_core._accel_{ref}", loader=None)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    exec(compile(source, f"<{ref}:_accel.py>", "exec"), module.__dict__)
    return module


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--toggle", choices=sorted(TOGGLES))
    parser.add_argument("--against")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--number", type=int, default=3000)
    args = parser.parse_args()
    perf_setup.seed()
    _accel.ensure_configured()
    from bookstore.models import Book
    from bookstore.serializers import BookRowSerializer, ReviewImportSerializer

    book = Book.objects.select_related("author").prefetch_related("tags").get(pk=42)
    reader = BookRowSerializer(book)
    read = _compiler.read_side(reader)
    writer = ReviewImportSerializer()
    payload = perf_setup.demo.review_rows(perf_setup.RNG, 1)[0]
    write = _compiler.write_side(writer)
    zone = timezone.get_current_timezone()
    runs = {
        "installed to_representation": lambda: _accel.serializer_to_representation(reader, book),
        "native to_representation": lambda: read.compiled.to_representation(book, zone),
        "installed to_internal_value": lambda: _accel.serializer_to_internal_value(writer, payload),
        "native to_internal_value": lambda: write.compiled.to_internal_value(payload, zone),
    }
    if args.against:
        old = load_accel(args.against)
        runs[f"{args.against} to_representation"] = lambda: old.serializer_to_representation(reader, book)
        runs[f"{args.against} to_internal_value"] = lambda: old.serializer_to_internal_value(writer, payload)
    modes = [None] if args.toggle is None else [False, True]
    times = {(name, mode): [] for name in runs for mode in modes}
    for _ in range(args.rounds):
        for mode in modes:
            if mode is not None:
                TOGGLES[args.toggle](mode)
            for name, call in runs.items():
                start = time.process_time()
                for _ in range(args.number):
                    call()
                times[name, mode].append((time.process_time() - start) / args.number)
    med = {key: statistics.median(values) for key, values in times.items()}
    for name in runs:
        line = "  ".join(f"{'' if mode is None else ('on ' if mode else 'off ')}{med[name, mode] * 1e6:7.2f} us"
                         for mode in modes)
        if args.toggle:
            line += f"  off/on {med[name, False] / med[name, True]:.2f}x"
        print(f"{name:30s} {line}")


if __name__ == "__main__":
    main()
