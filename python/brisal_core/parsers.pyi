from collections.abc import Mapping
from typing import IO, Any

from rest_framework import parsers

class JSONParser(parsers.JSONParser):
    def parse(
        self, stream: IO[Any], media_type: str | None = None, parser_context: Mapping[str, Any] | None = None
    ) -> Any: ...
