"""The URL of a hyperlinked field's value, as DRF's HyperlinkedRelatedField.to_representation builds it,
without the per-thread look-ups that make Django's reverse() cost most of a list row.

DRF's path for one value: the field's to_representation and get_url, rest_framework.reverse.reverse
(versioning, format suffix, the request's build_absolute_uri, DRF's format-override query parameter),
and Django's reverse(): the URLconf, the script prefix and the language read from asgiref Locals (about
4 us each when nothing is set), the resolver's possibilities for the view name, each converted,
substituted, matched, quoted. `LinkWriter` runs the same steps in the same order with the same
functions (Django's reverse() by the reversal core, _reversal, which every reverse() caller shares), with
three differences that cannot be observed:

- the Locals are read straight from their storage (see _locals);
- what a resolver's possibilities give for a view name, a script prefix and a set of keyword names
  (the candidate patterns, compiled, and the converters) is kept, keyed by the resolver's per-language
  table, which Django replaces and never changes in place;
- converters are applied inline only for Django's own converter classes, whose to_url is str(value)
  or the value itself, and only to exact int, str and UUID values (no user code runs for them).

Anything else takes DRF's or Django's own code from the step where it differs: a view name that is
not a str, a custom converter, a versioning scheme on the request, a request that is not
Django's or DRF's own, a resolver not yet populated for the active language, a URL that is not a plain
absolute path, no match (Django's reverse then raises NoReverseMatch itself, which the field turns into
DRF's ImproperlyConfigured). Every step before that point is one DRF's code also takes, once, so the
objects' attributes and a user's converter see exactly the calls DRF's code makes.
"""

from __future__ import annotations

import urllib.parse
import weakref

from django.conf import settings
from django.core.exceptions import ImproperlyConfigured
from django.http import request as http_request
from django.urls import NoReverseMatch, base, resolvers
from django.utils import encoding, functional
from django.utils import translation
from django.utils.translation import trans_null, trans_real
from rest_framework import fields as drf_fields
from rest_framework import relations as r
from rest_framework import request as drf_request
from rest_framework import reverse as drf_reverse

from brisal_core import _brisal_core, _installed, _locals, _reversal

_DJANGO_REVERSE = _reversal.DJANGO_REVERSE
_GET_URLCONF = _reversal._GET_URLCONF
_GET_SCRIPT_PREFIX = _reversal._GET_SCRIPT_PREFIX
_DRF_REVERSE = _installed.own_function(drf_reverse, "reverse")
_DRF_PRIVATE_REVERSE = _installed.own_function(drf_reverse, "_reverse")
_GET_LANGUAGE = _reversal._GET_LANGUAGE
_BUILD_ABSOLUTE_URI = _installed.own_attr(http_request.HttpRequest, "build_absolute_uri")
_Request = drf_request.Request
_HttpRequest = http_request.HttpRequest

_CONVERTERS = _reversal.CONVERTERS
_PLAIN_VALUE_TYPES = _reversal.PLAIN_VALUE_TYPES
_URL_SAFE = _reversal.URL_SAFE
_IRI_SAFE = "/#%[]=:;$&()+,!?*@'~"  # what django.utils.encoding.iri_to_uri leaves unquoted
_QUOTE = urllib.parse.quote
_IRI_TO_URI = _installed.own_function(encoding, "iri_to_uri")
_url_unsafe = _reversal.unsafe_pattern(_URL_SAFE)
_iri_unsafe = _reversal.unsafe_pattern(_IRI_SAFE)


def _iri_to_uri(location):
    """django.http.request.iri_to_uri(location), as build_absolute_uri ends."""
    convert = http_request.iri_to_uri
    if convert is _IRI_TO_URI and encoding.quote is _QUOTE and _iri_unsafe(location) is None:
        return location
    return convert(location)


_DIFFERS = object()  # a step that DRF's or Django's own code must take


def _django_reverse(viewname, kwargs):
    """django.urls.reverse(viewname, kwargs=kwargs) by the reversal core, or _DIFFERS where Django's own
    code must run."""
    url = _reversal.native(viewname, None, None, kwargs)
    return url if type(url) is str else _DIFFERS


