"""Django model introspection for the get plans: the relation steps of a source path, the columns that
stand for a key, and the to-many relations whose prefetched objects a plan may read. Facts are cached per
model without keeping the model alive."""

from __future__ import annotations

import inspect
import weakref

from django.db import models
from django.db.models.fields import related_descriptors as rd
from rest_framework import serializers as s

from brisal_core._classes import _cached

def _model_ref(model):
    return None if model is None else weakref.ref(model)




def _model_of(serializer):
    if isinstance(serializer, s.ModelSerializer):
        meta = getattr(serializer, "Meta", None)
        model = getattr(meta, "model", None)
        if isinstance(model, type) and issubclass(model, models.Model):
            return model
    return None


_MODEL_PK = models.Model.__dict__["pk"]


def _required_names(model, *attnames) -> list[str]:
    """What must be set on an instance of `model` before its prefetched to-many objects stand for the
    relation: the primary key (Django's managers and DRF's ManyRelatedField test `instance.pk`; where
    `pk` is Django's own property that is the key column itself, read without the property) and the
    columns the relation joins on."""
    pk = "pk"
    if inspect.getattr_static(model, "pk", None) is _MODEL_PK and model._meta.pk is not None:
        pk = model._meta.pk.attname
    names = [pk]
    for name in attnames:
        if name not in names:
            names.append(name)
    return names


def _cache_name(relation) -> str:
    """The key of a relation's cached object in `_state.fields_cache` (and of a reverse relation's prefetched
    objects): the `cache_name` attribute (Django 5.1+) or `get_cache_name()` (before)."""
    name = getattr(relation, "cache_name", None)
    return name if isinstance(name, str) else relation.get_cache_name()


def _relation_step(model, name):
    """(step, next model) for attribute `name` of `model`; a plain name when no relation applies."""

    def compute():
        descriptor = inspect.getattr_static(model, name, None)
        kind = type(descriptor)
        try:
            if kind in (rd.ForwardManyToOneDescriptor, rd.ForwardOneToOneDescriptor):
                fk = descriptor.field
                step = {"kind": "forward", "cache_name": _cache_name(fk), "null": bool(fk.null), "name": name}
                return step, _model_ref(fk.related_model)
            if kind is rd.ReverseOneToOneDescriptor:
                rel = descriptor.related
                step = {"kind": "reverse_one", "cache_name": _cache_name(rel), "name": name}
                return step, _model_ref(rel.related_model)
            if kind is rd.ReverseManyToOneDescriptor:
                rel = descriptor.rel
                fk = descriptor.field
                required = _required_names(model, *(t.attname for t in fk.foreign_related_fields))
                step = {"kind": "many", "cache_name": _cache_name(rel), "required": required, "name": name}
                return step, None
            if kind is rd.ManyToManyDescriptor:
                rel = descriptor.rel
                m2m = descriptor.field
                through = rel.through._meta
                if descriptor.reverse:
                    cache_name = m2m.related_query_name()
                    source = through.get_field(m2m.m2m_reverse_field_name())
                else:
                    cache_name = m2m.name
                    source = through.get_field(m2m.m2m_field_name())
                required = _required_names(model, *(rh.attname for _lh, rh in source.related_fields))
                step = {"kind": "many", "cache_name": cache_name, "required": required, "name": name}
                return step, None
        except Exception:  # an unusual relation set-up: read it by name
            return name, None
        return name, None

    # Kept per model without the model itself (and the next model weakly), so that the cache does not
    # keep a model class alive; each use gets a step dict of its own.
    step, next_ref = _cached(model, ("relation", name), compute)
    next_model = None if next_ref is None else next_ref()
    if isinstance(step, dict):
        step = {**step, "model": model}
    return step, next_model


def _steps(model, source_attrs) -> list:
    """The get plan steps of `source_attrs` read from instances of `model` (None: any object)."""
    steps = []
    for index, name in enumerate(source_attrs):
        if model is None:
            steps.append(name)
            continue
        step, model = _relation_step(model, name)
        if isinstance(step, dict) and step["kind"] == "many" and index != len(source_attrs) - 1:
            step, model = name, None
        steps.append(step)
    return steps


def _to_many_model(model, name):
    """The model whose instances the to-many relation `name` of `model` yields, or None."""

    def compute():
        descriptor = inspect.getattr_static(model, name, None)
        kind = type(descriptor)
        if kind is rd.ReverseManyToOneDescriptor:
            related = descriptor.rel.related_model
        elif kind is rd.ManyToManyDescriptor:
            related = descriptor.rel.related_model if descriptor.reverse else descriptor.rel.model
        else:
            return None
        return related if isinstance(related, type) and issubclass(related, models.Model) else None

    if model is None:
        return None
    ref = _cached(model, ("to_many_model", name), lambda: _model_ref(compute()))
    return None if ref is None else ref()


def _integer_key_attname(model):
    """The column of `model`'s primary key when `pk` is Django's own property over a concrete integer
    field (so reading the column gives what `pk` gives), or None."""
    if model is None or inspect.getattr_static(model, "pk", None) is not _MODEL_PK:
        return None
    pk = model._meta.pk
    if pk is None or not pk.concrete or not isinstance(pk, models.IntegerField):
        return None
    return pk.attname


def _concrete_forward_attname(model, name):
    """The column attribute of a concrete forward key `name` of `model`, or None."""

    def compute():
        descriptor = inspect.getattr_static(model, name, None)
        if type(descriptor) not in (rd.ForwardManyToOneDescriptor, rd.ForwardOneToOneDescriptor):
            return None
        fk = descriptor.field
        if not fk.concrete or len(fk.foreign_related_fields) != 1:
            return None
        return fk.attname

    return _cached(model, ("attname", name), compute)


