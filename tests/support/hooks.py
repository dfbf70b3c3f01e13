"""The process-wide configuration of the extension for the test session.

The extension is configured once per process, so the hooks handed to it are trampolines that call
whatever `current` holds. By default `current` holds the host package's own hooks; `use()` swaps in
others (recording stand-ins, say) for one test.
"""

import contextlib
import types

from brisal_core import _brisal_core as native


def _default_hooks():
    """The host package's hooks where they exist, else minimal stand-ins with the same protocol."""
    ns = types.SimpleNamespace()
    try:
        from brisal_core._read_hooks import resolve_callable
    except ImportError:

        def resolve_callable(value, name):
            return value()

    try:
        from brisal_core._write_hooks import finish_field, run_field
    except ImportError:

        def run_field(field, data, validate_method):
            raise NotImplementedError("run_field hook")

        def finish_field(field, value, validate_method, run_validators):
            raise NotImplementedError("finish_field hook")

    try:
        from brisal_core._messages import message_text
    except ImportError:  # no Django: messages are not lazy

        def message_text(message):
            return message

    ns.resolve_callable = resolve_callable
    ns.message_text = message_text
    ns.run_field = run_field
    ns.finish_field = finish_field
    return ns


current = None


def configure_native():
    """Configures the extension with DRF's and Django's objects and the trampolines (once)."""
    global current
    if native.is_configured():
        return
    from django.core.exceptions import ObjectDoesNotExist
    from django.db.models.manager import BaseManager
    from rest_framework.fields import SkipField, empty
    from rest_framework.relations import PKOnlyObject

    current = _default_hooks()
    native.configure(
        empty=empty,
        skip_field=SkipField,
        object_does_not_exist=ObjectDoesNotExist,
        pk_only_object=PKOnlyObject,
        manager_class=BaseManager,
        dict_factory=dict,
        resolve_callable=lambda value, name: current.resolve_callable(value, name),
        run_field=lambda field, data, method: current.run_field(field, data, method),
        finish_field=lambda field, value, method, run: current.finish_field(field, value, method, run),
        message_text=lambda message: current.message_text(message),
    )


@contextlib.contextmanager
def use(**replacements):
    """Replaces some of the current hooks for the duration of a `with` block."""
    saved = {name: getattr(current, name) for name in replacements}
    for name, hook in replacements.items():
        setattr(current, name, hook)
    try:
        yield current
    finally:
        for name, hook in saved.items():
            setattr(current, name, hook)