def _absolute(request, url):
    """request.build_absolute_uri(url) for a URL from reverse(), or _DIFFERS."""
    if type(request) is _Request:
        if "build_absolute_uri" in vars(request):
            return _DIFFERS
        http = request._request
    else:
        http = request
    if not isinstance(http, _HttpRequest) or type(http).build_absolute_uri is not _BUILD_ABSOLUTE_URI:
        return _DIFFERS
    if "build_absolute_uri" in vars(http):
        return _DIFFERS
    # A URL that reverse() quoted has no '?', '#', scheme or network location; a path that starts
    # with one '/' and has no dot segments is joined to the request's scheme and host.
    if not url.startswith("/") or url.startswith("//") or "/./" in url or "/../" in url:
        return _DIFFERS
    return _iri_to_uri(http._current_scheme_host + url)


_REQUEST_GETATTR = _Request.__getattr__
_MISSING = object()


def _versioning_scheme(request):
    """getattr(request, "versioning_scheme", None). Outside a view, DRF's Request has none and its
    __getattr__ looks on the Django request, where a miss raises twice (about 1.5 us); this looks in
    the same places in the same order without raising."""
    if type(request) is _Request and _Request.__getattr__ is _REQUEST_GETATTR \
            and not hasattr(_Request, "versioning_scheme"):
        found = vars(request).get("versioning_scheme", _MISSING)
        if found is not _MISSING:
            return found
        http = vars(request).get("_request", _MISSING)
        if http is not _MISSING and type(http).__getattribute__ is object.__getattribute__ \
                and not hasattr(type(http), "__getattr__") and not hasattr(type(http), "versioning_scheme"):
            return vars(http).get("versioning_scheme")
    return getattr(request, "versioning_scheme", None)


def _reverse(viewname, kwargs, request, format):
    """rest_framework.reverse.reverse(viewname, kwargs=kwargs, request=request, format=format)."""
    if drf_reverse.reverse is not _DRF_REVERSE or drf_reverse._reverse is not _DRF_PRIVATE_REVERSE \
            or drf_reverse.django_reverse is not _DJANGO_REVERSE:
        return _DRF_REVERSE(viewname, kwargs=kwargs, request=request, format=format)
    scheme = _versioning_scheme(request)
    if scheme is not None:
        return _DRF_REVERSE(viewname, kwargs=kwargs, request=request, format=format)
    # rest_framework.reverse._reverse
    if format is not None:
        kwargs = kwargs or {}
        kwargs["format"] = format
    url = _django_reverse(viewname, kwargs)
    if url is _DIFFERS:
        url = _reversal.DJANGO(viewname, args=None, kwargs=kwargs)
        if request:
            url = request.build_absolute_uri(url)
    elif request:
        absolute = _absolute(request, url)
        url = request.build_absolute_uri(url) if absolute is _DIFFERS else absolute
    return drf_reverse.preserve_builtin_query_params(url, request)


