"""Model loading: the instances Django's query sets build, made natively where that is provably what
Django's `Model.from_db` makes.

Django builds each loaded row with `cls.from_db(db, field_names, values)`: `cls(*values)` (its
`__init__` sends pre_init, makes the `_state`, sets each concrete field's attribute, sends post_init),
then `_state.adding = False` and `_state.db = db`. Two parts of the extension do it natively, for a row
that has every concrete field (deferred rows keep Django's code):

- `LOADER` (a ModelLoader) is `Model.from_db`. Where the class's construction is Django's own
  (`Model.__init__`, `object.__new__`, `type.__call__`, no `__init__` after Model's in the MRO) and no
  pre_init or post_init receiver listens to it (asked per row, as Django's signals do, so a receiver
  connected later is seen at the next row), it makes the instance without calling into Python. Otherwise
  it runs from_db's body: `cls(*values)` with whatever construction the class has (a project's
  `__init__`, a metaclass's `__call__`, the receivers), then the state.
- `INIT` (a ModelInit) is `Model.__init__`: the call from_db makes, reached through a project's own
  `__init__` that calls `super().__init__(*args, **kwargs)`, runs Django's body natively, sending
  pre_init and post_init through `Signal.send` as Django sends them. Any other call (keywords, fewer
  values, an abstract class) runs Django's own `__init__`.

Which loads it covers is the setting `BRISAL_CORE = {"MODEL_LOADING": ...}`:
  "views" (the default): while a DRF view handles a request (APIView.dispatch, the paginator's query
  included); "all": every load of the process; "off": none.
"""

from __future__ import annotations

import contextvars
import functools
import inspect
import types
import uuid

from django.conf import settings
from django.core.exceptions import ImproperlyConfigured
from django.db.models import base as model_base
from django.db.models import signals
from django.db.models.sql.compiler import SQLCompiler
from django.dispatch import dispatcher
from django.utils.functional import empty
from rest_framework import views

from brisal_core import _brisal_core, _installed

MODES = ("views", "all", "off")

_FROM_DB = vars(model_base.Model)["from_db"].__func__
_FETCH_MODE = "fetch_mode" in inspect.signature(_FROM_DB).parameters  # Django 6.1's fetch modes
# Django's own Model.__init__ and Signal.send (a marker no class has where a project replaced it before this
# import: INIT is then not installed, and the rows are made by the project's function)
_MODEL_INIT = _installed.own_attr(model_base.Model, "__init__")
_SIGNAL_SEND = _installed.own_attr(dispatcher.Signal, "send")
_DISPATCH = views.APIView.dispatch

_in_view = contextvars.ContextVar("brisal_core_in_view", default=False)
# Inside a load verify mode compares (see _verify): 1 while the loader's own path runs, 2 while Django's does
VERIFY_SIDE = contextvars.ContextVar("brisal_core_loading_verify_side", default=None)
_MISSING = object()
# LazySettings' own __dict__ (cleared in place, never replaced), read past its __getattribute__
_SETTINGS_DICT = object.__getattribute__(settings, "__dict__")
_fallback: list = [_MISSING, None]  # (settings object, BRISAL_CORE as it gives it when not set on it)


def conf():
    """settings.BRISAL_CORE as the settings give it now (None where not set), read per call as DRF reads its
    settings: from the configured settings object itself. A setting given there is in the object's
    __dict__; where it is not, what the object falls back to (its defaults) is read once per settings
    object, without the exception a missing setting raises each time. ImproperlyConfigured where it is
    not a dict."""
    wrapped = _SETTINGS_DICT.get("_wrapped", empty)
    if wrapped is empty:
        found = getattr(settings, "BRISAL_CORE", None)
    else:
        found = vars(wrapped).get("BRISAL_CORE", _MISSING)
        if found is _MISSING:
            if _fallback[0] is not wrapped:
                _fallback[:] = [wrapped, getattr(wrapped, "BRISAL_CORE", None)]
            found = _fallback[1]
    if found is not None and not isinstance(found, dict):
        raise ImproperlyConfigured("BRISAL_CORE must be a dict, such as {\"MODEL_LOADING\": \"views\"}.")
    return found


def _mode() -> str:
    """MODEL_LOADING as the settings give it now (see conf), read per load."""
    found = conf()
    if found is None:
        return "views"
    mode = found.get("MODEL_LOADING", "views")
    if mode not in MODES:
        raise ImproperlyConfigured(
            f"BRISAL_CORE[\"MODEL_LOADING\"] must be one of {', '.join(map(repr, MODES))}; got {mode!r}.")
    return mode


def valid_setting() -> bool:
    """False where the setting is invalid now. install() then leaves model loading out, so that the process
    starts and `manage.py check` reports it (brisal_core.E001, E002); one made invalid later raises per load."""
    try:
        _mode()
    except ImproperlyConfigured:
        return False
    return True


def active() -> bool:
    """True when the setting covers a load made now."""
    mode = _mode()
    return mode == "all" or (mode == "views" and _in_view.get())


# Model.from_db as install() sets it: `LOADER(cls, db, field_names, values, **kwargs)`. The extension
# applies the rules above per row, reading the setting as _mode() does (through it where the settings
# object does not hold the setting and _fallback has no value for that object, or the value is invalid).
LOADER = _brisal_core.ModelLoader(
    settings_dict=_SETTINGS_DICT, empty=empty, fallback=_fallback, in_view=_in_view, mode=_mode,
    model_init=_MODEL_INIT, object_new=vars(object)["__new__"], pre_init=signals.pre_init,
    post_init=signals.post_init, no_receivers=dispatcher.NO_RECEIVERS, state_class=model_base.ModelState,
    deferred=model_base.DEFERRED, django=_FROM_DB, signal_send=_SIGNAL_SEND, verify_side=VERIFY_SIDE,
    fetch_mode=_FETCH_MODE)
