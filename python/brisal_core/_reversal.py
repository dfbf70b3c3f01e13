"""Django's reverse(), with Django's results, for every caller: `django.urls.reverse()` (and through it
`{% url %}`, `redirect()`, `resolve_url()`, `reverse_lazy()`, DRF's reverse) and the hyperlinked fields'
links (_links).

Django's reverse() reads the URLconf, the script prefix and the language from asgiref Locals (about 4 us
each when nothing is set), walks the namespaces, then `URLResolver._reverse_with_prefix` tries each of the
resolver's possibilities for the view name: converts the values, substitutes them, matches the result
with `re.search` (the pattern compiled again from its text), quotes it and escapes a leading `//`.
`native()` takes the same steps in the same order with three differences that cannot be observed:

- the Locals are read straight from their storage (see _locals);
- what the possibilities give for a view name, a script prefix and the shape of the arguments (their
  keyword names, or their number) is kept (`_candidates_for`): the candidate patterns, compiled, with what
  each argument becomes. The cache is keyed by the resolver's per-language table, which Django replaces
  and never changes in place (`clear_url_caches()`, `override_settings(ROOT_URLCONF=...)`,
  `set_urlconf()`, `translation.activate()` all lead to another table), and drops a table's entries when
  the table is gone;
- converters are applied inline only for Django's own converter classes (to_url is str(value) or the
  value itself) and only to exact int, str and UUID values (and Django's SafeString, the {% url %} tag's
  literals, whose str() is its own text): no user code runs for them.

The URL of a successful native reversal is memoised (see "the result memo" below): keyed by the root
resolver's per-language table, which the same per-call checks lead to, and by the view name, the script
prefix, current_app and the arguments with their values. `reverse`, the object the trampoline calls, is a C
core (_brisal_core.ReverseCore) that takes those checks itself (the setting, Django's functions compared
by identity, the Locals, the resolver cache, the language) and returns the memoised URL; any call it does
not serve goes to `host_reverse` below with the same arguments, and nothing the core did before can be
seen.

Anything else is refused before any step a user could see, and Django's own function then runs from the
start (so Django raises its own exceptions, with its own messages): a view name that is neither a str (or
a SafeString) nor a plain function, arguments that are not an exact list, tuple or dict of such values,
both positional and keyword arguments, a current_app that is not a str, a custom converter (its to_url
runs as Django calls it), a resolver or namespace not yet populated for the active language, an unknown
namespace, no match, one of Django's functions replaced (see _installed). What a refusal was is counted (`stats()`).

`install()` puts the core behind Django's own `django.urls.base.reverse` function object: its `__code__`
becomes a trampoline with the same signature that calls `reverse()` below, so every module that imported
the function before is served too; `uninstall()` puts the code back. The setting
`BRISAL_CORE = {"URL_REVERSAL": "on" | "off"}` (default "on") is read per call; "off" runs Django's code.
"""

from __future__ import annotations

import re
import types
import urllib.parse
import uuid
import weakref

from django.conf import settings
from django.core.exceptions import ImproperlyConfigured
from django.urls import base, converters, resolvers
from django.utils import functional, safestring, translation
from django.utils.translation import trans_null, trans_real

from brisal_core import _brisal_core, _installed, _loading, _locals

# Django's own functions, taken at import (before install() swaps the code of reverse).
DJANGO_REVERSE = _installed.own_function(base, "reverse")
_GET_URLCONF = _installed.own_function(base, "get_urlconf")
_GET_SCRIPT_PREFIX = _installed.own_function(base, "get_script_prefix")
_GET_RESOLVER = _installed.own_function(base, "get_resolver")
_GET_NS_RESOLVER = _installed.own_function(base, "get_ns_resolver")
_GET_LANGUAGE = _installed.own_function(translation, "get_language")
_ESCAPE_LEADING_SLASHES = _installed.own_function(resolvers, "escape_leading_slashes")
_URL_RESOLVER = resolvers.URLResolver
# The resolver's methods and properties reverse() reaches, which native() stands for.
_RESOLVER_ATTRS = ("_reverse_with_prefix", "_populate", "reverse_dict", "namespace_dict", "app_dict")
_OWN_RESOLVER = {name: _installed.own_attr(_URL_RESOLVER, name) for name in _RESOLVER_ATTRS}
_BASE = vars(base)
_RESOLVERS = vars(resolvers)

