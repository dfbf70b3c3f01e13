"""The accelerated replacements of DRF's serializer loops, renderer and parser, and the one-time set-up
of the extension. `install()` puts them on DRF's classes; the mixin and the subclasses call them directly.
"""

from __future__ import annotations

import codecs
import json
import threading

from django.conf import settings
from django.core.exceptions import ObjectDoesNotExist
from django.db.models.manager import BaseManager
from django.db.models.query import QuerySet
from django.utils import timezone
from rest_framework import parsers, renderers
from rest_framework.utils import encoders
from rest_framework import serializers as s
from rest_framework.exceptions import ParseError, ValidationError
from rest_framework.fields import SkipField, empty
from rest_framework.relations import PKOnlyObject
from rest_framework.settings import api_settings

from brisal_core import _brisal_core as native
from brisal_core import (_classes, _columns, _compiler, _installed, _locals, _reversal, _stats, _templates, _verify,
                         _versions)
from brisal_core._compiler import ENTRY_ATTR, entry_for, read_side, stale, write_side

ORIGINAL_SERIALIZER_REPR = _classes.ORIGINAL_SERIALIZER_REPR
ORIGINAL_SERIALIZER_TIV = _classes.ORIGINAL_SERIALIZER_TIV
ORIGINAL_LIST_REPR = _classes.ORIGINAL_LIST_REPR
ORIGINAL_SERIALIZER_RUN_VALIDATORS = s.Serializer.run_validators
ORIGINAL_RENDER = renderers.JSONRenderer.render
ORIGINAL_PARSE = parsers.JSONParser.parse

_configure_lock = threading.Lock()

# False on a Django or DRF version outside the tested ranges (a warning says so) unless the settings allow
# untested versions: install() then patches nothing, and the package's classes run DRF's own code.
ACTIVE = _versions.active()

# Runtime counters (see _stats), switched on by BRISAL_CORE = {"STATS": True} or brisal_core.stats(enable=True).
STATS = bool(_versions.options().get("STATS", False))

# Verify mode (see _verify): None when off, else the Verifier each entry point asks first. Set by _verify.
VERIFY = None


def dict_factory():
    """The mapping class that the installed DRF's serializer loop builds (a probe of its code; dict, what
    every DRF this package knows builds, where the loop is a project's own, which is not run for it)."""
    if ORIGINAL_SERIALIZER_REPR not in _classes._ACCELERATED_SERIALIZER_REPR:
        return dict

    class Empty(s.Serializer):
        pass

    made = type(ORIGINAL_SERIALIZER_REPR(Empty(), object()))
    if made is not dict and made.__module__ != "collections":
        raise RuntimeError(f"DRF's serializer loop builds a {made.__qualname__}, which brisal_core does not know")
    return made


def ensure_configured() -> None:
    """Configures the extension with DRF's and Django's objects and the host hooks, once per process."""
    if native.is_configured():
        return
    from brisal_core._messages import message_text
    from brisal_core._read_hooks import resolve_callable
    from brisal_core._write_hooks import finish_field, run_field

    with _configure_lock:
        if native.is_configured():
            return
        native.configure(
            empty=empty,
            skip_field=SkipField,
            object_does_not_exist=ObjectDoesNotExist,
            pk_only_object=PKOnlyObject,
            manager_class=BaseManager,
            dict_factory=dict_factory(),
            resolve_callable=resolve_callable,
            run_field=run_field,
            finish_field=finish_field,
            message_text=message_text,
        )


def _active_zone_reader():
    """A function equal to `timezone.get_current_timezone()`, or None when it cannot be built (see
    _locals): Django's look-up costs about 4 us per serializer call when no zone is activated."""
    read = _locals.value_reader(timezone, "_active")
    if read is None:
        return None
    get_default = timezone.get_default_timezone

    def current():
        return read(get_default())  # the default evaluated first, as getattr(_active, "value", default) does

    return current


_read_active_zone = _active_zone_reader() or timezone.get_current_timezone


def current_tz():
    """The zone a DateTimeField without its own zone works in right now (DRF's default_timezone())."""
    return _read_active_zone() if settings.USE_TZ else None


