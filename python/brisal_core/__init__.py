"""brisal_core: a native accelerator for Django REST framework serializers, rendering and parsing.

Importing this package does not import Django or DRF and does not configure the extension.
"""

from brisal_core import _brisal_core
from brisal_core._brisal_core import (
    STATUS_ERROR,
    STATUS_OK,
    STATUS_SKIP,
    CompiledSerializer,
    JsonFallback,
    from_json,
    is_configured,
    to_json,
)

__version__ = _brisal_core.__version__

__all__ = [
    "STATUS_ERROR",
    "STATUS_OK",
    "STATUS_SKIP",
    "CompiledSerializer",
    "JsonFallback",
    "from_json",
    "is_configured",
    "to_json",
]