# Django's own reverse, run where native() refuses and while the setting is "off": a function of Django's
# code and globals that stays so while install() gives `base.reverse` another code.
if type(DJANGO_REVERSE) is types.FunctionType:
    ORIGINAL_CODE = DJANGO_REVERSE.__code__
    DJANGO = types.FunctionType(ORIGINAL_CODE, _BASE, "reverse", DJANGO_REVERSE.__defaults__,
                                DJANGO_REVERSE.__closure__)
    DJANGO.__kwdefaults__ = DJANGO_REVERSE.__kwdefaults__
    DJANGO.__qualname__, DJANGO.__module__, DJANGO.__doc__ = "reverse", base.__name__, DJANGO_REVERSE.__doc__
    # Django 5.2 added the keyword-only query and fragment.
    _KEYWORD_ONLY = ORIGINAL_CODE.co_varnames[ORIGINAL_CODE.co_argcount:
                                              ORIGINAL_CODE.co_argcount + ORIGINAL_CODE.co_kwonlyargcount]
else:
    ORIGINAL_CODE = DJANGO = None
    _KEYWORD_ONLY = ()
_QUERY = _KEYWORD_ONLY == ("query", "fragment")

# --- the setting ---------------------------------------------------------------------------------------

MODES = ("on", "off")


def mode() -> str:
    """URL_REVERSAL as the settings give it now (see _loading.conf): "on" or "off"."""
    conf = _loading.conf()
    if conf is None:
        return "on"
    value = conf.get("URL_REVERSAL", "on")
    if value == "on" and type(value) is str:
        return "on"
    if value not in MODES or type(value) is not str:
        raise ImproperlyConfigured(
            f"BRISAL_CORE[\"URL_REVERSAL\"] must be one of {', '.join(map(repr, MODES))}; got {value!r}.")
    return value


# --- counters ------------------------------------------------------------------------------------------

_native = [0]
_refused: dict = {}  # reason -> count


class Refusal:
    """Why native() left a reversal to Django's own function."""

    __slots__ = ("text",)

    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return f"<Refusal: {self.text}>"


OFF = Refusal('URL_REVERSAL is "off"')
REPLACED = Refusal("a function reverse() calls is not Django's own")
VIEW_NAME = Refusal("the view name is not a str or a plain function")
ARGUMENTS = Refusal("arguments other than an exact list, tuple or dict of int, str and UUID values")
CURRENT_APP = Refusal("current_app is not a str")
NOT_POPULATED = Refusal("the resolver is not populated for the active language")
NAMESPACE = Refusal("an unknown namespace")
CONVERTER = Refusal("a converter that is not Django's own")
UNUSUAL = Refusal("a pattern or default that the native path does not read")
NO_MATCH = Refusal("no pattern matches")


def counts() -> dict:
    """{"native": reversals served natively, "django": {reason: reversals left to Django's function}}."""
    served = reverse.hits() if reverse is not host_reverse else 0
    return {"native": _native[0] + served, "django": {reason.text: n for reason, n in _refused.items()}}


def reset_counts() -> None:
    _native[0] = 0
    _refused.clear()
    if reverse is not host_reverse:
        reverse.reset_hits()


# --- the exact steps -----------------------------------------------------------------------------------

# Django's own converters: what each to_url gives (str(value), or the value itself, which the pattern's
# "%(name)s" then formats with str()). A class counts only while its to_url is still Django's own.
STR = object()
SAME = object()
CONVERTERS = {
    converters.IntConverter: (STR, converters.IntConverter.to_url),
    converters.StringConverter: (SAME, converters.StringConverter.to_url),
    converters.SlugConverter: (SAME, converters.SlugConverter.to_url),
    converters.PathConverter: (SAME, converters.PathConverter.to_url),
    converters.UUIDConverter: (STR, converters.UUIDConverter.to_url),
}
PLAIN_VALUE_TYPES = (int, str, uuid.UUID)
_PLAIN_DEFAULT_TYPES = (int, str, uuid.UUID, bool, float, type(None))