# --- serializers -------------------------------------------------------------------------------


# Compiling a serializer instance costs about as much as DRF's own loop over one object (the fields
# are bound per instance, so the plans cannot be shared between instances), and most instances handle
# a single object once: `.data` of a detail view, `is_valid()` of a create. So the first single-object
# call on an instance runs DRF's own loop, and the instance is compiled when it is used again: the
# child of a many=True list (a list compiles its child at once for representation), a nested serializer
# met through DRF's loop, a serializer reused by the caller. EAGER compiles on the first call (tests).
EAGER = False
_READ_SEEN = "_brisal_core_read_seen"
_WRITE_SEEN = "_brisal_core_write_seen"


# The library classes' generation (see _installed): read at each entry point, so that a DRF method replaced
# since the last call drops every plan that stands for it before it is used.
GENERATION = _installed.generation


def serializer_to_representation(self, instance):
    if VERIFY:
        result = VERIFY.representation(self, instance)
        if result is not _verify.PASS:
            return result
    generation = GENERATION()
    attrs = self.__dict__
    entry = attrs.get(ENTRY_ATTR)
    if entry is None:
        template = _templates.template_for(self)
        if template is not None and template.read is not None:
            if STATS:
                _stats.count(type(self), "representation", _stats.SHARED)
            if template.late:
                side = template.read
                result = side.compiled.to_representation(instance, current_tz() if side.needs_tz else None,
                                                         serializer=self)
                _templates.after_read(self, template)
                return result
            return _represent(template.read, instance)
    else:
        # Already compiled for these fields (what read_side would return without compiling).
        side = entry.read
        if (side is not None and side.generation == generation and entry.fields is attrs.get("fields")
                and len(entry.inner) == entry.size
                and (side.deps_get is None or side.deps_get(api_settings) == side.deps_values)
                and (not side.pending or not stale(side))):
            if side.compiled is None:
                if STATS:
                    _stats.count(type(self), "representation", _stats.NOT_COMPILED)
                return ORIGINAL_SERIALIZER_REPR(self, instance)
            if STATS:
                _stats.count(type(self), "representation", _stats.NATIVE)
            return _represent(side, instance)
    if entry is None or entry.read is None:
        if not EAGER and _READ_SEEN not in self.__dict__:
            self.__dict__[_READ_SEEN] = True
            if STATS:
                _stats.count(type(self), "representation", _stats.FIRST_USE)
            return ORIGINAL_SERIALIZER_REPR(self, instance)
    side = _side(read_side, self)
    if side is None:
        if STATS:
            _stats.count(type(self), "representation", _stats.NOT_COMPILED)
        return ORIGINAL_SERIALIZER_REPR(self, instance)
    if STATS:
        _stats.count(type(self), "representation", _stats.NATIVE)
    return _represent(side, instance)


def _represent(side, instance):
    return side.compiled.to_representation(instance, current_tz() if side.needs_tz else None)


_VALIDATION_ERROR_INIT = ValidationError.__init__


def _validation_error(errors):
    """ValidationError(errors), as DRF's to_internal_value raises it. DRF's __init__ copies the details
    (new lists, a new ErrorDetail for each one); the native loop's errors are already such a structure,
    made for this exception alone (its own ErrorDetails, and the details of exceptions it caught and
    dropped), so they become the detail as they are."""
    if ValidationError.__init__ is not _VALIDATION_ERROR_INIT or type(errors) is not dict:
        return ValidationError(errors)
    exc = ValidationError.__new__(ValidationError, errors)
    exc.detail = errors
    return exc


def _validate(side, data):
    validated, errors = side.compiled.to_internal_value(data, current_tz() if side.needs_tz else None)
    if errors is not None:
        raise _validation_error(errors)
    return validated


def _side(compile_side, serializer):
    """The compiled side, or None when the serializer keeps DRF's loop (it could not be compiled)."""
    try:
        side = compile_side(serializer)
    except Exception as exc:  # reading the serializer's fields failed: DRF's loop meets the same error
        _compiler._failed(serializer, exc)
        return None
    return side if side.compiled is not None else None


