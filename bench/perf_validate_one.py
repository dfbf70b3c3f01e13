"""The native validation of one review-import payload (seven fields, one an EmailField) with the
current write plans, against the same plans with every field's Django validators finished in Python
(what the compiler produced before Django's EmailValidator was recognised as covered). Interleaved
rounds, medians of CPU time.

    .venv/bin/python bench/perf_validate_one.py [--rounds 21]
"""

import argparse
import statistics
import time

import perf_setup

from brisal_core import CompiledSerializer, _accel, _classes, _compiler
from django.utils import timezone


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--number", type=int, default=3000)
    args = parser.parse_args()
    _accel.ensure_configured()
    from bookstore.serializers import ReviewImportSerializer

    payload = perf_setup.demo.review_rows(perf_setup.RNG, 1)[0]
    writer = ReviewImportSerializer()
    compiler = _compiler._Compiler(writer)
    schemas = [compiler.write_schema(fld, []) for fld in writer._writable_fields]
    current = CompiledSerializer([], schemas)
    in_python = CompiledSerializer([], [
        {**schema, "python_validators": schema["python_validators"] or schema["val"].get("email", False)}
        for schema in schemas])
    zone = timezone.get_current_timezone()
    assert current.to_internal_value(payload, zone) == in_python.to_internal_value(payload, zone)
    runs = {"current plans": lambda: current.to_internal_value(payload, zone),
            "email validator in Python": lambda: in_python.to_internal_value(payload, zone),
            "DRF to_internal_value": lambda: _classes.ORIGINAL_SERIALIZER_TIV(writer, payload)}
    times = {name: [] for name in runs}
    for _ in range(args.rounds):
        for name, call in runs.items():
            start = time.process_time()
            for _ in range(args.number):
                call()
            times[name].append((time.process_time() - start) / args.number)
    med = {name: statistics.median(values) for name, values in times.items()}
    for name, value in med.items():
        print(f"{name:28s} {value * 1e6:7.2f} us  DRF/this {med['DRF to_internal_value'] / value:5.2f}x")


if __name__ == "__main__":
    main()