URL_SAFE = resolvers.RFC3986_SUBDELIMS + "/~:@"  # what Django's reverse() leaves unquoted
_QUOTE = urllib.parse.quote


def unsafe_pattern(safe):
    """The search of a character that urllib.parse.quote(text, safe) changes."""
    chars = sorted({chr(b) for b in urllib.parse._ALWAYS_SAFE} | set(safe))
    return re.compile("[^%s]" % "".join(re.escape(c) for c in chars)).search


_url_unsafe = unsafe_pattern(URL_SAFE)


def quote_url(text):
    """resolvers.quote(text, safe=RFC3986_SUBDELIMS + "/~:@"), as reverse() quotes a matched URL."""
    quote = resolvers.quote
    if quote is _QUOTE and resolvers.RFC3986_SUBDELIMS + "/~:@" == URL_SAFE and _url_unsafe(text) is None:
        return text
    return quote(text, safe=resolvers.RFC3986_SUBDELIMS + "/~:@")


_read_urlconf = _locals.plain_reader(base, "_urlconfs")
_read_prefix = _locals.plain_reader(base, "_prefixes")
_read_translation = _locals.plain_reader(trans_real, "_active")


def language():
    """django.utils.translation.get_language(), as the resolver reads it."""
    if resolvers.get_language is not _GET_LANGUAGE:
        return resolvers.get_language()
    real = vars(translation._trans).get("get_language")
    if real is trans_real.get_language and trans_real._active is not None:
        t = _read_translation(None)
        if t is not None:
            try:
                return t.to_language()
            except AttributeError:
                pass
        return settings.LANGUAGE_CODE
    if real is trans_null.get_language:
        return settings.LANGUAGE_CODE
    return _GET_LANGUAGE()


class Candidate:
    """One (pattern, parameters) pair of a resolver's possibilities that the arguments can fill: `names`
    the parameters in the order the values are given, `kinds` what each value becomes (STR, SAME)."""

    __slots__ = ("default_checks", "names", "kinds", "candidate_pat", "regex")

    def __init__(self, default_checks, names, kinds, candidate_pat, regex):
        self.default_checks = default_checks
        self.names = names
        self.kinds = kinds
        self.candidate_pat = candidate_pat
        self.regex = regex


# id(table) -> (weak reference to the table, {(view, prefix, shape): candidates or a Refusal}). An entry
# goes with its table; the inner maps are bounded, as view names and prefixes are few.
_tables: dict = {}
_PER_TABLE_BOUND = 4096


def _forget(ref, key):
    found = _tables.get(key)
    if found is not None and found[0] is ref:
        del _tables[key]


def candidates_for(table, view, prefix, shape):
    """The candidates of `view` in `table` (a resolver's per-language reverse table) for the script
    `prefix` and the arguments' `shape`: a tuple of keyword names, or the number of positional values.
    A Refusal where a converter or a default is not one the native path reads."""
    key = id(table)
    entry = _tables.get(key)
    if entry is None or entry[0]() is not table:
        entry = (weakref.ref(table, lambda ref, key=key: _forget(ref, key)), {})
        _tables[key] = entry
    found = entry[1].get((view, prefix, shape))
    if found is None:
        found = _build_candidates(table, view, prefix, shape)
        if len(entry[1]) >= _PER_TABLE_BOUND:
            entry[1].clear()
        entry[1][(view, prefix, shape)] = found
    return found


def _build_candidates(table, view, prefix, shape):
    found = []
    try:
        possibilities = table.getlist(view)
        for possibility, pattern, defaults, convs in possibilities:
            for result, params in possibility:
                if type(shape) is int:
                    if shape != len(params):
                        continue
                    names = tuple(params)
                    checks = ()
                else:
                    if set(shape).symmetric_difference(params).difference(defaults):
                        continue
                    names = shape
                    checks = tuple((k, v) for k, v in defaults.items() if k not in params)
                    if any(type(v) not in _PLAIN_DEFAULT_TYPES for _, v in checks):
                        return UNUSUAL  # comparing with it could run the default's own __eq__
                kinds = []
                for name in names:
                    if name not in convs:
                        kinds.append(STR)  # no converter: str(value), as Django substitutes it
                        continue
                    conv = convs[name]
                    known = CONVERTERS.get(type(conv))
                    if known is None or type(conv).to_url is not known[1]:
                        return CONVERTER
                    kinds.append(known[0])
                candidate_pat = prefix.replace("%", "%%") + result
                regex = re.compile("^%s%s" % (re.escape(prefix), pattern))
                found.append(Candidate(checks, names, tuple(kinds), candidate_pat, regex))
    except Exception:  # a table Django's own loop must read (it raises what it raises)
        return UNUSUAL
    return tuple(found)


