"""Verify mode: a sample of the accelerated calls also run through DRF's own code on the same input; the two
results are compared (values, types, key order, errors and their codes) and DRF's is the one returned or
raised. A difference is logged once per (class, entry point, field) on the logger `brisal_core.verify`,
counted in `brisal_core.stats()["verify"]`, and raised as `VerifyError` where VERIFY_RAISE asks for it.

Settings: BRISAL_CORE = {"VERIFY": rate (0 to 1), "VERIFY_ENTRY_POINTS": [names], "VERIFY_RAISE": bool};
`force()` sets them for the process instead (the test-run tools of `brisal_core.verify`). Off, each entry
point pays one test of `_accel.VERIFY` (None). Loading is verified through the loader's verify hook (the
extension's ModelLoader calls `_verify_load` for each row while it is set, and nothing else then). This
module imports neither Django nor DRF at import time.
"""

from __future__ import annotations

import contextvars
import datetime
import decimal
import logging
import random
import sys
import threading

logger = logging.getLogger("brisal_core.verify")

ENTRY_POINTS = ("representation", "list", "validation", "render", "parse", "loading")
# Those that run no project code twice with effects of its own (validators may query, a create() may
# follow): verified unless VERIFY_ENTRY_POINTS names others.
DEFAULT_ENTRY_POINTS = ("representation", "list", "render", "parse")

PASS = object()  # an entry point's answer that its own path is to run

# What the current context is running inside a verified call: brisal_core's side (the entry points
# met inside it run their own path, compared as part of the outer call) or DRF's (they run DRF's code).
_NATIVE = "native"
_REFERENCE = "reference"
_side: contextvars.ContextVar = contextvars.ContextVar("brisal_core_verify_side", default=None)


class VerifyError(AssertionError):
    """brisal_core's result differs from DRF's; raised in place of DRF's result where VERIFY_RAISE is set."""


VerifyError.__module__ = "brisal_core.verify"  # where a project imports it from


class Config:
    """What is verified: the fraction of calls (`rate`), the entry points, and whether a difference raises."""

    __slots__ = ("rate", "entry_points", "raise_")

    def __init__(self, rate=0.0, entry_points=DEFAULT_ENTRY_POINTS, raise_=False):
        self.rate = float(rate)
        self.entry_points = frozenset(entry_points)
        self.raise_ = bool(raise_)


def problems(options) -> list[str]:
    """What is wrong with the VERIFY keys of a BRISAL_CORE dict, one sentence each (none when valid)."""
    found = []
    rate = options.get("VERIFY", 0)
    if type(rate) not in (int, float) or not 0 <= rate <= 1:
        found.append(f'BRISAL_CORE["VERIFY"] must be a number from 0 to 1 (the fraction of calls verified); '
                     f"got {rate!r}.")
    names = options.get("VERIFY_ENTRY_POINTS", DEFAULT_ENTRY_POINTS)
    if (not isinstance(names, (list, tuple, set, frozenset)) or not all(isinstance(n, str) for n in names)
            or set(names) - set(ENTRY_POINTS)):
        found.append(f'BRISAL_CORE["VERIFY_ENTRY_POINTS"] must be a list of names among {", ".join(ENTRY_POINTS)};'
                     f" got {names!r}.")
    raise_ = options.get("VERIFY_RAISE", False)
    if type(raise_) is not bool:
        found.append(f'BRISAL_CORE["VERIFY_RAISE"] must be True or False; got {raise_!r}.')
    return found


_forced: list = [None]  # a Config set by force(), which the settings do not override


def force(config: Config | None) -> None:
    """Sets what is verified in this process whatever the settings say (None: the settings again)."""
    _forced[0] = config
    apply()


def configured() -> Config:
    """The Config in force: force()'s, else the settings' (off where they are invalid: `manage.py check`
    reports them)."""
    if _forced[0] is not None:
        return _forced[0]
    from django.conf import settings

    options = getattr(settings, "BRISAL_CORE", None)
    if not isinstance(options, dict) or "VERIFY" not in options or problems(options):
        return Config()
    return Config(options["VERIFY"], options.get("VERIFY_ENTRY_POINTS", DEFAULT_ENTRY_POINTS),
                  options.get("VERIFY_RAISE", False))


def apply() -> None:
    """Puts the Config in force on the entry points (`_accel.VERIFY`), where they are imported."""
    accel = sys.modules.get("brisal_core._accel")
    if accel is None:
        return
    config = configured()
    accel.VERIFY = Verifier(config, accel) if config.rate > 0 and config.entry_points else None
    loading = sys.modules.get("brisal_core._loading")
    if loading is not None:
        loading.LOADER.set_verify_hook(_verify_load if accel.VERIFY is not None and "loading" in config.entry_points
                                       else None)


