"""What the installed DRF, Django and CPython do, decided from their code as it stands in this process:
never from a version number or from the presence of a setting, since a patch release may change a behaviour
and a project may replace a library function (before brisal_core is imported or at any time after).

Two kinds of decision:

- A function is the library's own: defined in the body of the class (or module) that holds it, in that
  module's file, and for the DRF and Django modules whose code the native paths stand for, with the text
  of that function in a supported release (its fingerprint is in _known_code, read off every release's
  files: a patch release, or a DRF or Django installed from its repository, that changed a function has
  it run as the library's code, whatever its version string says). A
  function put there by anyone else (a project's patch, a wrapper, another class's function) is not, and
  whatever a native plan or step would stand for it keeps the library's path, which calls it. `own()`,
  `own_attr()`, `own_function()` and `pristine()` below.
- A behaviour that differs between releases is read off the installed code by running it once on a small
  input (a probe), and is asked again after any change of the library classes. `probe()` below.

`GUARD` watches the library classes whose methods the native plans stand for: `generation()` is one cheap
call that changes whenever a program sets or deletes an attribute of one of them (DRF's field counter
aside). Every compiled side records the generation it was built in and is built again in a newer one; the
per-class facts, templates and probes are dropped then.

The decisions, and how each is made (each at its place in the code):

  DRF
  - a field class's native plan (every field kind)          pristine(): every function of the class and
                                                             its DRF bases is DRF's own, checked per
                                                             generation
  - get_attribute read natively                             own() of the function the field's class finds
  - nested and list serializer loops, field building         own() of the methods found (_classes, _compiler)
  - a many=True list's item errors: list, dict by index,    probe: ListSerializer.to_internal_value run on
    or DRF's own (it warns)                                  failing items, per LIST_SERIALIZER_ERRORS_AS_DICT
  - MultipleChoiceField output: a set or an ordered list     probe: its to_representation
  - DurationField output and its format argument             probe: its to_representation, with and without
                                                             a format
  - DurationField's 'invalid' message format                 probe: its to_internal_value
  - FloatField and NaN / infinities                          probe: its to_internal_value
  - the mapping class of the serializer loop                 probe: Serializer.to_representation
  - the link builder's functions (reverse, the resolver...)  own_function()/own_attr() when recorded, and
                                                             their identity checked per link
  Django
  - from_db's parameters (6.1's fetch mode)                  its signature as installed
  - Model.__init__, from_db, the query set's and managers'   own_attr(): only Django's own definitions are
    methods that loading and prefetch stand for             taken as Django's; identity checked per use
  - the SQLite converters done natively                      their code objects' shapes (_loading)
  - a relation's cache name (5.1's cache_name)               the attribute as installed (_models)
  - get_prefetch_querysets (5.0) or get_prefetch_queryset    the method the prefetcher has
  CPython
  - the calls that differ between versions                   compile-time, in the extension's compat layer
"""

from __future__ import annotations

import functools
import sys
import threading
import types
import warnings

from django.utils.functional import cached_property as django_cached_property

from brisal_core import _brisal_core, _fingerprint, _known_code
from brisal_core._weakrefs import ClassMap

NOT_OWN = _NOT_OWN = object()  # stands for a function that is not the library's own: never a live one
_registered: dict = {}  # (class, name) -> a replacement this package installed, counted as the library's


def register_replacement(owner, name, function) -> None:
    """Counts `function`, installed by this package as `owner.name`, as the library's own there."""
    _registered[(owner, name)] = function


def _functions_of(value) -> list | None:
    """The functions a class attribute runs (a method, a class or static method, a property's accessors,
    a cached property's function); [] for a plain value; None for a callable of another kind (a bound
    method, a partial, an object with __call__), which is never the library's own."""
    kind = type(value)
    if kind is types.FunctionType:
        return [value]
    if kind in (classmethod, staticmethod):
        return [value.__func__]
    if kind is property:
        return [fn for fn in (value.fget, value.fset, value.fdel) if fn is not None]
    if kind is functools.cached_property:
        return [value.func]
    if kind is django_cached_property:
        return [value.real_func]
    if kind is types.BuiltinFunctionType or isinstance(value, type) or not callable(value):
        return []  # a value (a built-in function such as datetime.strptime is one: no code of a program)
    return None


def _module_file(module_name: str):
    module = sys.modules.get(module_name)
    path = getattr(module, "__file__", None)
    return None if path is None or path.endswith(".pyc") else path


def _defined_in(fn, module_name: str, qualname: str) -> bool:
    if type(fn) is not types.FunctionType or fn.__module__ != module_name or fn.__qualname__ != qualname:
        return False
    path = _module_file(module_name)
    return path is None or fn.__code__.co_filename == path


_module_prints: dict = {}  # module name -> its functions' fingerprints, or None where its source is not at hand


def _prints_of(module_name):
    try:
        return _module_prints[module_name]
    except KeyError:
        pass
    path = _module_file(module_name)
    try:
        with open(path, encoding="utf-8") as file:
            prints = _fingerprint.module_fingerprints(file.read())
    except (OSError, TypeError, ValueError, SyntaxError):  # no source beside the module (a .pyc alone)
        prints = None
    _module_prints[module_name] = prints
    return prints