def namespace_resolver(resolver, path, current_app, language):
    """The resolver reverse() reverses a namespaced view name with, or a Refusal where a table is not
    built for the language, a namespace is unknown or a converter is not Django's own."""
    current_path = None
    if current_app:
        current_path = current_app.split(":")
        current_path.reverse()
    ns_pattern = ""
    ns_converters = {}
    for ns in path:
        current_ns = current_path.pop() if current_path else None
        if type(resolver) is not _URL_RESOLVER:
            return UNUSUAL
        apps = resolver._app_dict.get(language)
        namespaces = resolver._namespace_dict.get(language)
        if apps is None or namespaces is None:
            return NOT_POPULATED
        app_list = apps.get(ns)
        if app_list is not None:
            if type(app_list) is not list:
                return UNUSUAL
            if current_ns and current_ns in app_list:
                ns = current_ns
            elif ns not in app_list:
                # The name isn't one of the instances: Django picks the first (the default) instance.
                ns = app_list[0]
        if ns != current_ns:
            current_path = None
        found = namespaces.get(ns)
        if found is None:
            return NAMESPACE  # Django raises NoReverseMatch
        extra, resolver = found
        convs = resolver.pattern.converters
        for conv in convs.values():
            known = CONVERTERS.get(type(conv))
            if known is None or type(conv).to_url is not known[1]:
                return CONVERTER  # get_ns_resolver's cache would hash and compare it
        ns_pattern += extra
        ns_converters.update(convs)
    if ns_pattern:
        resolver = _GET_NS_RESOLVER(ns_pattern, resolver, tuple(ns_converters.items()))
    return resolver


def _django_functions() -> bool:
    """True while every function Django's reverse() reaches is Django's own."""
    b, r = _BASE, _RESOLVERS
    if (b.get("get_urlconf") is not _GET_URLCONF or b.get("get_resolver") is not _GET_RESOLVER
            or b.get("get_script_prefix") is not _GET_SCRIPT_PREFIX or b.get("get_ns_resolver") is not _GET_NS_RESOLVER
            or r.get("get_resolver") is not _GET_RESOLVER
            or r.get("escape_leading_slashes") is not _ESCAPE_LEADING_SLASHES):
        return False
    generation = _installed.generation()
    if _checked[0] != generation:
        own = vars(_URL_RESOLVER)
        _checked[1] = all(own.get(name) is _OWN_RESOLVER[name] for name in _RESOLVER_ATTRS)
        _checked[0] = generation
    return _checked[1]


_checked = [None, False]
_SafeString = safestring.SafeString
_SAFE_STR = _installed.own_attr(_SafeString, "__str__")


def _safe_strings() -> bool:
    """True while Django's SafeString (the {% url %} tag's literals) is a str whose str() is its own text
    and whose split() is str's: a view name or value of it then reverses as the same str does."""
    own = vars(_SafeString)
    return own.get("__str__") is _SAFE_STR and "split" not in own and "__format__" not in own


_NO_KWARGS: dict = {}  # never changed

# --- the result memo ---------------------------------------------------------------------------------------
#
# id(root table) -> (weak reference to the table, {(view name, script prefix, current_app, arguments): URL}),
# the root table being the per-language reverse table of the resolver reverse() starts from. The URL of a
# successful reversal depends on nothing else the per-call checks (the setting, Django's functions, the
# URLconf, the prefix, the language, get_resolver) leave open: the namespace and reverse tables of that
# resolver and of the namespaced resolvers under it are built with it, and Django replaces, never changes,
# them. The arguments are kept with their values (exact int, str and UUID: 1 and "1" differ, bool is not
# taken), a list of values as a tuple and a dict as its items in order. An entry goes with its table; a
# table's memo is emptied when it reaches MEMO_BOUND entries.
_memos: dict = {}
MEMO_BOUND = 4096
_UUID = uuid.UUID
_UUID_OWN = {name: _installed.own_attr(_UUID, name) for name in ("__str__", "__hash__", "__eq__")}
_SUBDELIMS = resolvers.RFC3986_SUBDELIMS
_SMALL_INT_BITS = 2000  # str() of such an int stays within any sys.set_int_max_str_digits() limit (>= 640)