class LinkWriter:
    """DRF's HyperlinkedRelatedField.to_representation for one bound field, called with the value DRF's
    loop hands the field. The field is held weakly, as the plans hold their fields.

    In plans shared by a class's instances (`late`), the field is the class template's: its arguments
    (view name, lookup field, format) are the ones every instance's field has, and the context is read
    from the serializer served, passed as the second argument, as that instance's own field reads it
    (the context of the root of its parents). Where DRF's own method must run, the served instance's
    own field runs it."""

    __slots__ = ("field", "late", "child", "__weakref__")

    def __init__(self, field, late=False, child=False):
        self.field = weakref.ref(field)
        self.late = late
        self.child = child  # the child relation of a many=True field

    def _own_field(self, field, served):
        own = served.fields[(field.parent if self.child else field).field_name]
        return own.child_relation if self.child else own

    def __call__(self, value, served=None):
        return self._link(value, served, None)

    def traced(self, value, served=None):
        """(self(value, served), the recipe of the native path for the next values, or None)."""
        seen: list = []
        result = self._link(value, served, seen)
        if not seen or type(result) is not r.Hyperlink:
            return result, None
        field, request, lookup_value = seen
        return result, _recipe(self, field, request, lookup_value, str(result))

    def tail(self, value, lookup_value, request, view_name, lookup_url_kwarg):
        """The rest of the link of `value` once the native path has made DRF's reads (the view name before
        the value's attributes, the lookup keyword after them; no format in the context): DRF's reverse
        from there, as get_url goes on."""
        field = self.field()
        if field is None:
            raise ReferenceError("the field of this compiled plan no longer exists")
        try:
            url = _reverse(view_name, {lookup_url_kwarg: lookup_value}, request, None)
        except NoReverseMatch:
            raise _unresolved(field, value)
        return None if url is None else r.Hyperlink(url, value)

    def _link(self, value, served, seen):
        field = self.field()
        if field is None:
            raise ReferenceError("the field of this compiled plan no longer exists")
        if self.late:
            root = served
            while root.parent is not None:
                root = root.parent
            context = getattr(root, "_context", {})
            if field.reverse is not _DRF_REVERSE or "request" not in context:
                return self._own_field(field, served).to_representation(value)
        else:
            if field.reverse is not _DRF_REVERSE:
                return field.to_representation(value)
            context = field.context
            if "request" not in context:
                return field.to_representation(value)  # DRF's assertion, with its message
        request = context["request"]
        format = context.get("format")
        if format and field.format and field.format != format:
            format = field.format
        try:
            url = self.get_url(field, value, field.view_name, request, format,
                               seen if format is None else None)
        except NoReverseMatch:
            raise _unresolved(field, value)
        if url is None:
            return None
        return r.Hyperlink(url, value)

    @staticmethod
    def get_url(field, obj, view_name, request, format, seen=None):
        # HyperlinkedRelatedField.get_url
        if hasattr(obj, "pk") and obj.pk in (None, ""):
            return None
        lookup_value = getattr(obj, field.lookup_field)
        kwargs = {field.lookup_url_kwarg: lookup_value}
        if seen is not None:
            seen += (field, request, lookup_value)
        return _reverse(view_name, kwargs, request, format)


def _unresolved(field, value):
    """The ImproperlyConfigured DRF's to_representation raises when reverse() finds no URL."""
    msg = (
        'Could not resolve URL for hyperlinked relationship using '
        'view name "%s". You may have failed to include the related '
        'model in your API, or incorrectly configured the '
        '`lookup_field` attribute on this field.'
    )
    if value in ('', None):
        value_string = {'': 'the empty string', None: 'None'}[value]
        msg += (
            " WARNING: The value of the field on the model instance "
            "was %s, which may be why it didn't match any "
            "entries in your URL conf." % value_string
        )
    return ImproperlyConfigured(msg % field.view_name)


# --- the native path ---------------------------------------------------------------------------------
#
# A LinkPlan (the extension's) runs LinkWriter's fast path in C for the values after the first: it reads the
# same things in the same order and takes the writer's own path wherever the recipe below does not hold.
# A recipe is what the writer found for one value that does not change from value to value, each with what
# it depends on:
#   - "guards": (namespace dict, key, object) entries that must still be there (`absent`: missing), such as
#     every function of the chain, DRF's and Django's settings read, the resolver's per-language table;
#   - "class_attrs": (class, name, object) that an attribute look-up on the class must still find along its
#     MRO (`absent`: none): for every instance whose __dict__ is read, that the class has no data
#     descriptor or __getattribute__ of its own for the names read; "field_class_attrs" the same for the
#     field's class (DRF's methods and properties), checked before the value is read;
#   - "locals": the URLconf, script prefix and translation Locals, each with the value it had (a str
#     compared by value, since Django sets an equal one per request);
#   - what is read afresh per value: the context of the root serializer, its request (of "request_type",
#     wrapping a Django request of "http_type"), the request's versioning scheme, cached scheme and host
#     and query parameters, and the field's view name, lookup field and keyword, read when DRF reads them.
# The recipe holds no request, context, serializer or field (only a weak reference to the field).

