"""Validation speed: the native `to_internal_value` against DRF's own field loop.

A valid payload with ten scalar fields (text, e-mail, integer, float, boolean, decimal, date,
datetime, UUID, choice) is validated by
  - DRF: `Serializer(data=...).is_valid()` on a fresh serializer, and `serializer.to_internal_value(data)`
    on one serializer (the field loop alone, fields already built);
  - native: `CompiledSerializer.to_internal_value(data)` compiled once from the same serializer.
Run: .venv/bin/python bench/validate_ratio.py
"""

import pathlib
import sys
import timeit

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

import django  # noqa: E402
from django.conf import settings  # noqa: E402

settings.configure(
    USE_TZ=True,
    TIME_ZONE="UTC",
    SECRET_KEY="bench",
    INSTALLED_APPS=["django.contrib.contenttypes", "django.contrib.auth", "rest_framework"],
    DATABASES={"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": ":memory:"}},
)
django.setup()

from django.utils import timezone  # noqa: E402
from rest_framework import serializers  # noqa: E402

from tests.support import hooks  # noqa: E402

hooks.configure_native()

from tests.drf.test_validate_differential import compile_serializer  # noqa: E402


class Payload(serializers.Serializer):
    name = serializers.CharField(max_length=100)
    email = serializers.EmailField()
    count = serializers.IntegerField(min_value=0, max_value=1000)
    ratio = serializers.FloatField()
    active = serializers.BooleanField()
    price = serializers.DecimalField(max_digits=8, decimal_places=2)
    day = serializers.DateField()
    at = serializers.DateTimeField()
    token = serializers.UUIDField()
    kind = serializers.ChoiceField(choices=["small", "medium", "large"])


DATA = {
    "name": "Ada Lovelace",
    "email": "ada@example.org",
    "count": 42,
    "ratio": 0.5,
    "active": True,
    "price": "19.99",
    "day": "2024-02-29",
    "at": "2024-01-01T12:00:00+02:00",
    "token": "12345678-9abc-def0-1234-56789abcdef0",
    "kind": "medium",
}


def best(stmt, number):
    return min(timeit.repeat(stmt, number=number, repeat=7)) / number


def main():
    tz = timezone.get_current_timezone()
    serializer = Payload()
    compiled = compile_serializer(serializer)
    validated, errors = compiled.to_internal_value(DATA, tz)
    assert errors is None and validated == serializer.to_internal_value(DATA), "native and DRF disagree"
    assert all(kind != "python" and not py for kind, py in compiled.describe()["write"].values())

    def drf_is_valid():
        s = Payload(data=DATA)
        assert s.is_valid()

    native = best(lambda: compiled.to_internal_value(DATA, tz), 20000)
    loop = best(lambda: serializer.to_internal_value(DATA), 2000)
    full = best(drf_is_valid, 1000)
    print(f"native to_internal_value:         {native * 1e6:8.2f} us")
    print(f"DRF to_internal_value (loop):     {loop * 1e6:8.2f} us  ratio {loop / native:5.1f}x")
    print(f"DRF Serializer(data=).is_valid(): {full * 1e6:8.2f} us  ratio {full / native:5.1f}x")


if __name__ == "__main__":
    main()