def _plain_uuids() -> bool:
    """True while UUID's str(), hash and == are its own (a key of UUID values then runs no other code)."""
    own = vars(_UUID)
    return all(own.get(name) is function for name, function in _UUID_OWN.items())


def _plain_quote() -> bool:
    """True while reverse() quotes with urllib's quote and Django's safe characters."""
    return resolvers.quote is _QUOTE and resolvers.RFC3986_SUBDELIMS is _SUBDELIMS


def _memo_values(values) -> bool:
    """True where every int among the values converts by str() under any digit limit."""
    for value in values:
        if type(value) is int and value.bit_length() > _SMALL_INT_BITS:
            return False
    return True


def _forget_memo(ref, key):
    found = _memos.get(key)
    if found is not None and found[0] is ref:
        del _memos[key]


def _memo_of(table):
    """The (weak reference, memo) entry of a root table, made empty where there is none."""
    key = id(table)
    entry = (weakref.ref(table, lambda ref, key=key: _forget_memo(ref, key)), {})
    _memos[key] = entry
    return entry


def memo_size(table) -> int:
    """The number of URLs memoised for a root table (0 where none)."""
    entry = _memos.get(id(table))
    return len(entry[1]) if entry is not None and entry[0]() is table else 0


def native(viewname, urlconf=None, args=None, kwargs=None, current_app=None):
    """The URL django.urls.reverse(viewname, urlconf, args, kwargs, current_app) returns, or the Refusal
    that leaves it to Django's own function (nothing a user could see has been done then)."""
    kind = type(viewname)
    if kind is not str and kind is not types.FunctionType and (kind is not _SafeString or not _safe_strings()):
        return VIEW_NAME
    if not _django_functions():
        return REPLACED
    # Django tests the truth of both (`args or []`): only types whose truth runs no code are taken.
    if (args is not None and type(args) is not tuple and type(args) is not list) \
            or (kwargs is not None and type(kwargs) is not dict):
        return ARGUMENTS
    # `memo`: the arguments as the memo keys them, or None where a value is one the memo leaves out.
    memo = kind is not _SafeString or None
    if args:
        if kwargs:
            return ARGUMENTS  # Django's ValueError
        for value in args:
            if type(value) not in PLAIN_VALUE_TYPES:
                if type(value) is not _SafeString or not _safe_strings():
                    return ARGUMENTS
                memo = None
            elif type(value) is _UUID and memo is not None and not _plain_uuids():
                memo = None
        values = args
        shape = len(args)
        if memo is not None:
            memo = tuple(args)
    elif kwargs:
        for key, value in kwargs.items():
            if type(key) is not str:
                return ARGUMENTS
            if type(value) not in PLAIN_VALUE_TYPES:
                if type(value) is not _SafeString or not _safe_strings():
                    return ARGUMENTS
                memo = None
            elif type(value) is _UUID and memo is not None and not _plain_uuids():
                memo = None
        values = tuple(kwargs.values())
        shape = tuple(kwargs)
        if memo is not None:
            memo = tuple(kwargs.items())
    else:
        values = shape = ()
        if memo is not None:
            memo = ()
    if current_app is not None and type(current_app) is not str:
        return CURRENT_APP
    if urlconf is None:
        urlconf = _read_urlconf(None)
    if urlconf is not None and type(urlconf) is not str and type(urlconf) is not types.ModuleType:
        return UNUSUAL  # the resolver cache would hash it
    resolver = _GET_RESOLVER(urlconf)
    prefix = _read_prefix("/")
    if type(prefix) is not str:
        return UNUSUAL
    lang = language()
    if memo is not None:
        # The root resolver's table for the language stands for everything the result depends on besides
        # the key: Django replaces it (and the namespace tables populated with it) on every change.
        root_table = resolver._reverse_dict.get(lang) if type(resolver) is _URL_RESOLVER else None
        if root_table is None or not _plain_quote():
            memo = None
        else:
            memo = (viewname, prefix, current_app, memo)
            entry = _memos.get(id(root_table))
            if entry is not None and entry[0]() is root_table:
                url = entry[1].get(memo)
                if url is not None:
                    return url
            else:
                entry = None
    view = viewname
    if kind is not types.FunctionType:
        *path, view = viewname.split(":")
        if path:
            resolver = namespace_resolver(resolver, path, current_app, lang)
            if type(resolver) is Refusal:
                return resolver
    if type(resolver) is not _URL_RESOLVER or not resolver._populated:
        return NOT_POPULATED
    table = resolver._reverse_dict.get(lang)
    if table is None:
        return NOT_POPULATED
    candidates = candidates_for(table, view, prefix, shape)
    if type(candidates) is Refusal:
        return candidates
    for candidate in candidates:
        if candidate.default_checks:
            matches = True
            for k, v in candidate.default_checks:
                if (kwargs or _NO_KWARGS).get(k, v) != v:
                    matches = False
                    break
            if not matches:
                continue
        try:
            subs = {name: (value if kind is SAME else str(value))
                    for name, kind, value in zip(candidate.names, candidate.kinds, values)}
            text = candidate.candidate_pat % subs
        except ValueError:  # an int beyond sys.get_int_max_str_digits(): Django's rule for it applies
            return UNUSUAL
        if candidate.regex.search(text):
            url = _ESCAPE_LEADING_SLASHES(quote_url(text))
            if memo is not None and _memo_values(values):
                if entry is None:
                    entry = _memo_of(root_table)
                if len(entry[1]) >= MEMO_BOUND:
                    entry[1].clear()
                entry[1][memo] = url
            return url
    return NO_MATCH  # Django's reverse raises NoReverseMatch