def serializer_to_internal_value(self, data):
    """The validated data, natively; or DRF's Serializer.to_internal_value itself where DRF's loop is to
    run it: the installed method (SERIALIZER_TIV, a Dispatch) then calls it, with no frame of this module
    between DRF's loop and its caller."""
    if VERIFY:
        result = VERIFY.validation(self, data)
        if result is not _verify.PASS:
            return result
    # A QueryDict or any other mapping keeps DRF's own loop (HTML input rules), as does a non-mapping
    # (DRF's own error).
    if type(data) is not dict:
        if STATS:
            _stats.count(type(self), "validation", _stats.NOT_A_DICT)
        return ORIGINAL_SERIALIZER_TIV
    generation = GENERATION()
    attrs = self.__dict__
    entry = attrs.get(ENTRY_ATTR)
    if entry is None:
        # DRF's fields look at the root serializer's partial flag, and a UniqueValidator at its instance;
        # the template's root is not partial and has no instance.
        template = _templates.template_for(self)
        if (template is not None and template.write is not None and self.parent is None and not self.partial
                and (not template.write_unbound or self.instance is None)):
            if STATS:
                _stats.count(type(self), "validation", _stats.SHARED)
            return _validate(template.write, data)
    else:
        # Already compiled for these fields (what write_side would return without compiling).
        side = entry.write
        if (side is not None and side.generation == generation and entry.fields is attrs.get("fields")
                and len(entry.inner) == entry.size
                and (side.deps_get is None or side.deps_get(api_settings) == side.deps_values)
                and (not side.pending or not stale(side))
                and (side.partial is None
                     or side.partial == (bool(self.partial) if self.parent is None else _compiler.root_partial(self)))):
            if side.compiled is None or not entry.native_write:
                if STATS:
                    _stats.count(type(self), "validation",
                                 _stats.NOT_COMPILED if side.compiled is None else _stats.WRITE_IN_PYTHON)
                return ORIGINAL_SERIALIZER_TIV
            if STATS:
                _stats.count(type(self), "validation", _stats.NATIVE)
            return _validate(side, data)
    if entry is None or entry.write is None:
        if not EAGER and _WRITE_SEEN not in self.__dict__:
            self.__dict__[_WRITE_SEEN] = True
            if STATS:
                _stats.count(type(self), "validation", _stats.FIRST_USE)
            return ORIGINAL_SERIALIZER_TIV
    side = _side(write_side, self)
    if side is None or not entry_for(self).native_write:
        if STATS:
            _stats.count(type(self), "validation", _stats.NOT_COMPILED if side is None else _stats.WRITE_IN_PYTHON)
        return ORIGINAL_SERIALIZER_TIV
    if STATS:
        _stats.count(type(self), "validation", _stats.NATIVE)
    return _validate(side, data)


def list_to_representation(self, data):
    if VERIFY:
        result = VERIFY.list(self, data)
        if result is not _verify.PASS:
            return result
    GENERATION()
    iterable = data.all() if isinstance(data, BaseManager) else data
    child = self.child
    if (
        isinstance(child, s.Serializer)
        and _classes._is_drf_serializer_repr(type(child))
        and "to_representation" not in child.__dict__
    ):
        side = None
        outcome = _stats.NATIVE
        if isinstance(iterable, QuerySet) and _columns.opted_in(child) and not _columns.unbuilt_fields_reason(child):
            side = _side(read_side, child)
            if side is not None:
                result = _columns.represent(child, iterable, side, current_tz() if side.needs_tz else None)
                if result is not None:
                    if STATS:
                        _stats.count(type(child), "list", _stats.COLUMNS, len(result))
                    return result
        if side is None and ENTRY_ATTR not in child.__dict__:
            template = _templates.template_for(child)
            if template is not None and template.read is not None:
                side = template.read
                outcome = _stats.SHARED
                if template.late:
                    result = side.compiled.to_representation_many(
                        iterable, current_tz() if side.needs_tz else None, serializer=child)
                    _templates.after_read(child, template)
                    if STATS:
                        _stats.count(type(child), "list", outcome, len(result))
                    return result
        if side is None:
            if not _worth_compiling(child, iterable):
                # A short list whose child is not compiled: DRF's own loop for every item, so that the child
                # is not compiled on its second item either (its to_representation is DRF's or this module's).
                result = [ORIGINAL_SERIALIZER_REPR(child, item) for item in iterable]
                if STATS:
                    _stats.count(type(child), "list", _stats.SHORT_LIST, len(result))
                return result
            side = _side(read_side, child)
        if side is not None:
            result = side.compiled.to_representation_many(iterable, current_tz() if side.needs_tz else None)
            if STATS:
                _stats.count(type(child), "list", outcome, len(result))
            return result
        outcome = _stats.NOT_COMPILED
    else:
        outcome = _stats.OVERRIDDEN
    result = [child.to_representation(item) for item in iterable]
    if STATS:
        _stats.count(type(child), "list", outcome, len(result))
    return result


