"""Type stubs of the native extension module."""

from collections.abc import Callable, Iterable
from datetime import tzinfo
from typing import Any, Final, Literal

# The field schemas: one TypedDict per get, repr and val kind.
from brisal_core._schemas import ReadSchema as ReadSchema, WriteSchema as WriteSchema

__version__: Final[str]
STATUS_OK: Final[Literal[0]]
STATUS_SKIP: Final[Literal[1]]
STATUS_ERROR: Final[Literal[2]]

class JsonFallback(Exception):
    """The native encoder cannot reproduce json.dumps() for this input; use the Python encoder."""

class LinkPlan:
    """A hyperlinked field's to_representation: `plan(value)` or `plan(value, served)`, as `writer` is called.
    Links are built natively while the recipe that `writer.traced(value, served)` last returned holds (see
    brisal_core._links), else by the writer."""

    def __new__(cls, writer: Callable[..., Any]) -> LinkPlan: ...
    def __call__(self, value: Any, served: Any = None, /) -> Any: ...
    @property
    def writer(self) -> Callable[..., Any] | None: ...
    @property
    def native(self) -> bool: ...

class CompiledSerializer:
    def __new__(cls, read_fields: list[ReadSchema], write_fields: list[WriteSchema]) -> CompiledSerializer: ...
    def to_representation(
        self, instance: Any, current_tz: tzinfo | None = None, *, serializer: Any = None
    ) -> dict[str, Any]:
        """`Serializer.to_representation(instance)`; `serializer` is the serializer instance served, whose
        methods the "method_of" plans call and which "method" plans with "served" are given."""
    def to_representation_many(
        self, iterable: Iterable[Any], current_tz: tzinfo | None = None, *, serializer: Any = None
    ) -> list[dict[str, Any]]:
        """`[Serializer.to_representation(item) for item in iterable]`; `serializer` as for `to_representation`."""
    def to_internal_value(
        self, data: dict[str, Any], current_tz: tzinfo | None = None
    ) -> tuple[dict[str, Any], dict[str, Any] | None]: ...
    def describe(self) -> dict[str, dict[str, tuple[str, str] | tuple[str, bool]]]: ...

def configure(
    *,
    empty: object,
    skip_field: type[BaseException],
    object_does_not_exist: type[BaseException],
    pk_only_object: type,
    manager_class: type,
    dict_factory: Callable[[], Any],
    resolve_callable: Callable[[Any, str], Any],
    run_field: Callable[[Any, dict[str, Any], Callable[[Any], Any] | None], tuple[int, Any]],
    finish_field: Callable[[Any, Any, Callable[[Any], Any] | None, bool], tuple[int, Any]],
    message_text: Callable[[Any], Any] | None = None,
) -> None: ...
def is_configured() -> bool: ...
def to_json(
    obj: Any,
    *,
    ensure_ascii: bool = True,
    compact: bool = True,
    allow_nan: bool = False,
    default: Callable[[Any], Any] | None = None,
    drf_types: bool = True,
) -> bytes:
    """`json.dumps(obj, cls=rest_framework.utils.encoders.JSONEncoder, ...)` followed by DRF's U+2028 /
    U+2029 escaping, encoded as UTF-8. `default` is called for objects the encoder does not know natively.
    With `drf_types` false, exact datetime, date, Decimal and UUID values go to `default` too (as
    `json.dumps` with an encoder of another `default` hands them over) instead of being written as DRF's
    encoder writes them."""
def from_json(data: bytes | bytearray | str, *, allow_nan: bool = False) -> Any:
    """`json.loads(data)` (of the UTF-8 text of bytes). Invalid input raises `ValueError`: the `json`
    module's own `JSONDecodeError` where `json` reports the same error, else the decoder's own
    message (callers that need the `json` module's message then re-parse with it)."""
def build_instance(
    cls: type, state_class: type, fields: tuple[Any, ...], values: Any, db: str, fetch_mode: Any, deferred: Any, /
) -> Any:
    """The instance `cls.from_db(db, field_names, values)` makes, for a model class whose construction is
    Django's own and that no pre_init or post_init receiver listens to (the caller checks both)."""