def attach() -> None:
    """Called once by _accel at its import: the Config applied now and again when a test changes the
    BRISAL_CORE setting (override_settings)."""
    from django.core.signals import setting_changed

    setting_changed.connect(_setting_changed, dispatch_uid="brisal_core.verify")
    apply()


def _setting_changed(setting=None, **kwargs):
    if setting == "BRISAL_CORE":
        apply()


# --- counts -------------------------------------------------------------------------------------

_lock = threading.Lock()
# Two tallies of the same counts: stats()'s, which stats(reset=True) clears, and the test run's, which only
# the test-run tools clear (a project's test may reset stats()).
_verified: dict = {}  # entry point -> calls compared
_differences: dict = {}  # (dotted class, entry point, field) -> count
_run_verified: dict = {}
_run_differences: dict = {}
_logged: set = set()


def snapshot(run: bool = False) -> dict:
    """{"verified": {entry point: calls}, "differences": {dotted class: {entry point: {field: count}}}}, of
    stats()'s tally, or with `run` of the test run's."""
    with _lock:
        differences: dict = {}
        for (cls, entry, field), count in (_run_differences if run else _differences).items():
            differences.setdefault(cls, {}).setdefault(entry, {})[field] = count
        return {"verified": dict(_run_verified if run else _verified), "differences": differences}


def reset(run: bool = False) -> None:
    """Clears stats()'s tally, or with `run` the test run's too."""
    with _lock:
        _verified.clear()
        _differences.clear()
        _logged.clear()
        if run:
            _run_verified.clear()
            _run_differences.clear()


def _dotted(cls) -> str:
    return f"{cls.__module__}.{cls.__qualname__}"


# --- comparing ----------------------------------------------------------------------------------


def _same_leaf(a, b) -> bool:
    if isinstance(b, (float, decimal.Decimal)):
        return repr(a) == repr(b)
    if isinstance(b, datetime.datetime):
        return a == b and a.utcoffset() == b.utcoffset() and a.tzinfo == b.tzinfo and a.fold == b.fold
    code = getattr(b, "code", _NO_CODE)
    if code is not _NO_CODE and isinstance(b, str):  # DRF's ErrorDetail: its text and its code
        return str(a) == str(b) and getattr(a, "code", _NO_CODE) == code
    try:
        return bool(a == b)
    except Exception:  # an object that cannot be compared: its text
        return repr(a) == repr(b)


_NO_CODE = object()


def difference(native, reference, path=()):
    """None where `native` is `reference` in value, type and order all the way down; else (path, native
    part, reference part) of the first difference."""
    if type(native) is not type(reference):
        return path, native, reference
    if isinstance(reference, dict):
        if list(native) != list(reference):
            return path, native, reference
        for key, value in reference.items():
            found = difference(native[key], value, (*path, key))
            if found is not None:
                return found
        return None
    if isinstance(reference, (list, tuple)):
        if len(native) != len(reference):
            return path, native, reference
        for index, (a, b) in enumerate(zip(native, reference)):
            found = difference(a, b, (*path, index))
            if found is not None:
                return found
        return None
    if isinstance(reference, (bytes, bytearray)):
        if native == reference:
            return None
        offset = next((i for i, (x, y) in enumerate(zip(native, reference)) if x != y), min(len(native),
                                                                                          len(reference)))
        start = max(0, offset - 20)
        return (), _Shown(f"at byte {offset}: {native[start:offset + 40]!r}"), _Shown(
            f"at byte {offset}: {reference[start:offset + 40]!r}")
    return None if _same_leaf(native, reference) else (path, native, reference)


def _outcome_difference(native, reference):
    """difference() of two outcomes, (raised, value) pairs: an exception compared by its type and, for
    DRF's ValidationError, its detail (else its text)."""
    (native_raised, a), (reference_raised, b) = native, reference
    if native_raised != reference_raised:
        return (), _shown_outcome(native), _shown_outcome(reference)
    if not reference_raised:
        return difference(a, b)
    if type(a) is not type(b):
        return (), _shown_outcome(native), _shown_outcome(reference)
    if hasattr(b, "detail") and hasattr(b, "get_codes"):
        return difference(a.detail, b.detail)
    return None if str(a) == str(b) else ((), _shown_outcome(native), _shown_outcome(reference))


class _Shown:
    __slots__ = ("text",)

    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