_ABSENT = object()
# (The library functions above and below are taken only where they are the library's own definitions: a
# project's replacement made before this import leaves a marker no look-up finds, and its links take DRF's path.)
_GET_RESOLVER = _installed.own_function(resolvers, "get_resolver")
_GET_CACHED_RESOLVER = _installed.own_function(resolvers, "_get_cached_resolver", None)
_GET_NS_RESOLVER = _installed.own_function(resolvers, "get_ns_resolver")
_ESCAPE_LEADING_SLASHES = _installed.own_function(resolvers, "escape_leading_slashes")
_PRESERVE = _installed.own_function(drf_reverse, "preserve_builtin_query_params")
_API_SETTINGS = drf_reverse.api_settings
_HYPERLINK = r.Hyperlink
_TO_LANGUAGE = (_installed.own_attr(trans_real.DjangoTranslation, "to_language")
                if "to_language" in vars(trans_real.DjangoTranslation) else None)
_MARK = "\x00brisal-link\x00"
# Every character quote() and iri_to_uri() leave alone, for the native checks.
_URL_SAFE_CHARS = "".join(sorted({chr(b) for b in urllib.parse._ALWAYS_SAFE} | set(_URL_SAFE)))
_IRI_SAFE_CHARS = "".join(sorted({chr(b) for b in urllib.parse._ALWAYS_SAFE} | set(_IRI_SAFE)))


def _static(cls, name):
    """What `name` is in the class dicts of cls's MRO (no descriptor run), or _ABSENT."""
    for klass in cls.__mro__:
        if name in vars(klass):
            return vars(klass)[name]
    return _ABSENT


class _Guards:
    __slots__ = ("guards", "class_attrs")

    def __init__(self):
        self.guards = []
        self.class_attrs = []

    def same(self, namespace, key, expected) -> bool:
        """True when namespace[key] is `expected` (_ABSENT: no such key), and it must stay so."""
        if type(namespace) is not dict or namespace.get(key, _ABSENT) is not expected:
            return False
        self.guards.append((namespace, key, expected))
        return True

    def value(self, namespace, key):
        """namespace[key] (_ABSENT when missing), which must stay what it is now."""
        if type(namespace) is not dict:
            return _ABSENT
        found = namespace.get(key, _ABSENT)
        self.guards.append((namespace, key, found))
        return found

    def attr(self, cls, name):
        """What a look-up of `name` on `cls` finds (_ABSENT: nothing), which must stay what it is now."""
        found = _static(cls, name)
        self.class_attrs.append((cls, name, found))
        return found

    def instance_reads(self, cls, names) -> bool:
        """True when reading `names` from an instance of `cls` finds what its __dict__ holds wherever the
        __dict__ has the name: the class's own __getattribute__ is object's, and what the class has of each
        name is no data descriptor (a plain value, a method or a cached_property is overridden by the
        instance's __dict__)."""
        if self.attr(cls, "__getattribute__") is not object.__getattribute__:
            return False
        for name in names:
            found = self.attr(cls, name)
            if found is not _ABSENT and (hasattr(type(found), "__set__") or hasattr(type(found), "__delete__")):
                return False
        return True


def _plain_request_class(cls, g) -> bool:
    """A Django request class whose attributes the native path may read from the instance's __dict__."""
    if not issubclass(cls, _HttpRequest) or g.attr(cls, "build_absolute_uri") is not _BUILD_ABSOLUTE_URI:
        return False
    if g.attr(cls, "__getattr__") is not _ABSENT:
        return False
    for name in ("versioning_scheme", "__bool__", "__len__"):
        if g.attr(cls, name) is not _ABSENT:
            return False
    if g.attr(cls, "_current_scheme_host") is not vars(_HttpRequest).get("_current_scheme_host"):
        return False
    # GET: an instance attribute, or a cached_property that stores one
    return g.instance_reads(cls, ("GET", "_current_scheme_host", "versioning_scheme", "build_absolute_uri"))


