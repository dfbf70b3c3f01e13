"""The validation of one payload of TimeField and DurationField values (ISO times of day, durations as
str(timedelta) writes them, one field with bounds) with the native "time" and "duration" plans, against
the same serializer with those fields in Python (the plans before these kinds) and DRF's own
to_internal_value. Interleaved rounds, medians of CPU time.

    .venv/bin/python bench/perf_validate_time.py [--rounds 21]
"""

import argparse
import datetime
import statistics
import time

import perf_setup  # noqa: F401  (configures Django)

from brisal_core import CompiledSerializer, _accel, _classes, _compiler
from rest_framework import serializers


class Schedule(serializers.Serializer):
    opens = serializers.TimeField()
    closes = serializers.TimeField()
    lunch = serializers.TimeField()
    slot = serializers.DurationField()
    pause = serializers.DurationField(max_value=datetime.timedelta(hours=2), min_value=datetime.timedelta(0))
    lead = serializers.DurationField()


PAYLOAD = {"opens": "08:30", "closes": "18:45:00", "lunch": "12:15:30.250", "slot": "00:45:00",
           "pause": "1:30:00", "lead": "2 days, 4:00:00"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--number", type=int, default=3000)
    args = parser.parse_args()
    _accel.ensure_configured()
    writer = Schedule()
    compiler = _compiler._Compiler(writer)
    schemas = [compiler.write_schema(fld, []) for fld in writer._writable_fields]
    assert all(schema["val"]["type"] in ("time", "duration") and not schema["python_validators"] for schema in schemas)
    native = CompiledSerializer([], schemas)
    in_python = CompiledSerializer([], [{**schema, "val": {"type": "python"}} for schema in schemas])
    expected = _classes.ORIGINAL_SERIALIZER_TIV(writer, PAYLOAD)
    assert native.to_internal_value(PAYLOAD) == (expected, None)
    assert in_python.to_internal_value(PAYLOAD) == (expected, None)
    runs = {"native plans": lambda: native.to_internal_value(PAYLOAD),
            "fields in Python": lambda: in_python.to_internal_value(PAYLOAD),
            "DRF to_internal_value": lambda: _classes.ORIGINAL_SERIALIZER_TIV(writer, PAYLOAD)}
    times = {name: [] for name in runs}
    for _ in range(args.rounds):
        for name, call in runs.items():
            start = time.process_time()
            for _ in range(args.number):
                call()
            times[name].append((time.process_time() - start) / args.number)
    med = {name: statistics.median(values) for name, values in times.items()}
    for name, value in med.items():
        print(f"{name:24s} {value * 1e6:7.2f} us  DRF/this {med['DRF to_internal_value'] / value:5.2f}x")


if __name__ == "__main__":
    main()
