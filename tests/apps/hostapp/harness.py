"""Differential harness: runs the same serializer work with DRF's original methods (the oracle) and with
brisal_core installed, and compares values, types, key order, errors and codes, exceptions and queries."""

from __future__ import annotations

import contextlib

from django.db import connection
from django.test.utils import CaptureQueriesContext
from rest_framework.exceptions import ErrorDetail

import brisal_core


@contextlib.contextmanager
def accelerated(eager=True):
    """brisal_core installed. With `eager`, every serializer instance is compiled on its first use (so that
    a single object is represented natively too) and classes do not share plans; without, the default
    policy: plans shared per class where the class allows it, else compiled on an instance's second use."""
    from brisal_core import _accel, _templates

    was, saved, shared = brisal_core.is_installed(), _accel.EAGER, _templates.ENABLED
    brisal_core.install()
    _accel.EAGER = eager
    _templates.ENABLED = not eager
    try:
        yield
    finally:
        _accel.EAGER = saved
        _templates.ENABLED = shared
        if not was:
            brisal_core.uninstall()


@contextlib.contextmanager
def original():
    was = brisal_core.is_installed()
    brisal_core.uninstall()
    try:
        yield
    finally:
        if was:
            brisal_core.install()


def snapshot(value):
    """A comparable picture of a value: every container's type and order, every leaf's type and repr."""
    if isinstance(value, ErrorDetail):
        return ("ErrorDetail", str(value), value.code)
    if isinstance(value, dict):
        return (type(value).__name__, [(snapshot(k), snapshot(v)) for k, v in value.items()])
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [snapshot(v) for v in value])
    return (type(value).__qualname__, repr(value))


def outcome(call):
    """(('ok', snapshot) or ('raise', type, text), number of queries) of one call."""
    # The connection keeps a bounded log; once full, captured counts would read as 0 for every call.
    connection.queries_log.clear()
    with CaptureQueriesContext(connection) as queries:
        try:
            result = ("ok", snapshot(call()))
        except Exception as exc:  # the exception itself is part of what is compared
            result = ("raise", type(exc).__name__, str(exc))
    return result, len(queries)


def differential(call, eager=True):
    """Runs `call` under DRF's originals and under brisal_core; they must agree. Returns the outcome.
    With `eager`, brisal_core runs it twice: every instance compiled on first use, then the default policy
    (see `accelerated`); without, only the default policy."""
    from brisal_core import _compiler

    with original():
        expected = outcome(call)
    for mode in (True, False) if eager else (False,):
        del _compiler.COMPILE_FAILURES[:]
        with accelerated(mode):
            actual = outcome(call)
        assert not _compiler.COMPILE_FAILURES, _compiler.COMPILE_FAILURES
        assert actual == expected, _difference(expected, actual)
    return actual


def _difference(expected, actual) -> str:
    import pprint

    return "DRF:\n" + pprint.pformat(expected, width=120)[:4000] + "\nbrisal_core:\n" + pprint.pformat(actual, width=120)[:4000]


def validate(serializer_factory):
    """A call that validates a fresh serializer and returns everything validation exposes."""

    def call():
        serializer = serializer_factory()
        valid = serializer.is_valid()
        try:
            data = serializer.data
        except Exception as exc:  # .data of invalid input can raise; the exception is compared
            data = ("raise", type(exc).__name__, str(exc))
        return {"valid": valid, "errors": serializer.errors, "validated": serializer.validated_data, "data": data}

    return call
