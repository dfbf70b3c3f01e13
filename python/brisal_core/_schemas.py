"""The schemas the host hands to `CompiledSerializer`: one TypedDict per get, repr and val kind, each
naming its kind once. The field handlers return these types, so that a kind or key the extension does
not know fails the type check (scripts/typecheck), and tests/test_schemas.py checks every kind named
here against the extension.

Keys beside the extension's first vocabulary are marked "added" below; README lists them too.
"""

from __future__ import annotations

import datetime
from collections.abc import Callable
from typing import Any, Literal, TypedDict, Union

# --- get plans: where a field's value is read from ----------------------------------------------


class ForwardStep(TypedDict):
    """A forward key or one-to-one relation: the cached related object, else the descriptor."""

    kind: Literal["forward"]
    cache_name: str
    null: bool
    name: str
    model: type


class ReverseOneStep(TypedDict):
    kind: Literal["reverse_one"]
    cache_name: str
    name: str
    model: type


class ManyStep(TypedDict):
    """A to-many relation whose prefetched objects are read once `required` attributes are set."""

    kind: Literal["many"]
    cache_name: str
    required: list[str]
    name: str
    model: type


Step = Union[str, ForwardStep, ReverseOneStep, ManyStep]


class AttrsGet(TypedDict):
    type: Literal["attrs"]
    attrs: list[Step]


class ManyGet(TypedDict):
    type: Literal["many"]
    attrs: list[Step]


class StarGet(TypedDict):
    type: Literal["star"]


class _PkAttnameGet(TypedDict):
    type: Literal["pk_attname"]
    attname: str


class PkAttnameGet(_PkAttnameGet, total=False):
    from_dict: bool


class PythonGet(TypedDict):
    type: Literal["python"]


GetSchema = Union[AttrsGet, ManyGet, StarGet, PkAttnameGet, PythonGet]

# --- repr plans: how a value is represented -----------------------------------------------------


class PassthroughRepr(TypedDict):
    type: Literal["passthrough"]


class StrRepr(TypedDict):
    type: Literal["str"]


class IntRepr(TypedDict):
    type: Literal["int"]


class FloatRepr(TypedDict):
    type: Literal["float"]


class BoolRepr(TypedDict):
    type: Literal["bool"]


class DateRepr(TypedDict):
    type: Literal["date"]


class TimeRepr(TypedDict):
    type: Literal["time"]


class _DurationRepr(TypedDict):
    """Added: DurationField's text of an exact timedelta (Django's duration_string), or with "iso" its
    ISO 8601 text (duration_iso_string)."""

    type: Literal["duration"]


class DurationRepr(_DurationRepr, total=False):
    iso: bool


class UuidRepr(TypedDict):
    type: Literal["uuid"]


class PkRepr(TypedDict):
    type: Literal["pk"]


class PkManyRepr(TypedDict):
    type: Literal["pk_many"]


class PythonRepr(TypedDict):
    type: Literal["python"]


class ToStrRepr(TypedDict):
    """Added: `str(value)` (StringRelatedField)."""

    type: Literal["to_str"]


class _DecimalRepr(TypedDict):
    type: Literal["decimal"]


class DecimalRepr(_DecimalRepr, total=False):
    decimal_places: int | None
    max_digits: int | None
    coerce_to_string: bool


class _DateTimeRepr(TypedDict):
    type: Literal["datetime"]


class DateTimeRepr(_DateTimeRepr, total=False):
    timezone: datetime.tzinfo
    use_tz: bool


class ChoiceRepr(TypedDict):
    type: Literal["choice"]
    map: dict[Any, Any]


class _ListRepr(TypedDict):
    type: Literal["list"]
    child: ReprSchema
    child_field: Any


class ListRepr(_ListRepr, total=False):
    convert_none: bool


class DictRepr(TypedDict):
    type: Literal["dict"]
    child: ReprSchema
    child_field: Any


class _NestedRepr(TypedDict):
    type: Literal["nested"]
    serializer: Any  # a CompiledSerializer


class NestedRepr(_NestedRepr, total=False):
    many: bool


class _MethodRepr(TypedDict):
    type: Literal["method"]
    method: Callable[..., Any]


class MethodRepr(_MethodRepr, total=False):
    served: bool  # added: called as method(value, serializer served)


class ModelAttrRepr(TypedDict):
    type: Literal["model_attr"]
    attname: str


class MethodOfRepr(TypedDict):
    """Added: the method `name` looked up on the serializer served (plans shared by a class)."""

    type: Literal["method_of"]
    name: str


class SlugRepr(TypedDict):
    """Added: the attribute chain `attrs` of the value (SlugRelatedField)."""

    type: Literal["slug"]
    attrs: list[str]


class _MultipleChoiceRepr(TypedDict):
    """Added: MultipleChoiceField's items through `map`, as a set or a list without repeats."""

    type: Literal["multiple_choice"]
    map: dict[Any, Any]


class MultipleChoiceRepr(_MultipleChoiceRepr, total=False):
    as_set: bool