def _release(package: str) -> str:
    if package == "django":
        import django

        return django.get_version()
    from rest_framework import VERSION

    return VERSION


def known(fn) -> bool:
    """True when `fn` is code brisal_core knows: a function of a DRF or Django module whose text is that of
    a supported release of it (_known_code), or a function of a module the table does not cover. Where the
    installed module's source is not at hand (a .pyc alone), the installed release's version decides."""
    module = fn.__module__
    table = _known_code.KNOWN.get(module)
    if table is None:
        return True
    prints = _prints_of(module)
    if prints is None:
        package = module.partition(".")[0]
        return _release(package) in _known_code.RELEASES.get(package, ())
    digest = prints.get((fn.__qualname__, fn.__code__.co_firstlineno))
    return digest is not None and digest in table.get(fn.__qualname__, ())


def own(klass, name) -> bool:
    """True when klass.__dict__[name] is the library's own: each function it runs was defined in the body
    of `klass` (or it is a replacement this package installed there)."""
    value = vars(klass).get(name, _NOT_OWN)
    if value is _NOT_OWN:
        return False
    if _registered.get((klass, name)) is value:
        return True
    functions = _functions_of(value)
    if functions is None:
        return False
    for fn in functions:
        if type(value) in (types.FunctionType, classmethod, staticmethod) and fn.__name__ != name:
            return False
        if not _defined_in(fn, klass.__module__, f"{klass.__qualname__}.{fn.__name__}") or not known(fn):
            return False
    return True


def own_attr(klass, name):
    """klass.__dict__[name] where it is the library's own, else a marker that no look-up ever finds."""
    return vars(klass)[name] if own(klass, name) else _NOT_OWN


def own_function(module, name, default=_NOT_OWN):
    """module.<name> where it is a function the library itself defines (in that module or, imported, in
    another of the same package; a functools cache of such a function counts), else `default`: by
    default a marker that no look-up finds."""
    fn = vars(module).get(name)
    inner = getattr(fn, "__wrapped__", None) if type(fn) is functools._lru_cache_wrapper else fn
    home = getattr(inner, "__module__", None)
    if type(home) is not str or home.partition(".")[0] != module.__name__.partition(".")[0]:
        return default
    return fn if _defined_in(inner, home, name) and known(inner) else default


def owner_own(cls, name) -> bool:
    """True when what a look-up of `name` on `cls` finds is the own definition of the class that holds it."""
    for klass in cls.__mro__:
        if name in vars(klass):
            return own(klass, name)
    return False


def own_found(cls, name):
    """getattr(cls, name) where what the look-up finds is the own definition of the class that holds it (or
    object's), else a marker that no look-up finds."""
    for klass in cls.__mro__:
        if name in vars(klass):
            return getattr(cls, name) if klass is object or own(klass, name) else _NOT_OWN
    return getattr(cls, name)


_pristine = ClassMap()  # class -> bool, for the current generation, kept no longer than the class


def pristine(cls) -> bool:
    """True when every attribute of `cls` and of its bases from the same library that runs code is that
    class's own definition: a native plan standing for the class's methods gives what they give."""
    found = _pristine.get(cls)
    if found is None:
        found = all(all(_functions_of(value) == [] or own(klass, name) for name, value in list(vars(klass).items()))
                    for klass in cls.__mro__ if klass is not object)
        _pristine.set(cls, found)
    return found


# --- probes ---------------------------------------------------------------------------------------------

_probes: dict = {}
_probe_lock = threading.Lock()


def probe(key, run):
    """The result of `run()` (a probe of the installed code), kept under `key` until the library classes
    change. A probe that raises gives None."""
    try:
        return _probes[key]
    except KeyError:
        pass
    with _probe_lock:
        if key not in _probes:
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    _probes[key] = run()
            except Exception:  # the installed code does something unforeseen: its own path runs
                _probes[key] = None
        return _probes[key]


# --- the guard ------------------------------------------------------------------------------------------

_listeners: list = []


def on_change(listener) -> None:
    """Calls `listener()` whenever the watched classes change (after the package's own caches are dropped)."""
    _listeners.append(listener)


def _changed() -> None:
    _pristine.clear()
    _probes.clear()
    for listener in _listeners:
        listener()


def _watched() -> tuple:
    """The library classes whose methods the native plans and steps stand for: every class DRF's field,
    serializer, relation, exception, renderer and parser modules define, and the Django classes model
    loading and the link builder read."""
    from django.db.models import base, manager, query
    from django.db.models.fields import related_descriptors
    from django.http import request as http_request
    from django.urls import resolvers
    from rest_framework import exceptions, fields, parsers, relations, renderers, request, serializers
    from rest_framework.utils import encoders, serializer_helpers

    classes = []
    for module in (fields, relations, serializers, exceptions, serializer_helpers, encoders, renderers, parsers,
                   request, base, query, manager, related_descriptors, resolvers, http_request):
        for value in vars(module).values():
            if isinstance(value, type) and value.__module__ == module.__name__ and value not in classes:
                classes.append(value)
    return tuple(classes)


# DRF counts its field instances in a class attribute of Field, and Django its managers in one of
# BaseManager: both are set on every instance made.
GUARD = _brisal_core.ClassGuard(_watched(), ignored=("_creation_counter", "creation_counter"), on_change=_changed)
generation = GUARD.generation
