"""Type stubs of the public API of brisal_core."""

from collections.abc import Sequence
from typing import Any, Literal

from brisal_core._brisal_core import (
    STATUS_ERROR as STATUS_ERROR,
    STATUS_OK as STATUS_OK,
    STATUS_SKIP as STATUS_SKIP,
    CompiledSerializer as CompiledSerializer,
    JsonFallback as JsonFallback,
    from_json as from_json,
    is_configured as is_configured,
    to_json as to_json,
)

__version__: str

def install() -> None: ...
def uninstall() -> None: ...
def is_installed() -> bool: ...
def compile_serializer(serializer: Any) -> CompiledSerializer: ...
def explain(serializer: Any) -> str: ...
def stats(enable: bool | None = None, reset: bool = False) -> dict[str, Any]: ...
def report(modules: Sequence[str] = ..., format: Literal["table", "json"] = ...) -> str: ...

__all__: list[str]