def host_reverse(viewname, urlconf=None, args=None, kwargs=None, current_app=None, query=None, fragment=None):
    """django.urls.reverse(), as `reverse` (the core the trampoline calls) calls it for what it does not
    serve from the memo."""
    if mode() == "off":
        url = OFF
    else:
        url = native(viewname, urlconf, args, kwargs, current_app)
    if type(url) is not str:
        _refused[url] = _refused.get(url, 0) + 1
        if _QUERY:
            return DJANGO(viewname, urlconf, args, kwargs, current_app, query=query, fragment=fragment)
        return DJANGO(viewname, urlconf, args, kwargs, current_app)
    _native[0] += 1
    # The end of Django's reverse, with the names its module holds now.
    if query is not None:
        if isinstance(query, _BASE["QueryDict"]):
            query_string = query.urlencode()
        else:
            query_string = _BASE["urlencode"](query, doseq=True)
        if query_string:
            url += "?" + query_string
    if fragment is not None:
        url += "#" + fragment
    return url


# --- the core the trampoline calls ---------------------------------------------------------------------

_GET_CACHED_RESOLVER = _installed.own_function(resolvers, "_get_cached_resolver")
_LazySettings = type(settings)
_LazyObject = functional.LazyObject
_ABSENT = object()  # in the core's identities: no such name in that dict
_TRANSLATION = getattr(trans_real, "DjangoTranslation", None)


def _local_spec(module, name):
    """(module dict, name, Local, context variable, this function for the Local the module holds then) for
    the core's reads of the Local held at module.name, or None where it is not one the readers know."""
    found = _locals.storage(module, name)
    if found is None:
        return None
    return (vars(module), name, found[0], found[1], lambda: _local_spec(module, name))