def _shown_outcome(outcome):
    raised, value = outcome
    return _Shown(f"raised {type(value).__name__}: {value}") if raised else value


def _path_text(path) -> str:
    text = ""
    for part in path:
        text += f"[{part}]" if isinstance(part, int) else (f".{part}" if text else str(part))
    return text or "(whole result)"


def _field(path) -> str:
    return next((part for part in path if isinstance(part, str)), "")


def _short(value, limit=120) -> str:
    if isinstance(value, _Shown):
        return value.text if len(value.text) <= limit else value.text[: limit - 3] + "..."
    try:
        text = repr(value)
    except Exception as exc:  # a value whose repr fails
        text = f"<{type(value).__name__}, repr raised {type(exc).__name__}>"
    if len(text) > limit:
        text = text[: limit - 3] + "..."
    return f"{text} ({type(value).__name__})"


def _versions() -> str:
    import django
    import rest_framework

    from brisal_core import __version__

    return (f"brisal_core {__version__}, Django {django.get_version()}, Django REST framework "
            f"{rest_framework.VERSION}, CPython {sys.version.split()[0]}")


def _outcome(call):
    try:
        return False, call()
    except Exception as exc:  # compared as part of the outcome; DRF's is raised again
        return True, exc


# --- the entry points ---------------------------------------------------------------------------


class Verifier:
    """`_accel.VERIFY` while verify mode is on: each entry point asks it first. A method returns PASS where
    the entry point's own path is to run, else the result to return (DRF's)."""

    def __init__(self, config: Config, accel):
        self.config = config
        self.accel = accel

    def _chosen(self, entry) -> bool:
        config = self.config
        return entry in config.entry_points and (config.rate >= 1 or random.random() < config.rate)

    def _run(self, entry, cls, native, reference, native_outcome=None):
        """Runs both sides (brisal_core's first) and returns DRF's result, or raises DRF's exception."""
        if native_outcome is None:
            token = _side.set(_NATIVE)
            try:
                native_outcome = _outcome(native)
            finally:
                _side.reset(token)
        token = _side.set(_REFERENCE)
        try:
            reference_outcome = _outcome(reference)
        finally:
            _side.reset(token)
        found = _outcome_difference(native_outcome, reference_outcome)
        with _lock:
            _verified[entry] = _verified.get(entry, 0) + 1
            _run_verified[entry] = _run_verified.get(entry, 0) + 1
        if found is not None:
            self._differs(entry, cls, found)
        raised, value = reference_outcome
        if raised:
            raise value
        return value

    def _differs(self, entry, cls, found):
        path, native, reference = found
        key = (_dotted(cls), entry, _field(path))
        with _lock:
            _differences[key] = _differences.get(key, 0) + 1
            _run_differences[key] = _run_differences.get(key, 0) + 1
            first = key not in _logged
            _logged.add(key)
        message = (f"brisal_core differs from DRF in {key[0]} ({entry}) at {_path_text(path)}: brisal_core: "
                   f"{_short(native)}; DRF: {_short(reference)}; {_versions()}")
        if first:
            logger.warning("%s. DRF's result is the one returned.", message)
        if self.config.raise_:
            raise VerifyError(message)

    def representation(self, serializer, instance):
        original = self.accel.ORIGINAL_SERIALIZER_REPR
        side = _side.get()
        if side is _REFERENCE:
            return original(serializer, instance)
        if side is _NATIVE or not self._chosen("representation"):
            return PASS
        return self._run("representation", type(serializer),
                         lambda: self.accel.serializer_to_representation(serializer, instance),
                         lambda: original(serializer, instance))

    def list(self, serializer, data):
        original = self.accel.ORIGINAL_LIST_REPR
        side = _side.get()
        if side is _REFERENCE:
            return original(serializer, data)
        if side is _NATIVE or not self._chosen("list"):
            return PASS
        if not isinstance(data, (list, tuple, self.accel.QuerySet, self.accel.BaseManager)):
            data = list(data)  # an iterator: both sides read its items from a list
        return self._run("list", type(serializer.child), lambda: self.accel.list_to_representation(serializer, data),
                         lambda: original(serializer, data))

    def validation(self, serializer, data):
        """DRF's to_internal_value itself where DRF's loop runs anyway (the Dispatch calls it)."""
        original = self.accel.ORIGINAL_SERIALIZER_TIV
        side = _side.get()
        if side is _REFERENCE:
            return original
        if side is _NATIVE or not self._chosen("validation"):
            return PASS
        token = _side.set(_NATIVE)
        try:
            native = _outcome(lambda: self.accel.serializer_to_internal_value(serializer, data))
        finally:
            _side.reset(token)
        if native == (False, original):
            return original
        return self._run("validation", type(serializer), None, lambda: original(serializer, data), native)

    def loading(self, loading, cls, db, field_names, values, kwargs):
        """One row loaded by the loader (side 1) and by Django's from_db (side 2, where Model.__init__ runs
        Django's own body too); the instances compared; Django's returned."""
        outcomes = []
        for side, load in ((1, loading.LOADER), (2, loading.DJANGO_FROM_DB)):
            token = loading.VERIFY_SIDE.set(side)
            try:
                outcomes.append(_outcome(lambda load=load: load(cls, db, field_names, values, **kwargs)))
            finally:
                loading.VERIFY_SIDE.reset(token)
        found = _outcome_difference(_instance_picture(outcomes[0]), _instance_picture(outcomes[1]))
        with _lock:
            _verified["loading"] = _verified.get("loading", 0) + 1
            _run_verified["loading"] = _run_verified.get("loading", 0) + 1
        if found is not None:
            self._differs("loading", cls, found)
        raised, value = outcomes[1]
        if raised:
            raise value
        return value

    def render(self, renderer, data, accepted_media_type, renderer_context):
        original = self.accel.ORIGINAL_RENDER
        side = _side.get()
        if side is _REFERENCE:
            return original(renderer, data, accepted_media_type, renderer_context)
        if side is _NATIVE or not self._chosen("render") or _holds_iterator(data):
            return PASS
        return self._run("render", type(renderer),
                         lambda: self.accel.render(renderer, data, accepted_media_type, renderer_context),
                         lambda: original(renderer, data, accepted_media_type, renderer_context))

    def parse(self, parser, stream, media_type, parser_context):
        original = self.accel.ORIGINAL_PARSE
        side = _side.get()
        if side is _REFERENCE:
            return original(parser, stream, media_type, parser_context)
        if side is _NATIVE or not self._chosen("parse") or stream is None:
            return PASS
        reads: list = []
        return self._run("parse", type(parser),
                         lambda: self.accel.parse(parser, _Reread(reads, stream), media_type, parser_context),
                         lambda: original(parser, _Reread(reads, stream), media_type, parser_context))


