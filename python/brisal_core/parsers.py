"""`JSONParser`: DRF's JSON parser whose request bodies are decoded natively."""

from __future__ import annotations

from rest_framework import parsers as _drf

from brisal_core import _accel


class JSONParser(_drf.JSONParser):
    def parse(self, stream, media_type=None, parser_context=None):
        if not _accel.ACTIVE:
            return super().parse(stream, media_type, parser_context)
        return _accel.parse(self, stream, media_type, parser_context)
