"""`AcceleratedSerializerMixin`: the native serializer loops for one serializer class (and its
many=True list), without patching DRF process-wide."""

from __future__ import annotations

from rest_framework import serializers as _drf

from brisal_core import _accel, _classes


class AcceleratedListSerializer(_drf.ListSerializer):
    """DRF's ListSerializer whose representation runs natively when its child allows it."""

    def to_representation(self, data):
        if not _accel.ACTIVE:
            return super().to_representation(data)
        _accel.ensure_configured()
        return _accel.list_to_representation(self, data)


class AcceleratedSerializerMixin:
    """Put it before the DRF serializer base: `class BookSerializer(AcceleratedSerializerMixin, ModelSerializer)`."""

    def to_representation(self, instance):
        if not _accel.ACTIVE:
            return super().to_representation(instance)
        _accel.ensure_configured()
        return _accel.serializer_to_representation(self, instance)

    def to_internal_value(self, data):
        if not _accel.ACTIVE:
            return super().to_internal_value(data)
        _accel.ensure_configured()
        validated = _accel.serializer_to_internal_value(self, data)
        return validated(self, data) if validated is _accel.ORIGINAL_SERIALIZER_TIV else validated

    def run_validators(self, value):
        if not _accel.ACTIVE:
            return super().run_validators(value)
        return _accel.serializer_run_validators(self, value)

    @classmethod
    def many_init(cls, *args, **kwargs):
        list_serializer = super().many_init(*args, **kwargs)
        if type(list_serializer) is _drf.ListSerializer:
            list_serializer.__class__ = AcceleratedListSerializer
        return list_serializer


_classes.register_drf_class(AcceleratedSerializerMixin)
_classes.register_loops(AcceleratedSerializerMixin.to_representation, AcceleratedSerializerMixin.to_internal_value,
                        AcceleratedListSerializer.to_representation)
