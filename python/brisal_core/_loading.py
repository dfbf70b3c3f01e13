"""Model loading: the instances Django's query sets build, made natively where that is provably what
Django's `Model.from_db` makes.

Django builds each loaded row with `cls.from_db(db, field_names, values)`: `cls(*values)` (its
`__init__` sends pre_init, makes the `_state`, sets each concrete field's attribute, sends post_init),
then `_state.adding = False` and `_state.db = db`. `from_db` below does the same through the extension's
`build_instance` for a row that has every concrete field (deferred rows keep Django's code), while the
class's construction is Django's own (`Model.__init__`, `object.__new__`, `type.__call__`, not
abstract) and no pre_init or post_init receiver listens to it (asked per row, as Django's signals do, so a
receiver connected later is seen at the next row). Anything else calls Django's own `from_db`.

Which loads it covers is the setting `BRISAL_CORE = {"MODEL_LOADING": ...}`:
  "views" (the default): while a DRF view handles a request (APIView.dispatch, the paginator's query
  included); "all": every load of the process; "off": none.
"""

from __future__ import annotations

import contextvars
import inspect

from django.conf import settings
from django.core.exceptions import ImproperlyConfigured
from django.db.models import base as model_base
from django.db.models import signals
from django.dispatch import dispatcher
from django.utils.functional import empty
from rest_framework import views

from brisal_core import _brisal_core

MODES = ("views", "all", "off")

_FROM_DB = vars(model_base.Model)["from_db"].__func__
_FETCH_MODE = "fetch_mode" in inspect.signature(_FROM_DB).parameters  # Django 6.1's fetch modes
_MODEL_INIT = model_base.Model.__init__
_STATE = model_base.ModelState
_DEFERRED = model_base.DEFERRED
_NO_RECEIVERS = dispatcher.NO_RECEIVERS
_OBJECT_NEW = object.__new__
_TYPE_CALL = type.__call__
_PRE_INIT = signals.pre_init
_POST_INIT = signals.post_init
_DISPATCH = views.APIView.dispatch
_build = _brisal_core.build_instance

_in_view = contextvars.ContextVar("brisal_core_in_view", default=False)
_MISSING = object()
# LazySettings' own __dict__ (cleared in place, never replaced), read past its __getattribute__
_SETTINGS_DICT = object.__getattribute__(settings, "__dict__")
_fallback: list = [_MISSING, None]  # (settings object, BRISAL_CORE as it gives it when not set on it)


def _mode() -> str:
    """MODEL_LOADING as the settings give it now, read per load as DRF reads its settings: from the
    configured settings object itself, as settings.BRISAL_CORE gives it. A setting given there is in the
    object's __dict__; where it is not, what the object falls back to (its defaults) is read once per
    settings object, without the exception a missing setting raises each time."""
    wrapped = _SETTINGS_DICT.get("_wrapped", empty)
    if wrapped is empty:
        conf = getattr(settings, "BRISAL_CORE", None)
    else:
        conf = vars(wrapped).get("BRISAL_CORE", _MISSING)
        if conf is _MISSING:
            if _fallback[0] is not wrapped:
                _fallback[:] = [wrapped, getattr(wrapped, "BRISAL_CORE", None)]
            conf = _fallback[1]
    if conf is None:
        return "views"
    if not isinstance(conf, dict):
        raise ImproperlyConfigured("BRISAL_CORE must be a dict, such as {\"MODEL_LOADING\": \"views\"}.")
    mode = conf.get("MODEL_LOADING", "views")
    if mode not in MODES:
        raise ImproperlyConfigured(
            f"BRISAL_CORE[\"MODEL_LOADING\"] must be one of {', '.join(map(repr, MODES))}; got {mode!r}.")
    return mode


def active() -> bool:
    """True when the setting covers a load made now."""
    mode = _mode()
    return mode == "all" or (mode == "views" and _in_view.get())


def _no_receivers(signal, cls) -> bool:
    """True when `signal.send(sender=cls, ...)` calls no receiver (Signal.send's own first test)."""
    return not signal.receivers or signal.sender_receivers_cache.get(cls) is _NO_RECEIVERS


def _own_construction(cls) -> bool:
    """True when `cls(*values)` is Django's own: type.__call__, object.__new__, Model.__init__."""
    return cls.__init__ is _MODEL_INIT and cls.__new__ is _OBJECT_NEW and type(cls).__call__ is _TYPE_CALL \
        and not cls._meta.abstract


def from_db(cls, db, field_names, values, **kwargs):
    """Django's `Model.from_db`, built natively where that is provably the same (see above)."""
    if active():
        fields = cls._meta.concrete_fields
        plain_call = not kwargs or (_FETCH_MODE and len(kwargs) == 1 and "fetch_mode" in kwargs)
        if plain_call and len(values) == len(fields) and _own_construction(cls) \
                and _no_receivers(_PRE_INIT, cls) and _no_receivers(_POST_INIT, cls):
            return _build(cls, _STATE, fields, values, db, kwargs.get("fetch_mode"), _DEFERRED)
    return _FROM_DB(cls, db, field_names, values, **kwargs)


def dispatch(self, request, *args, **kwargs):
    """DRF's APIView.dispatch, with the loads it makes in the "views" scope."""
    token = _in_view.set(True)
    try:
        return _DISPATCH(self, request, *args, **kwargs)
    finally:
        _in_view.reset(token)