ReprSchema = Union[
    PassthroughRepr, StrRepr, IntRepr, FloatRepr, BoolRepr, DateRepr, TimeRepr, UuidRepr, PkRepr, PkManyRepr,
    PythonRepr, ToStrRepr, DecimalRepr, DateTimeRepr, ChoiceRepr, ListRepr, DictRepr, NestedRepr, MethodRepr,
    ModelAttrRepr, MethodOfRepr, SlugRepr, MultipleChoiceRepr, DurationRepr,
]

# --- val plans: how an input value is validated -------------------------------------------------


class _CharVal(TypedDict):
    type: Literal["char"]


class CharVal(_CharVal, total=False):
    allow_blank: bool
    trim_whitespace: bool
    max_length: int
    min_length: int
    email: bool
    ip_address: bool  # added: a text with ':' is declined (IPAddressField reads it as IPv6)


class _IntVal(TypedDict):
    type: Literal["int"]


class IntVal(_IntVal, total=False):
    max_value: int
    min_value: int


class _FloatVal(TypedDict):
    type: Literal["float"]


class FloatVal(_FloatVal, total=False):
    max_value: float
    min_value: float
    non_finite_invalid: bool  # added: NaN and the infinities fail with 'invalid' (DRF 3.18+)


class _BoolVal(TypedDict):
    type: Literal["bool"]


class BoolVal(_BoolVal, total=False):
    allow_null: bool


class _DecimalVal(TypedDict):
    type: Literal["decimal"]


class DecimalVal(_DecimalVal, total=False):
    max_digits: int
    decimal_places: int


class UuidVal(TypedDict):
    type: Literal["uuid"]


class PythonVal(TypedDict):
    type: Literal["python"]


class _JsonVal(TypedDict):
    """Added: the value itself when it is plain JSON (JSONField, the default list and dict child); with
    "binary", the value of a JSON text, as json.loads reads it (a binary JSONField)."""

    type: Literal["json"]


class JsonVal(_JsonVal, total=False):
    binary: bool


class _DateVal(TypedDict):
    type: Literal["date"]


class DateVal(_DateVal, total=False):
    invalid_format: str | None  # added: the format text of the 'invalid' message


class _DateTimeVal(TypedDict):
    type: Literal["datetime"]


class DateTimeVal(_DateTimeVal, total=False):
    timezone: datetime.tzinfo
    use_tz: bool
    invalid_format: str | None  # added


class _TimeVal(TypedDict):
    """Added: TimeField (a time itself, H:M[:S[.f]] texts)."""

    type: Literal["time"]


class TimeVal(_TimeVal, total=False):
    invalid_format: str | None


class _DurationVal(TypedDict):
    """Added: DurationField (a timedelta itself, Django's duration spellings, numbers through their text)."""

    type: Literal["duration"]


class DurationVal(_DurationVal, total=False):
    invalid_format: str | None
    max_value: datetime.timedelta
    min_value: datetime.timedelta


class _ChoiceVal(TypedDict):
    type: Literal["choice"]
    map: dict[Any, Any]


class ChoiceVal(_ChoiceVal, total=False):
    allow_blank: bool


class _ListVal(TypedDict):
    type: Literal["list"]
    child: ValSchema


class ListVal(_ListVal, total=False):
    child_allow_null: bool
    allow_empty: bool
    max_length: int
    min_length: int
    child_error_messages: dict[str, Any]  # added: the items' built-in failures reported natively


class _DictVal(TypedDict):
    """Added: an exact dict with str keys, each value through `child`."""

    type: Literal["dict"]
    child: ValSchema


class DictVal(_DictVal, total=False):
    child_allow_null: bool
    allow_empty: bool


class _NestedVal(TypedDict):
    type: Literal["nested"]


class NestedVal(_NestedVal, total=False):
    serializer: Any  # a CompiledSerializer (required by the extension; set last by the compiler)
    many: bool
    allow_empty: bool
    max_length: int
    min_length: int
    item_errors: Literal["list", "dict"]  # with "many": the items' errors reported natively, in this shape


ValSchema = Union[
    CharVal, IntVal, FloatVal, BoolVal, DecimalVal, UuidVal, PythonVal, JsonVal, DateVal, DateTimeVal, TimeVal,
    DurationVal, ChoiceVal, ListVal, DictVal, NestedVal,
]

# --- field schemas ----------------------------------------------------------------------------


class _ReadSchema(TypedDict):
    name: str
    field: Any
    repr: ReprSchema


class ReadSchema(_ReadSchema, total=False):
    get: GetSchema


class _WriteSchema(TypedDict):
    name: str
    field: Any
    source_attrs: list[str]
    val: ValSchema


class WriteSchema(_WriteSchema, total=False):
    validate_method: Callable[[Any], Any] | None
    allow_null: bool
    python_validators: bool
    # Added: the field's error_messages; its built-in failures are then reported natively, as
    # [error_detail(error_messages[key].format(**kwargs), code=key)]. "error_detail" is required with it.
    error_messages: dict[str, Any]
    error_detail: Callable[..., Any]
    required: bool  # added: a missing name fails with 'required'


def kinds(union: Any) -> list[str]:
    """The kind names of a union of the schema types above, in declaration order."""
    import typing

    names: list[str] = []
    for member in typing.get_args(union):
        hint = typing.get_type_hints(member).get("type") or typing.get_type_hints(member).get("kind")
        names.extend(typing.get_args(hint))
    return names
