"""Runtime counters: per serializer class, how its representation and validation calls were served (by
plans shared per class, by the instance's own plans, or by DRF's loop, and why). Off unless switched on
by settings.BRISAL_CORE = {"STATS": True} or `brisal_core.stats(enable=True)`; when off, each call pays
one test of a module flag. Classes are counted under their dotted names, so no class is kept alive."""

from __future__ import annotations

import threading

_lock = threading.Lock()
_counts: dict = {}

# How a call was served.
SHARED = "native, shared plans"
NATIVE = "native, own plans"
COLUMNS = "native, from the query's columns"
FIRST_USE = "DRF's loop: first use of the instance"
SHORT_LIST = "DRF's loop: short list"
NOT_A_DICT = "DRF's loop: input is not a dict"
NOT_COMPILED = "DRF's loop: could not be compiled"
OVERRIDDEN = "DRF's loop: the child overrides to_representation"
WRITE_IN_PYTHON = "DRF's loop: input runs in Python"


def count(cls, side: str, outcome: str, items: int | None = None) -> None:
    """Counts one call of `side` ("representation", "validation" or "list") on a `cls` serializer."""
    name = f"{cls.__module__}.{cls.__qualname__}"
    with _lock:
        sides = _counts.get(name)
        if sides is None:
            sides = _counts[name] = {}
        outcomes = sides.get(side)
        if outcomes is None:
            outcomes = sides[side] = {}
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
        if items is not None:
            key = "items, " + outcome
            outcomes[key] = outcomes.get(key, 0) + items


def snapshot() -> dict:
    with _lock:
        return {name: {side: dict(outcomes) for side, outcomes in sides.items()} for name, sides in _counts.items()}


def reset() -> None:
    with _lock:
        _counts.clear()

