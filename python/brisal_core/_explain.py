"""`explain()`: per field, what runs natively and why any part runs in Python."""

from __future__ import annotations

import sys

from django.db.models import Model
from django.db.models.manager import BaseManager
from rest_framework import serializers as s

from brisal_core import _columns
from brisal_core._compiler import _Compiler, _compiling_class
from brisal_core._fields import _validator_name
from brisal_core._templates import shared_sides

def explain(serializer) -> str:
    """One line per field: read strategy, write strategy, and why a part runs in Python."""
    if isinstance(serializer, type):
        raise TypeError(f"explain() takes a serializer instance, such as {serializer.__name__}(), not a class")
    if not isinstance(serializer, s.BaseSerializer):
        raise TypeError(f"explain() takes a serializer instance, not {type(serializer).__name__}")
    target = serializer.child if isinstance(serializer, s.ListSerializer) else serializer
    if not isinstance(target, s.Serializer):
        kind = "a BaseSerializer" if isinstance(target, s.BaseSerializer) else "not a serializer"
        return f"{type(target).__name__}: its own to_representation runs, and its own to_internal_value ({kind})"
    unbuilt = _columns.unbuilt_fields_reason(target)  # before explaining builds them
    try:
        with _compiling_class(type(target)):
            entry = _Compiler(target).build()
    except Exception as exc:  # the serializer then runs DRF's own loops
        return f"{type(target).__name__}: cannot be compiled ({type(exc).__name__}: {exc}); DRF's own loops run"
    lines = [f"{type(target).__name__}:"]
    shared = shared_sides(type(target))
    if shared:
        lines.append(f"  (instances share plans compiled once for the class: {' and '.join(shared)})")
    if _columns.opted_in(target):
        lines.append(f"  ({_column_path(serializer, target, unbuilt)})")
    model = getattr(getattr(target, "Meta", None), "model", None)
    loading = sys.modules.get("brisal_core._loading")  # imported where model loading is available
    if isinstance(model, type) and issubclass(model, Model) and loading is not None \
            and vars(Model).get("from_db") is loading.FROM_DB:
        lines.append(f"  (rows of {model.__name__}: {loading.how_loaded(model)})")
    if not entry.native_write:
        lines.append(f"  (input runs in Python: {entry.write_reason})")
    cls = type(target)
    if cls.validate is not s.Serializer.validate:
        lines.append(f"  ({cls.__name__}.validate() runs in Python after the fields)")
    validators = getattr(target, "validators", None) or []
    if validators:
        names = ", ".join(_validator_name(v) for v in validators)
        lines.append(f"  (serializer validators run in Python after the fields: {names})")
    width = max((len(rep.name) for rep in entry.reports), default=0)
    for rep in entry.reports:
        read = f"read get={rep.read[0]} repr={rep.read[1]}" if rep.read else "read -"
        if rep.write and rep.write[0] == "python":
            write = "write val=python"
        elif rep.write:
            validators = "python" if rep.write[1] else "native"
            write = f"write val={rep.write[0]} validators={validators}"
        else:
            write = "write -"
        reasons = rep.read_reasons + [t for t in rep.write_reasons if t not in rep.read_reasons]
        line = f"  {rep.name.ljust(width)}  {read:<40} {write}"
        if reasons:
            line += "  # " + "; ".join(reasons)
        lines.append(line.rstrip())
    return "\n".join(lines)


def _column_path(serializer, child, unbuilt) -> str:
    """Whether the column path represents the list serializer's query set (it runs nothing to say so);
    `unbuilt` is why the child's fields, as they were before explain() built them, keep it from the path."""
    queryset = getattr(serializer, "instance", None) if serializer is not child else None
    if queryset is None:
        return "column path opted in: decided per query set; explain the list serializer made with one"
    reason = unbuilt or _columns.why_not(child, queryset.all() if isinstance(queryset, BaseManager) else queryset)
    return f"column path not taken: {reason}" if reason else "column path taken for this query set"