def _settings_value(g, name):
    """settings.<name> as read now, where it is a str cached in the settings object's __dict__ (Django's
    LazySettings keeps what it has read there until a setting changes); None otherwise."""
    cls = type(settings)
    getattribute = g.attr(cls, "__getattribute__")
    # Django's LazyObject.__getattribute__ returns what object's finds unless it is a proxy method.
    if getattribute is not object.__getattribute__ \
            and getattribute is not vars(functional.LazyObject).get("__getattribute__"):
        return None
    if g.attr(cls, name) is not _ABSENT:
        return None
    value = g.value(vars(settings), name)
    return value if type(value) is str else None


def _local(g, locals_, module, name, fallback):
    """The value of the Local held at module.<name>, read by its own rule, with its guards; _ABSENT where
    the Local is not one the native path can read."""
    found = _locals.storage(module, name)
    if found is None or not g.same(vars(module), name, found[0]):
        return _ABSENT
    local, variable, record_type = found
    if not g.instance_reads(record_type, ()):
        return _ABSENT
    for attr in ("thread_id", "data"):
        g.attr(record_type, attr)
    value = getattr(local, "value", fallback)
    locals_.append((variable, value, fallback, type(value) is str, record_type))
    return value


def _language_of(g, locals_):
    """The language the resolver reads (see _language), with its guards; None where not provable."""
    trans = vars(translation).get("_trans")
    if not g.same(vars(translation), "_trans", trans) or not g.instance_reads(type(trans), ("get_language",)):
        return None
    real = vars(trans).get("get_language")
    if not g.same(vars(trans), "get_language", real):
        return None
    if real is trans_real.get_language:
        t = _local(g, locals_, trans_real, "_active", None)
        if t is _ABSENT:
            return None
        if t is not None:
            if _TO_LANGUAGE is None or g.attr(type(t), "to_language") is not _TO_LANGUAGE:
                return None
            if not g.instance_reads(type(t), ("_DjangoTranslation__language",)):
                return None
            language = g.value(vars(t), "_DjangoTranslation__language")
            return language if type(language) is str else None
    elif real is not trans_null.get_language:
        return None
    return _settings_value(g, "LANGUAGE_CODE")


def _namespaced(g, calls, resolver, path, language):
    """The resolver reverse() takes a namespaced view name to (see _namespace_resolver), with its guards;
    None where not provable."""
    if not g.same(vars(base), "get_ns_resolver", _GET_NS_RESOLVER):
        return None
    ns_pattern = ""
    ns_converters: dict = {}
    for ns in path:
        if type(resolver) is not resolvers.URLResolver or not g.same(vars(resolver), "_populated", True):
            return None
        apps, namespaces = g.value(vars(resolver), "_app_dict"), g.value(vars(resolver), "_namespace_dict")
        if type(apps) is not dict or type(namespaces) is not dict:
            return None
        apps, namespaces = g.value(apps, language), g.value(namespaces, language)
        if type(apps) is not dict or type(namespaces) is not dict:
            return None
        app_list = g.value(apps, ns)
        if app_list is not _ABSENT:
            # A list of instance names, filled once when the resolver is populated.
            if type(app_list) is not list or not app_list or any(type(name) is not str for name in app_list):
                return None
            if ns not in app_list:
                ns = app_list[0]
        found = g.value(namespaces, ns)
        if type(found) is not tuple or len(found) != 2 or type(found[0]) is not str:
            return None
        extra, resolver = found
        pattern = g.value(vars(resolver), "pattern") if type(resolver) is resolvers.URLResolver else _ABSENT
        converters = _ABSENT if pattern is _ABSENT else g.value(vars(pattern), "converters")
        if type(converters) is not dict:
            return None
        for conv in converters.values():
            known = _CONVERTERS.get(type(conv))
            if known is None or type(conv).to_url is not known[1]:
                return None
        ns_pattern += extra
        ns_converters.update(converters)
    if ns_pattern:
        args = (ns_pattern, resolver, tuple(ns_converters.items()))
        resolver = _GET_NS_RESOLVER(*args)
        calls.append((_GET_NS_RESOLVER, args, resolver))
    return resolver