def column_rows(rows: list[list[Any] | tuple[Any, ...]], plan: tuple[Any, ...], row_class: type, /) -> list[Any]:
    """For each of a query's `rows`, an object of `row_class` whose __dict__ holds the columns the `plan`
    (start, names, pk_at, alias_pk, related) names, `pk` where alias_pk, and each related plan's object
    (None where its key column is None)."""
def fill_prefetched(
    instances: list[Any], lists: list[list[Any]], start: int, plan: tuple[Any, ...],
    fallback: Callable[[Any, list[Any]], Any], end: int | None = None, /,
) -> None:
    """The many-related prefetch loop from `start` (up to `end`): each instance's query set made from the
    template `plan` (qs_class, items, pk_attname, cache_name, filter_names, field, field_name, query_maker,
    state_class, db) and stored in its `_prefetched_objects_cache`; `fallback(obj, vals)` where the template
    does not fit."""

class ModelLoader:
    """`Model.from_db` as `loader(cls, db, field_names, values, **kwargs)`, for a plain call the setting covers
    with a value for each concrete field: the instance built natively (as build_instance builds it) where the
    class's construction is Django's own and no pre_init or post_init receiver listens to it, else from_db's
    body natively (`cls(*values)`, then the instance's state); any other call is
    `django(cls, db, field_names, values, **kwargs)`."""

    built: int
    constructed: int
    def __init__(
        self, *, settings_dict: dict[str, Any], empty: Any, fallback: list[Any], in_view: Any,
        mode: Callable[[], str], model_init: Any, object_new: Any, pre_init: Any, post_init: Any,
        no_receivers: Any, state_class: type, deferred: Any, django: Callable[..., Any], signal_send: Any,
        fetch_mode: bool,
    ) -> None: ...
    def __call__(self, cls: type, db: str, field_names: Any, values: Any, /, **kwargs: Any) -> Any: ...

class ModelInit:
    """`Model.__init__`: for `self` and one value per concrete field, no keywords, where the loader's setting
    covers the call, Django's body natively (the signals sent as Django's `Signal.send` sends them); any other
    call is `django(self, *args, **kwargs)`. Read as a method of the instance, as a function is."""

    built: int
    __wrapped__: Callable[..., None]
    def __init__(
        self, *, loader: ModelLoader, django: Callable[..., None], model: type, object_class: Any,
        signal_send: Any, live_receivers: Any, no_receivers: Any, pre_init: Any, post_init: Any, state_class: type,
        deferred: Any,
    ) -> None: ...
    def __call__(self, instance: Any, /, *args: Any, **kwargs: Any) -> None: ...
    def __get__(self, instance: Any, owner: type | None = None) -> Any: ...

class ConvertedRows:
    """Django's `SQLCompiler.apply_converters(rows, converters)` as an iterator: each row as a list, its
    columns converted by the plan's steps, `((pos, ((kind, converter, *data), ...), expression), ...)`;
    kind 0 calls the converter, 1 to 5 are the SQLite backend's uuid, bool, column decimal, datetime and
    date converters, done natively where the result is provably theirs."""

    def __init__(self, rows: Iterable[Any], plan: tuple[Any, ...], connection: Any) -> None: ...
    def __iter__(self) -> ConvertedRows: ...
    def __next__(self) -> list[Any]: ...

class Dispatch:
    """Installed in place of a library method: calls `decide` with the method's arguments and, where it
    returns `original` itself, calls `original` with them (so that no frame of the host sits between the
    library's function and its caller), else returns what `decide` returned."""

    decide: Callable[..., object]
    __wrapped__: Callable[..., object]

    def __init__(self, decide: Callable[..., object], original: Callable[..., object]) -> None: ...
    def __call__(self, *args: object, **kwargs: object) -> object: ...
    def __get__(self, obj: object, owner: type | None = None) -> object: ...

class ClassGuard:
    """Watches the __dict__ of each class in `classes` (kept alive by the guard): `generation()` is the
    number of changes seen so far, a change being an attribute of a watched class set, replaced or deleted
    (other than the `ignored` names); `on_change()` is called once for each change seen."""

    def __init__(
        self, classes: tuple[type, ...], *, ignored: Iterable[str], on_change: Callable[[], object]
    ) -> None: ...
    def generation(self) -> int: ...

__all__: list[str]