# Compiling a list's child costs one to three runs of DRF's loop over one object, and the native loop
# then saves most of each run: lists (and query sets) with fewer items than this keep DRF's loop.
COMPILE_LIST_FROM = 4


def _worth_compiling(child, iterable) -> bool:
    """False for a short list or query set whose child is not compiled yet (a nested list of a single
    object is often empty or short), and for an empty one: DRF builds the child's fields only when an
    item reaches it. len() of a query set runs the query that iterating it runs. Another iterable is
    compiled for only where building the child's fields runs DRF's code alone."""
    entry = child.__dict__.get(ENTRY_ATTR)
    if entry is not None and entry.read is not None:
        return True
    if isinstance(iterable, (list, tuple, QuerySet)):
        return len(iterable) >= (1 if EAGER else COMPILE_LIST_FROM)
    return "fields" in child.__dict__ or _classes.field_building_problem(type(child)) is None


def serializer_run_validators(self, value):
    return _templates.run_validators(self, value, ORIGINAL_SERIALIZER_RUN_VALIDATORS)


SERIALIZER_TIV = native.Dispatch(serializer_to_internal_value, ORIGINAL_SERIALIZER_TIV)
_classes.register_loops(serializer_to_representation, SERIALIZER_TIV, list_to_representation)
# A change of the library classes drops the per-class facts and the templates, as a changed setting does.
_installed.on_change(_classes.clear_caches)
_installed.on_change(_templates.clear)


# --- renderer and parser -----------------------------------------------------------------------

_ENCODER_METADATA = {"__module__", "__doc__", "__qualname__", "__dict__", "__weakref__", "__firstlineno__",
                     "__static_attributes__", "default"}
_plain_encoders = _classes.ClassMap()  # per encoder class, for as long as the class lives


def _plain_encoder(cls) -> bool:
    """True for json.JSONEncoder subclasses that change nothing but `default`."""
    plain = _plain_encoders.get(cls)
    if plain is not None:
        return plain
    plain = isinstance(cls, type) and issubclass(cls, json.JSONEncoder)
    if plain:
        for klass in cls.__mro__:
            if klass is json.JSONEncoder:
                break
            if set(vars(klass)) - _ENCODER_METADATA:
                plain = False
                break
    try:
        _plain_encoders.set(cls, plain)
    except TypeError:  # not a class that can be weakly referenced: asked again next time
        pass
    return plain


# DRF's own encoder keeps no state that its `default` reads (it converts the object alone), so one
# instance serves every call; any other encoder class is instantiated per call as DRF does.
DRFJSONEncoder = encoders.JSONEncoder
_drf_encoder = DRFJSONEncoder()
# The native writer converts exact datetime, date, Decimal and UUID values the way this function does;
# an encoder whose `default` is any other function gets those values itself, as json.dumps hands them.
_DRF_DEFAULT = DRFJSONEncoder.default


class _Recorder:
    """The encoder's `default` as the native writer calls it, keeping each (object, result): when the
    writer gives up, DRF's renderer writes the same data again, and the calls already made are answered
    from the record instead of running `default` twice (a user's hook sees each call once, a generator
    DRF's default consumed is not met empty the second time)."""

    __slots__ = ("default", "calls")

    def __init__(self, default):
        self.default = default
        self.calls = []

    def __call__(self, obj):
        result = self.default(obj)
        self.calls.append((obj, result))
        return result


