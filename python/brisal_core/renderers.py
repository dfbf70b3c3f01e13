"""`JSONRenderer`: DRF's JSON renderer whose output, byte for byte DRF's, is written natively."""

from __future__ import annotations

from rest_framework import renderers as _drf

from brisal_core import _accel


class JSONRenderer(_drf.JSONRenderer):
    def render(self, data, accepted_media_type=None, renderer_context=None):
        if not _accel.ACTIVE:
            return super().render(data, accepted_media_type, renderer_context)
        return _accel.render(self, data, accepted_media_type, renderer_context)
