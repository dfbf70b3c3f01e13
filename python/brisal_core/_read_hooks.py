"""The host's read hook: what a callable found on the way along a field's source stands for.

DRF calls a callable attribute value when it takes no arguments, and wraps an AttributeError or KeyError
raised inside the call in a ValueError so that it is not taken for a missing attribute. The native
attribute chain hands every callable it meets to `resolve_callable` and uses the result.
"""

from rest_framework.fields import is_simple_callable


def resolve_callable(value, name):
    """The value that DRF's `get_attribute` makes of the callable `value` read under `name`: its result
    when it takes no arguments, else the callable itself. Raises what DRF raises (BuiltinSignatureError
    for builtins, ValueError for an AttributeError or KeyError inside the call)."""
    if is_simple_callable(value):
        try:
            return value()
        except (AttributeError, KeyError) as exc:
            raise ValueError(
                f'Exception raised in callable attribute "{name}"; original exception was: {exc}'
            )
    return value