def _replaying(encoder_class, calls):
    """A subclass of `encoder_class` whose `default` answers json's calls from `calls` while they are the
    same objects in the same order, and runs the class's own `default` from the first other call on."""
    state = {"next": 0}

    def default(self, obj):
        index = state["next"]
        if index < len(calls) and calls[index][0] is obj:
            state["next"] = index + 1
            return calls[index][1]
        state["next"] = len(calls)
        return encoder_class.default(self, obj)

    return type(encoder_class.__name__, (encoder_class,), {"default": default,
                                                          "__module__": encoder_class.__module__,
                                                          "__qualname__": encoder_class.__qualname__})


def _render_again(self, data, accepted_media_type, renderer_context, calls):
    """DRF's renderer on the same data, after the native writer gave up having made `calls`."""
    if not calls:
        return ORIGINAL_RENDER(self, data, accepted_media_type, renderer_context)
    attrs = self.__dict__
    own = attrs.get("encoder_class", _MISSING)
    attrs["encoder_class"] = _replaying(self.encoder_class, calls)
    try:
        return ORIGINAL_RENDER(self, data, accepted_media_type, renderer_context)
    finally:
        if own is _MISSING:
            del attrs["encoder_class"]
        else:
            attrs["encoder_class"] = own


_MISSING = object()


def render(self, data, accepted_media_type=None, renderer_context=None):
    if VERIFY:
        result = VERIFY.render(self, data, accepted_media_type, renderer_context)
        if result is not _verify.PASS:
            return result
    if data is None:
        return b""
    indent = self.get_indent(accepted_media_type, renderer_context or {})
    encoder_class = self.encoder_class
    if indent is not None or not _plain_encoder(encoder_class):
        return ORIGINAL_RENDER(self, data, accepted_media_type, renderer_context)
    ensure_ascii = bool(self.ensure_ascii)
    compact = bool(self.compact)
    allow_nan = not self.strict
    separators = (",", ":") if compact else (", ", ": ")
    if encoder_class is DRFJSONEncoder:
        default = _drf_encoder.default
    else:
        default = encoder_class(ensure_ascii=ensure_ascii, allow_nan=allow_nan, separators=separators).default
    drf_types = getattr(encoder_class, "default", None) is _DRF_DEFAULT
    recorder = _Recorder(default)
    try:
        return native.to_json(data, ensure_ascii=ensure_ascii, compact=compact, allow_nan=allow_nan,
                              default=recorder, drf_types=drf_types)
    except native.JsonFallback:
        return _render_again(self, data, accepted_media_type, renderer_context, recorder.calls)


def _is_utf8(encoding) -> bool:
    try:
        return codecs.lookup(encoding).name == "utf-8"
    except (LookupError, TypeError):
        return False


class _Replay:
    """The stream that DRF's parser reads where the native path steps aside: read() gives back, in
    order, what the request stream's read() already gave (raising again what it raised), then reads on
    from the stream; any other attribute is the stream's own."""

    def __init__(self, results, stream):
        self._results = results  # (raised, value) pairs
        self._stream = stream

    def read(self, *args, **kwargs):
        if self._results:
            raised, value = self._results.pop(0)
            if raised:
                raise value
            return value
        return self._stream.read(*args, **kwargs)

    def __getattr__(self, name):
        return getattr(self._stream, name)


def _read(stream, results):
    """stream.read(), recorded in `results` as a (raised, value) pair; None when it raised."""
    try:
        value = stream.read()
    except Exception as exc:
        results.append((True, exc))
        return None
    results.append((False, value))
    return value


def _first_body(stream, results):
    """The bytes of the stream's first read() as DRF's parser would decode them, or None where that
    reading is left to DRF (what was read is in `results`). Its reader (codecs.StreamReader) joins
    each read() to bytes (b"" + value)."""
    value = _read(stream, results)
    kind = type(value)
    if kind is bytes or kind is bytearray:
        return value
    if kind is memoryview:
        try:
            return b"" + value
        except Exception:  # a released or non-contiguous view: DRF's reader raises it again
            return None
    return None  # str, None, other objects: DRF's reader raises or decides


