"""The hooks through which the native validation loop hands a field back to DRF.

Both follow the per-field body of DRF's `Serializer.to_internal_value` exactly and report a
`(status, value)` pair instead of raising:

- `run_field(field, data, validate_method)` runs the whole field pipeline: `field.get_value(data)`,
  `field.run_validation(...)` and the serializer's `validate_<name>` method.
- `finish_field(field, value, validate_method, run_validators)` finishes a value that the native side
  already converted: the field's validators (when `run_validators` is true), then `validate_<name>`.
  The validators run as DRF's Field.run_validators runs them, except that a character validator of
  DRF's or Django's own is not called on a text it passes (its call would only scan the text).

DRF's `ValidationError` gives `(STATUS_ERROR, exc.detail)`, Django's gives
`(STATUS_ERROR, get_error_detail(exc))`, `SkipField` gives `(STATUS_SKIP, None)`, and success gives
`(STATUS_OK, value)`. Any other exception propagates.
"""

import re

from django.core.exceptions import ValidationError as DjangoValidationError
from django.core.validators import ProhibitNullCharactersValidator
from rest_framework.exceptions import ValidationError
from rest_framework.fields import Field, SkipField, get_error_detail
from rest_framework.validators import ProhibitSurrogateCharactersValidator

from brisal_core._brisal_core import STATUS_ERROR, STATUS_OK, STATUS_SKIP

__all__ = ["finish_field", "run_field"]


def run_field(field, data, validate_method):
    primitive_value = field.get_value(data)
    try:
        validated_value = field.run_validation(primitive_value)
        if validate_method is not None:
            validated_value = validate_method(validated_value)
    except ValidationError as exc:
        return (STATUS_ERROR, exc.detail)
    except DjangoValidationError as exc:
        return (STATUS_ERROR, get_error_detail(exc))
    except SkipField:
        return (STATUS_SKIP, None)
    return (STATUS_OK, validated_value)


# DRF's and Django's character validators: on an exact str that they pass, their call does nothing
# but scan it (DRF's surrogate check walks it in a generator, ~40 ns a character), so the scan is done
# here instead and the call skipped.
_SURROGATE = re.compile("[\ud800-\udfff]")
_PASSES = {
    ProhibitSurrogateCharactersValidator: (ProhibitSurrogateCharactersValidator.__call__,
                                           lambda text: text.isascii() or _SURROGATE.search(text) is None),
    ProhibitNullCharactersValidator: (ProhibitNullCharactersValidator.__call__, lambda text: "\x00" not in text),
}
_RUN_VALIDATORS = Field.run_validators


def _run_validators(field, value):
    """field.run_validators(value): DRF's Field.run_validators, with the validators of _PASSES skipped
    where they pass."""
    # The field may be a weak proxy: its __class__ is the field's class.
    if field.__class__.run_validators is not _RUN_VALIDATORS or "run_validators" in vars(field) \
            or type(value) is not str:
        return field.run_validators(value)
    field = field.run_validators.__self__  # the field itself, as DRF's method has it
    errors = []
    for validator in field.validators:
        known = _PASSES.get(type(validator))
        if known is not None and type(validator).__call__ is known[0] and known[1](value):
            continue
        try:
            if getattr(validator, 'requires_context', False):
                validator(value, field)
            else:
                validator(value)
        except ValidationError as exc:
            # A mapping of fields to errors is raised at once rather than collected.
            if isinstance(exc.detail, dict):
                raise
            errors.extend(exc.detail)
        except DjangoValidationError as exc:
            errors.extend(get_error_detail(exc))
    if errors:
        raise ValidationError(errors)


def finish_field(field, value, validate_method, run_validators):
    try:
        if run_validators:
            _run_validators(field, value)
        if validate_method is not None:
            value = validate_method(value)
    except ValidationError as exc:
        return (STATUS_ERROR, exc.detail)
    except DjangoValidationError as exc:
        return (STATUS_ERROR, get_error_detail(exc))
    except SkipField:
        return (STATUS_SKIP, None)
    return (STATUS_OK, value)
