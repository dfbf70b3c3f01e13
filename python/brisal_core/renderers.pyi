from collections.abc import Mapping
from typing import Any

from rest_framework import renderers

class JSONRenderer(renderers.JSONRenderer):
    def render(
        self, data: Any, accepted_media_type: str | None = None, renderer_context: Mapping[str, Any] | None = None
    ) -> bytes: ...
