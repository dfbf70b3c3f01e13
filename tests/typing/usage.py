"""What a project writes with brisal_core, checked by mypy --strict against DRF's and Django's stubs."""

from collections.abc import Mapping
from typing import Any

from django.db import models
from rest_framework import serializers

import brisal_core
from brisal_core.parsers import JSONParser
from brisal_core.renderers import JSONRenderer
from brisal_core.serializers import AcceleratedListSerializer, AcceleratedSerializerMixin


class Book(models.Model):
    title = models.CharField(max_length=10)

    class Meta:
        app_label = "typing_usage"


class BookSerializer(AcceleratedSerializerMixin, serializers.ModelSerializer[Book]):
    class Meta:
        model = Book
        fields = ["id", "title"]


class Plain(AcceleratedSerializerMixin, serializers.Serializer[dict[str, Any]]):
    n = serializers.IntegerField()


def render(data: Any, context: Mapping[str, Any]) -> bytes:
    return JSONRenderer().render(data, "application/json", context)


def parse(body: Any, context: Mapping[str, Any]) -> Any:
    return JSONParser().parse(body, "application/json", context)


def report(serializer: serializers.BaseSerializer[Any]) -> str:
    brisal_core.install()
    compiled: brisal_core.CompiledSerializer = brisal_core.compile_serializer(serializer)
    text: str = brisal_core.explain(serializer)
    return text + repr(compiled) + str(brisal_core.is_installed())


def project_report() -> str:
    return brisal_core.report(["bookstore"], format="json") + brisal_core.report()


def many(rows: list[Book]) -> AcceleratedListSerializer[Book] | None:
    listed = BookSerializer(rows, many=True)
    return listed if isinstance(listed, AcceleratedListSerializer) else None


def encode(value: object) -> bytes:
    return brisal_core.to_json(value, ensure_ascii=False, compact=True, allow_nan=False, default=str)