def _read_to_end(stream, data, results):
    """True when DRF's reader, having decoded `data` (UTF-8 text), would read no more: it reads again
    after a read that gave something, and stops at one that gives nothing."""
    if not data:
        return True
    more = _read(stream, results)
    return type(more) is bytes and not more


def parse(self, stream, media_type=None, parser_context=None):
    if VERIFY:
        result = VERIFY.parse(self, stream, media_type, parser_context)
        if result is not _verify.PASS:
            return result
    encoding = (parser_context or {}).get("encoding", settings.DEFAULT_CHARSET)
    if stream is None or not _is_utf8(encoding):
        return ORIGINAL_PARSE(self, stream, media_type, parser_context)
    results = []
    data = _first_body(stream, results)
    if data is not None:
        try:
            value = native.from_json(data, allow_nan=not self.strict)
        except json.JSONDecodeError as exc:
            # json's own error for this text, worded as DRF words it.
            if _read_to_end(stream, data, results):
                raise ParseError("JSON parse error - %s" % str(exc))
        except ValueError:
            # DRF's own parse gives the exact ParseError text, and the value where json accepts what the
            # native decoder refuses (lone surrogate escapes, very deep nesting, NaN in strict mode).
            pass
        else:
            if _read_to_end(stream, data, results):
                return value
    return ORIGINAL_PARSE(self, _Replay(results, stream), media_type, parser_context)


# --- install / uninstall ----------------------------------------------------------------------

_PATCHES = (
    (s.Serializer, "to_representation", serializer_to_representation),
    (s.Serializer, "to_internal_value", SERIALIZER_TIV),
    (s.Serializer, "run_validators", serializer_run_validators),
    (s.ListSerializer, "to_representation", list_to_representation),
    (renderers.JSONRenderer, "render", render),
    (parsers.JSONParser, "parse", parse),
)
_saved: list = []
_patch_lock = threading.Lock()


def _loading_patches() -> tuple:
    """Model loading's patches (see _loading and _prefetch), on the Django versions it is tested with."""
    import django

    from brisal_core import _loading, _prefetch, _versions

    if django.VERSION[:2] not in _versions.SUPPORTED_DJANGO or not _loading.valid_setting():
        return ()
    from django.db.models import Model
    from django.db.models import query as query_module
    from django.db.models.sql.compiler import SQLCompiler
    from rest_framework.views import APIView

    return ((Model, "from_db", _loading.FROM_DB), (Model, "__init__", _loading.INIT),
            (APIView, "dispatch", _loading.dispatch),
            (query_module, "prefetch_one_level", _prefetch.prefetch_one_level),
            (SQLCompiler, "apply_converters", _loading.apply_converters))


def install() -> None:
    """Puts the replacements in place of DRF's (and Django's) own functions. One whose place holds a function
    that is not the library's own (a project's replacement) is left out: the project's function stays."""
    if not ACTIVE:  # the warning was given when this module was imported
        return
    ensure_configured()
    with _patch_lock:
        if _saved:
            return
        for owner, name, replacement in _PATCHES + _loading_patches():
            if isinstance(owner, type):
                if not _installed.own(owner, name):
                    continue
                _installed.register_replacement(owner, name, replacement)
            elif _installed.own_function(owner, name) is not vars(owner).get(name):
                continue
            _saved.append((owner, name, owner.__dict__[name]))
            setattr(owner, name, replacement)
        # URL reversal: the core in Django's module and the trampoline as the code of Django's own reverse
        # (an entry of its own: a function's code is no item of a class or module dict).
        for owner, name, value in _reversal.patches():
            _saved.append((owner, name, getattr(owner, name, _ABSENT)))
            setattr(owner, name, value)


_ABSENT = object()  # an attribute that install() added and uninstall() deletes


def uninstall() -> None:
    with _patch_lock:
        while _saved:
            owner, name, original = _saved.pop()
            if original is _ABSENT:
                delattr(owner, name)
            else:
                setattr(owner, name, original)


def is_installed() -> bool:
    return bool(_saved)


_verify.attach()