def make_core():
    """The C core that serves a call from the memo after native()'s per-call checks and calls host_reverse
    for everything else; host_reverse itself where the pieces it reads are not Django's usual ones."""
    if type(_GET_RESOLVER) is not types.FunctionType or _GET_RESOLVER.__globals__ is not _RESOLVERS \
            or _TRANSLATION is None or _LazySettings.__mro__ != (_LazySettings, _LazyObject, object):
        return host_reverse
    identities = (
        (_BASE, "get_urlconf", _GET_URLCONF), (_BASE, "get_resolver", _GET_RESOLVER),
        (_BASE, "get_script_prefix", _GET_SCRIPT_PREFIX), (_BASE, "get_ns_resolver", _GET_NS_RESOLVER),
        (_RESOLVERS, "get_resolver", _GET_RESOLVER), (_RESOLVERS, "escape_leading_slashes", _ESCAPE_LEADING_SLASHES),
        (_RESOLVERS, "quote", _QUOTE), (_RESOLVERS, "RFC3986_SUBDELIMS", _SUBDELIMS),
        (_RESOLVERS, "get_language", _GET_LANGUAGE), (_RESOLVERS, "_get_cached_resolver", _GET_CACHED_RESOLVER),
        (_RESOLVERS, "settings", settings),
        *((_URL_RESOLVER, name, _OWN_RESOLVER[name]) for name in _RESOLVER_ATTRS),
        # settings.X finds what LazySettings has read in its instance dict
        (_LazyObject, "__getattribute__", _installed.own_attr(_LazyObject, "__getattribute__")),
        (_LazySettings, "__getattribute__", _ABSENT),
        *((owner, name, _ABSENT) for owner in (_LazySettings, _LazyObject)
          for name in ("ROOT_URLCONF", "LANGUAGE_CODE")),
    )
    return _brisal_core.ReverseCore(
        fallback=host_reverse, settings_dict=_loading._SETTINGS_DICT, empty=_loading.empty,
        conf_fallback=_loading._fallback, settings=settings, identities=identities,
        absent=_ABSENT, settings_type=_LazySettings,
        uuid_identities=tuple((_UUID, name, function) for name, function in _UUID_OWN.items()),
        get_resolver=_GET_RESOLVER,
        get_resolver_code=_GET_RESOLVER.__code__, get_cached_resolver=_GET_CACHED_RESOLVER,
        urlconf_local=_local_spec(base, "_urlconfs"), prefix_local=_local_spec(base, "_prefixes"),
        translation_local=_local_spec(trans_real, "_active"), translation_dict=vars(translation),
        real_get_language=trans_real.get_language, null_get_language=trans_null.get_language,
        translation_type=_TRANSLATION, to_language=_installed.own_attr(_TRANSLATION, "to_language"),
        resolver_type=_URL_RESOLVER, uuid_type=_UUID, memos=_memos)


reverse = make_core()


# --- install / uninstall -------------------------------------------------------------------------------

CORE_NAME = "_brisal_core_reverse"  # the name the trampoline calls the core by, in Django's module


def trampoline_code():
    """The code of a function with the signature of Django's reverse that calls the core with its
    arguments, or None where Django's function is not one the trampoline knows the shape of."""
    code = ORIGINAL_CODE
    if code is None or code.co_flags & (0x04 | 0x08) or code.co_freevars:  # *args, **kwargs, a closure
        return None
    positional = code.co_varnames[:code.co_argcount]
    if positional != ("viewname", "urlconf", "args", "kwargs", "current_app") or _KEYWORD_ONLY not in ((), (
            "query", "fragment")):
        return None
    keyword = "".join(f", {name}=None" for name in _KEYWORD_ONLY)
    params = ", ".join(positional) + (", *" + keyword if keyword else "")
    passed = ", ".join(positional + _KEYWORD_ONLY)  # the core takes them by position
    source = f"def reverse({params}):\n    return {CORE_NAME}({passed})\n"
    namespace: dict = {}
    exec(compile(source, "<brisal_core: django.urls.reverse>", "exec"), namespace)
    return namespace["reverse"].__code__


TRAMPOLINE = trampoline_code()


def patches() -> tuple:
    """(owner, name, value) entries for install(): the core in Django's module, then the trampoline as
    the code of Django's own reverse; none where that function is not Django's own (a project's
    replacement stays)."""
    if TRAMPOLINE is None or _BASE.get("reverse") is not DJANGO_REVERSE or DJANGO_REVERSE.__code__ is not ORIGINAL_CODE:
        return ()
    return ((base, CORE_NAME, reverse), (DJANGO_REVERSE, "__code__", TRAMPOLINE))