def _recipe(writer, field, request, lookup_value, url):
    """The recipe of the native path (see above) for the link `url` just built for `lookup_value`, or
    None where the native path cannot be proven to give what the writer gives."""
    if _GET_CACHED_RESOLVER is None or type(lookup_value) not in _PLAIN_VALUE_TYPES:
        return None
    g = _Guards()
    functions = (
        (drf_reverse, "reverse", _DRF_REVERSE), (drf_reverse, "_reverse", _DRF_PRIVATE_REVERSE),
        (drf_reverse, "django_reverse", _DJANGO_REVERSE), (drf_reverse, "preserve_builtin_query_params", _PRESERVE),
        (drf_reverse, "api_settings", _API_SETTINGS), (r, "Hyperlink", _HYPERLINK),
        (base, "reverse", _DJANGO_REVERSE), (base, "get_urlconf", _GET_URLCONF),
        (base, "get_script_prefix", _GET_SCRIPT_PREFIX), (base, "get_resolver", _GET_RESOLVER),
        (resolvers, "get_resolver", _GET_RESOLVER), (resolvers, "_get_cached_resolver", _GET_CACHED_RESOLVER),
        (resolvers, "get_language", _GET_LANGUAGE), (resolvers, "quote", _QUOTE),
        (resolvers, "escape_leading_slashes", _ESCAPE_LEADING_SLASHES),
        (http_request, "iri_to_uri", _IRI_TO_URI), (encoding, "quote", _QUOTE),
    )
    for module, name, expected in functions:
        if not g.same(vars(module), name, expected):
            return None
    subdelims = vars(resolvers).get("RFC3986_SUBDELIMS")
    if type(subdelims) is not str or subdelims + "/~:@" != _URL_SAFE \
            or not g.same(vars(resolvers), "RFC3986_SUBDELIMS", subdelims):
        return None
    if not g.instance_reads(resolvers.URLResolver, ("_populated", "_reverse_dict")):
        return None
    if type(_HYPERLINK) is not type or g.attr(_HYPERLINK, "__new__") is not vars(_HYPERLINK)["__new__"] \
            or g.attr(_HYPERLINK, "__init__") is not vars(object)["__init__"]:
        return None

    # The field: DRF's methods and properties, and the attributes read per value (checked before the value
    # is read, with guards of their own).
    classes = g.class_attrs
    g.class_attrs = []
    cls = type(field)
    if g.attr(cls, "to_representation") is not r.HyperlinkedRelatedField.to_representation \
            or g.attr(cls, "get_url") is not r.HyperlinkedRelatedField.get_url:
        return None
    for name in ("context", "root"):
        if g.attr(cls, name) is not vars(drf_fields.Field)[name]:
            return None
    # The class's own values of these (HyperlinkedRelatedField's lookup_field and view_name) are allowed:
    # they are not descriptors, so the instance's __dict__ wins.
    if not g.instance_reads(cls, ("reverse", "view_name", "lookup_field", "lookup_url_kwarg")):
        return None
    field_classes, g.class_attrs = g.class_attrs, classes
    own = vars(field)
    attrs = (("reverse", own.get("reverse")), ("view_name", own.get("view_name")),
             ("lookup_field", own.get("lookup_field")), ("lookup_url_kwarg", own.get("lookup_url_kwarg")))
    if attrs[0][1] is not _DRF_REVERSE or any(type(value) is not str for _, value in attrs[1:]):
        return None
    view = attrs[1][1]

    # The request.
    rtype = type(request)
    if rtype is _Request:
        if g.attr(rtype, "__getattr__") is not _REQUEST_GETATTR:
            return None
        for name in ("versioning_scheme", "build_absolute_uri", "GET", "__bool__", "__len__"):
            if g.attr(rtype, name) is not _ABSENT:
                return None
        if not g.instance_reads(rtype, ("_request",)):
            return None
        http = vars(request).get("_request")
    else:
        http = request
    if http is None or not _plain_request_class(type(http), g):
        return None
    scheme_host = vars(http).get("_current_scheme_host")
    if type(scheme_host) is not str:
        return None
    if not g.instance_reads(type(_API_SETTINGS), ("URL_FORMAT_OVERRIDE",)):
        return None
    param = g.value(vars(_API_SETTINGS), "URL_FORMAT_OVERRIDE")
    if param is _ABSENT or (param and type(param) is not str):
        return None
    get_type = None
    if param:
        query = vars(http).get("GET")
        if query is None or g.attr(type(query), "__contains__") is not dict.__contains__ or param in query:
            return None
        get_type = type(query)

    # The resolver and its table for the active URLconf, prefix and language.
    locals_: list = []
    urlconf = _local(g, locals_, base, "_urlconfs", None)
    prefix = _local(g, locals_, base, "_prefixes", "/")
    if urlconf is _ABSENT or type(prefix) is not str:
        return None
    language = _language_of(g, locals_)
    if language is None:
        return None
    if urlconf is None:
        urlconf_arg = _settings_value(g, "ROOT_URLCONF")
        if urlconf_arg is None:
            return None
    else:
        urlconf_arg = urlconf
    resolver = _GET_CACHED_RESOLVER(urlconf_arg)
    calls = [(_GET_CACHED_RESOLVER, (urlconf_arg,), resolver)]
    if ":" in view:
        *path, view = view.split(":")
        resolver = _namespaced(g, calls, resolver, path, language)
    if type(resolver) is not resolvers.URLResolver or not g.same(vars(resolver), "_populated", True):
        return None
    tables = g.value(vars(resolver), "_reverse_dict")
    if type(tables) is not dict:
        return None
    table = g.value(tables, language)
    if table is _ABSENT:
        return None
    candidates = _reversal.candidates_for(table, view, prefix, (attrs[3][1],))
    if type(candidates) is not tuple or not candidates:
        return None
    pieces = []
    for candidate in candidates:
        if candidate.default_checks:
            return None
        marked = candidate.candidate_pat % {attrs[3][1]: _MARK}
        if marked.count(_MARK) != 1:
            return None
        before, after = marked.split(_MARK)
        pieces.append((before, after, candidate.regex.search))

    # The recipe must give the link the writer just gave.
    text = str(lookup_value)
    for before, after, search in pieces:
        if search(before + text + after):
            text = before + text + after
            break
    else:
        return None
    if _url_unsafe(text) or not text.startswith("/") or text.startswith("//") or "/./" in text or "/../" in text:
        return None
    location = scheme_host + text
    if _iri_unsafe(location) or location != url:
        return None
    return {
        "absent": _ABSENT,
        "guards": tuple(g.guards),
        "field_class_attrs": tuple(field_classes),
        "class_attrs": tuple(g.class_attrs),
        "locals": tuple(locals_),
        "field": writer.field,
        "field_attrs": attrs,
        "late": writer.late,
        "request_type": rtype,
        "http_type": type(http),
        "param": param or None,
        "get_type": get_type,
        "calls": tuple(calls),
        "candidates": tuple(pieces),
        "url_safe": _URL_SAFE_CHARS,
        "iri_safe": _IRI_SAFE_CHARS,
        "hyperlink": _HYPERLINK,
        "tail": writer.tail,
    }


def link_schema(field, late=False, child=False) -> dict | None:
    """The read plan of `field` (a "method" plan with a LinkWriter; with `late`, one given the serializer
    served), or None where its class changes what DRF's methods do."""
    cls = type(field)
    if cls.to_representation is not r.HyperlinkedRelatedField.to_representation \
            or cls.get_url is not r.HyperlinkedRelatedField.get_url:
        return None
    if "get_url" in vars(field) or "to_representation" in vars(field):
        return None
    if late:
        return {"type": "method", "method": _brisal_core.LinkPlan(LinkWriter(field, True, child)), "served": True}
    return {"type": "method", "method": _brisal_core.LinkPlan(LinkWriter(field))}


def is_link(schema: dict) -> bool:
    """True for a read plan (or a list plan's child) that a LinkWriter converts."""
    if schema.get("type") == "list":
        schema = schema["child"]
    return schema.get("type") == "method" and isinstance(schema.get("method"), _brisal_core.LinkPlan)