DJANGO_FROM_DB = _FROM_DB
FROM_DB = classmethod(LOADER)
# Model.__init__ as install() sets it (only where Django's own is in place)
INIT = _brisal_core.ModelInit(
    loader=LOADER, django=_MODEL_INIT if callable(_MODEL_INIT) else vars(model_base.Model)["__init__"],
    model=model_base.Model, object_class=vars(object)["__class__"], signal_send=_SIGNAL_SEND,
    live_receivers=_installed.own_attr(dispatcher.Signal, "_live_receivers"), no_receivers=dispatcher.NO_RECEIVERS,
    pre_init=signals.pre_init, post_init=signals.post_init,
    state_class=model_base.ModelState, deferred=model_base.DEFERRED)

APPLY_CONVERTERS = vars(SQLCompiler)["apply_converters"]
# the extension's ConvertedRows step kinds
_CALL, _UUID, _BOOL, _DECIMAL, _DATETIME, _DATE, _DECIMAL_METHOD = range(7)
_UUID_CLASS = uuid.UUID  # the class the extension builds uuids of


def apply_converters(self, rows, converters):
    """Django's `SQLCompiler.apply_converters`, as the extension's iterator where model loading covers the
    query: the same converters called in the same order, with those of the SQLite backend it knows done
    natively for the values where the result is provably theirs."""
    if not active():
        return APPLY_CONVERTERS(self, rows, converters)
    plan = tuple((pos, tuple(map(_step, convs)), expression) for pos, (convs, expression) in converters.items())
    return _brisal_core.ConvertedRows(rows, plan, self.connection)


def _step(converter):
    known = _sqlite_converters()
    if type(converter) is types.MethodType:
        kind = known.get(converter.__func__)
        if kind == _DATETIME:
            return (kind, converter, _SETTINGS_DICT, converter.__self__.connection)
        if kind is not None:
            return (kind, converter)
    elif type(converter) is types.FunctionType and converter.__defaults__ is None:
        kind = known.get(converter.__code__)
        if kind is not None:
            cells = dict(zip(converter.__code__.co_freevars, (cell.cell_contents for cell in converter.__closure__)))
            maker = cells["create_decimal"] if kind == _DECIMAL else cells["self"]
            return (kind, converter, maker, cells["quantize_value"])
    return (_CALL, converter)


@functools.cache
def _sqlite_converters():
    """The SQLite backend's converters the extension does natively, by kind: its functions, and the code of
    its DecimalField converter for a column (create_decimal or the operations, and quantize_value, in its
    closure)."""
    try:
        from django.db.backends.sqlite3 import operations
    except Exception:  # no sqlite3 module: none of its converters is ever met
        return {}
    ops = operations.DatabaseOperations
    known = {}
    if getattr(operations, "uuid", None) is uuid and uuid.UUID is _UUID_CLASS:
        known[vars(ops)["convert_uuidfield_value"]] = _UUID
    known[vars(ops)["convert_booleanfield_value"]] = _BOOL
    known[vars(ops)["convert_datefield_value"]] = _DATE
    if getattr(operations, "settings", None) is settings:  # the datetime converter reads settings.USE_TZ
        known[vars(ops)["convert_datetimefield_value"]] = _DATETIME
    # The converter of a column: up to Django 6.0 `create_decimal(value).quantize(quantize_value, ...)`,
    # in 6.1 `self._create_decimal(value).quantize(quantize_value, ...)`
    for const in vars(ops)["get_decimalfield_converter"].__code__.co_consts:
        if isinstance(const, types.CodeType) and const.co_name == "converter":
            if const.co_freevars == ("create_decimal", "quantize_value"):
                known[const] = _DECIMAL
            elif const.co_freevars == ("quantize_value", "self") and "_create_decimal" in const.co_names:
                known[const] = _DECIMAL_METHOD
    return known


def dispatch(self, request, *args, **kwargs):
    """DRF's APIView.dispatch, with the loads it makes in the "views" scope."""
    token = _in_view.set(True)
    try:
        return _DISPATCH(self, request, *args, **kwargs)
    finally:
        _in_view.reset(token)


def how_loaded(model) -> str:
    """In words, how the rows of `model` are made now, and why not natively where they are not."""
    from brisal_core import _construction

    if model._meta.abstract:
        return "abstract: no rows"
    if vars(model_base.Model).get("from_db") is not FROM_DB and vars(model_base.Model).get("__init__") is not INIT:
        return "Django's own code: brisal_core is not installed"
    mode = _mode()
    if mode == "off":
        return "Django's own code: MODEL_LOADING is \"off\""
    scope = "in DRF views" if mode == "views" else "everywhere"
    code = _construction.project_code(model)
    owner = next((text for text in code if text.endswith(".from_db")), None)
    if owner is not None:
        return f"Django's own code: {owner} replaces from_db (a super() call reaches the native one)"
    if vars(model_base.Model).get("__init__") is not INIT:
        return "Django's own code: Model.__init__ is not the native one (a replacement of the project's)"
    itself = _construction.reads_itself(model)
    if itself is not None:
        return f"Django's own __init__: {itself} of its own reads the instance"
    if not code:
        return f"native ({scope}): built without running Python code"
    return f"native ({scope}): Model.__init__'s body, with the code Django runs too: {', '.join(code)}"