def _holds_iterator(data) -> bool:
    """True when rendering `data` reads an iterator (a generator, say) that the first side would use up: such
    a call is rendered once, not verified. Looks through dicts, lists and tuples without calling their code."""
    pending, seen = [data], set()
    while pending:
        value = pending.pop()
        if hasattr(type(value), "__next__"):
            return True
        if type(value) in (dict, list, tuple) and id(value) not in seen:
            seen.add(id(value))
            pending.extend(value.values() if type(value) is dict else value)
    return False


def _verify_load(cls, db, field_names, values, **kwargs):
    """Model.from_db while loading is verified (the loader calls it for each row outside a verified load)."""
    accel, loading = sys.modules["brisal_core._accel"], sys.modules["brisal_core._loading"]
    verifier = accel.VERIFY
    if verifier is not None and verifier._chosen("loading"):
        return verifier.loading(loading, cls, db, field_names, values, kwargs)
    token = loading.VERIFY_SIDE.set(1)
    try:
        return loading.LOADER(cls, db, field_names, values, **kwargs)
    finally:
        loading.VERIFY_SIDE.reset(token)


def _instance_picture(outcome):
    """What code can see of a loaded instance (its attributes in order, its state), for the comparison."""
    raised, obj = outcome
    if raised or not hasattr(obj, "_state"):
        return outcome
    own = [(key, value) for key, value in vars(obj).items() if key != "_state"]
    state = sorted((key, value) for key, value in vars(obj._state).items() if key != "fields_cache")
    return False, {"class": type(obj).__qualname__, "attributes": own, "state": state}


class _Reread:
    """The request stream as each side of a verified parse reads it: its n-th read() gives what the stream's
    n-th read() gave (raising again what it raised), reading the stream only the first time; any other
    attribute is the stream's own."""

    def __init__(self, reads, stream):
        self._reads = reads  # (raised, value) pairs
        self._stream = stream
        self._next = 0

    def read(self, *args, **kwargs):
        index = self._next
        self._next += 1
        if index == len(self._reads):
            try:
                self._reads.append((False, self._stream.read(*args, **kwargs)))
            except Exception as exc:
                self._reads.append((True, exc))
        raised, value = self._reads[index]
        if raised:
            raise value
        return value

    def __getattr__(self, name):
        return getattr(self._stream, name)

