"""PostgreSQL's own column types through ModelSerializer, which maps an ArrayField to a ListField of its
base field: reading rows and validating input give exactly DRF's results under brisal_core. Runs only
against PostgreSQL (see scripts/test-postgres)."""

import datetime
import decimal
import uuid

import pytest
from django.db import connection, models

if connection.vendor != "postgresql":
    pytest.skip("PostgreSQL column types need a PostgreSQL database", allow_module_level=True)

from django.contrib.postgres.fields import ArrayField  # noqa: E402
from rest_framework import serializers  # noqa: E402

import brisal_core  # noqa: E402

from tests.apps.hostapp.harness import differential, validate  # noqa: E402

UTC = datetime.timezone.utc


class Sheet(models.Model):
    counts = ArrayField(models.IntegerField(), default=list)
    codes = ArrayField(models.CharField(max_length=5), size=3, blank=True, default=list)
    grid = ArrayField(ArrayField(models.IntegerField()), default=list)
    prices = ArrayField(models.DecimalField(max_digits=6, decimal_places=2), null=True, blank=True)
    moments = ArrayField(models.DateTimeField(), null=True, blank=True)
    days = ArrayField(models.DateField(null=True), default=list)
    keys = ArrayField(models.UUIDField(), default=list)

    class Meta:
        app_label = "hostapp"


class SheetSerializer(serializers.ModelSerializer):
    class Meta:
        model = Sheet
        fields = ["id", "counts", "codes", "grid", "prices", "moments", "days", "keys"]


ROWS = [
    {},
    {"counts": [1, -2, 2**31 - 1], "codes": ["a", "", "abcde"], "grid": [[1, 2], [3, 4]],
     "prices": [decimal.Decimal("1.50"), decimal.Decimal("-9999.99")],
     "moments": [datetime.datetime(2024, 3, 10, 2, 30, 0, 123456, tzinfo=UTC)],
     "days": [datetime.date(1, 1, 1), None, datetime.date(9999, 12, 31)], "keys": [uuid.UUID(int=7)]},
    {"counts": [], "codes": [], "grid": [], "prices": [], "moments": [], "days": [None]},
    {"prices": None, "moments": None, "grid": [[0, -1, 7]]},
]


@pytest.fixture
def sheets(db):
    return [Sheet.objects.create(**row) for row in ROWS]


@pytest.mark.parametrize("eager", [True, False])
def test_array_columns_read_like_drf(sheets, eager):
    read = brisal_core.compile_serializer(SheetSerializer()).describe()["read"]
    assert read["grid"] == ("attrs", "list[list[int]]") and read["moments"] == ("attrs", "list[datetime]")
    result, queries = differential(lambda: SheetSerializer(Sheet.objects.order_by("id"), many=True).data, eager)
    assert result[0] == "ok" and queries == 1
    for sheet in sheets:
        differential(lambda: SheetSerializer(Sheet.objects.get(pk=sheet.pk)).data, eager)


@pytest.mark.parametrize(
    "data",
    [
        {},
        {"counts": [1, "2", 3.0], "codes": ["a", "bb"], "grid": [[1], [2, "3"]], "prices": ["1.5", 2],
         "moments": ["2024-01-02T03:04:05Z", "2024-01-02 03:04:05+01:00"], "days": ["2024-02-29", None],
         "keys": ["00000000-0000-0000-0000-00000000abcd"]},
        {"counts": ["x", 1.5, None], "codes": ["toolong", "a", "b", "c"], "grid": [1, [None]],
         "prices": ["12345.678", "nan"], "moments": ["2024-13-01T00:00:00Z"], "days": ["yesterday"],
         "keys": ["not-a-uuid", 5]},
        {"counts": "1,2", "codes": None, "grid": {"a": 1}, "prices": None, "moments": None, "days": []},
    ],
)
def test_array_input_validates_like_drf(db, data):
    differential(validate(lambda: SheetSerializer(data=data)))
