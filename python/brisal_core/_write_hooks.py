"""The hooks through which the native validation loop hands a field back to DRF.

Both follow the per-field body of DRF's `Serializer.to_internal_value` exactly and report a
`(status, value)` pair instead of raising:

- `run_field(field, data, validate_method)` runs the whole field pipeline: `field.get_value(data)`,
  `field.run_validation(...)` and the serializer's `validate_<name>` method.
- `finish_field(field, value, validate_method, run_validators)` finishes a value that the native side
  already converted: the field's validators (when `run_validators` is true), then `validate_<name>`.

DRF's `ValidationError` gives `(STATUS_ERROR, exc.detail)`, Django's gives
`(STATUS_ERROR, get_error_detail(exc))`, `SkipField` gives `(STATUS_SKIP, None)`, and success gives
`(STATUS_OK, value)`. Any other exception propagates.
"""

from django.core.exceptions import ValidationError as DjangoValidationError
from rest_framework.exceptions import ValidationError
from rest_framework.fields import SkipField, get_error_detail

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


def finish_field(field, value, validate_method, run_validators):
    try:
        if run_validators:
            field.run_validators(value)
        if validate_method is not None:
            value = validate_method(value)
    except ValidationError as exc:
        return (STATUS_ERROR, exc.detail)
    except DjangoValidationError as exc:
        return (STATUS_ERROR, get_error_detail(exc))
    except SkipField:
        return (STATUS_SKIP, None)
    return (STATUS_OK, value)
