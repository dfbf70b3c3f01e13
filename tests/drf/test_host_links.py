"""Hyperlinked fields with brisal_core installed give DRF's URLs: the same text, the same Hyperlink objects,
the same errors and the same calls to a user's converter, across converters, patterns sharing a name,
default arguments, format suffixes, namespaces, translated patterns, script prefixes, per-thread URLconfs,
versioning and the format-override parameter."""

import sys
import types

import pytest
from django.conf.urls.i18n import i18n_patterns
from django.http import HttpResponse
from django.test import override_settings
from django.urls import clear_script_prefix, include, path, re_path, register_converter, set_script_prefix, set_urlconf
from django.utils import translation
from django.utils.translation import gettext_lazy
from rest_framework import serializers
from rest_framework.relations import Hyperlink
from rest_framework.request import Request
from rest_framework.test import APIRequestFactory
from rest_framework.urlpatterns import format_suffix_patterns
from rest_framework.versioning import URLPathVersioning

import brisal_core
from tests.apps.hostapp.harness import accelerated, differential, original
from tests.apps.hostapp.models import Book
from tests.apps.hostapp.seed import seed


def view(request, **kwargs):
    return HttpResponse()


CONVERTED = []


class CountingConverter:
    """A user's converter: its calls must be the ones Django's reverse makes."""

    regex = "[0-9]+"

    def to_python(self, value):
        return int(value)

    def to_url(self, value):
        CONVERTED.append(value)
        return str(value)


register_converter(CountingConverter, "counted")

inner = [path("books/<int:pk>/", view, name="book-detail")]

urlpatterns = format_suffix_patterns([
    path("books/<int:pk>/", view, name="book-detail"),
    path("authors/<int:pk>/", view, name="author-detail"),
    path("tags/<int:pk>/", view, name="tag-detail"),
    path("tags/named/<slug:name>/", view, name="tag-by-name"),
    path("authors/named/<str:name>/", view, name="author-by-name"),
    path("titles/<str:title>/", view, name="book-title"),
    path("paths/<path:title>/", view, name="book-path"),
    path("uids/<uuid:uid>/", view, name="book-uid"),
    path("counted/<counted:pk>/", view, name="book-counted"),
    path("flagged/<int:pk>/", view, {"flag": "x"}, name="book-flagged"),
    # Two patterns under one name: Django tries the later one first, then the earlier.
    re_path(r"^short/(?P<pk>[0-9]{1,2})/$", view, name="book-either"),
    re_path(r"^long/(?P<pk>[0-9]{3,})/$", view, name="book-either"),
    re_path(r"^odd/(?P<pk>[0-9]*[13579])/$", view, name="book-parity"),
    re_path(r"^even/(?P<pk>[0-9]*[02468])/$", view, name="book-parity"),
    path("ns/", include((inner, "app"), namespace="ns")),
    # One application mounted twice: its name reverses to its default (first) instance.
    path("first/<int:shelf>/", include((inner, "shelves"), namespace="first")),
    path("second/", include((inner, "shelves"), namespace="second")),
    path("outer/", include(([path("inner/", include((inner, "deep"), namespace="deep"))], "outer"),
                           namespace="outer")),
])
# A default argument that a format given in the context must equal.
urlpatterns += [path("json-only/<int:pk>/", view, {"format": "json"}, name="book-json")]
urlpatterns += i18n_patterns(path(gettext_lazy("localised/<int:pk>/"), view, name="book-localised"))

# Another URLconf, set per thread as a middleware may (set_urlconf / request.urlconf).
other_urls = types.ModuleType("other_urls")
other_urls.urlpatterns = [path("elsewhere/<int:pk>/", view, name="book-detail")]

pytestmark = pytest.mark.usefixtures("links_urlconf")


@pytest.fixture
def links_urlconf(db):
    with override_settings(ROOT_URLCONF=__name__, ALLOWED_HOSTS=["*"], LANGUAGES=[("en", "English"), ("fr", "French")],
                           LANGUAGE_CODE="en"):
        yield


@pytest.fixture
def books(db):
    return seed()


def request(url="/books/", **extra):
    return Request(APIRequestFactory().get(url, **extra))


def link_serializer(view_name="book-detail", lookup_field="pk", lookup_url_kwarg=None, **options):
    if lookup_url_kwarg is not None:
        options["lookup_url_kwarg"] = lookup_url_kwarg
    attrs = {"url": serializers.HyperlinkedIdentityField(view_name=view_name, lookup_field=lookup_field, **options)}
    attrs["Meta"] = type("Meta", (), {"model": Book, "fields": ["url", "title"]})
    return type("LinkSerializer", (serializers.ModelSerializer,), attrs)


class BookLinksSerializer(serializers.HyperlinkedModelSerializer):
    class Meta:
        model = Book
        fields = ["url", "title", "author", "editor", "tags"]


def many(cls, context, queryset=None):
    """A call serializing a fresh query set (a query set keeps its rows once evaluated)."""
    return lambda: cls((queryset or (lambda: Book.objects.order_by("id")))(), many=True, context=context).data


def links(data):
    return [row["url"] for row in data]


CASES = {
    "int": (dict(), {}),
    "request host and https": (dict(), {"secure": True, "HTTP_HOST": "api.example.com:8443"}),
    "str converter, quoted": (dict(view_name="book-title", lookup_field="title"), {}),
    "path converter": (dict(view_name="book-path", lookup_field="title"), {}),
    "uuid converter": (dict(view_name="book-uid", lookup_field="uid"), {}),
    "default argument": (dict(view_name="book-flagged"), {}),
    "patterns sharing a name": (dict(view_name="book-either"), {}),
    "each value its own pattern": (dict(view_name="book-parity"), {}),
    "namespace": (dict(view_name="ns:book-detail"), {}),
    "application namespace": (dict(view_name="shelves:book-detail"), {}),
    "instance namespace": (dict(view_name="second:book-detail"), {}),
    "nested namespaces": (dict(view_name="outer:deep:book-detail"), {}),
    "translated pattern": (dict(view_name="book-localised"), {}),
    "format override parameter": (dict(), {"path": "/books/?format=json"}),
    "lookup_url_kwarg": (dict(view_name="book-title", lookup_field="title", lookup_url_kwarg="title"), {}),
}


@pytest.mark.parametrize("case", CASES)
def test_identity_links_equal_drf(books, case):
    options, extra = CASES[case]
    url = extra.pop("path", "/books/")
    Book.objects.filter(pk=books[1].pk).update(title="a b %41 \u00e9;=@")
    Book.objects.filter(pk=books[2].pk).update(title="x?y#z")
    cls = link_serializer(**options)
    context = {"request": request(url, **extra)}
    data = differential(many(cls, context))
    assert data[0][0] == "ok", data
    with accelerated(eager=True):
        out = cls(Book.objects.order_by("id"), many=True, context=context).data
    assert all(type(u) is Hyperlink for u in links(out))
    assert [u.obj.pk for u in links(out)] == list(Book.objects.order_by("id").values_list("pk", flat=True))


def test_unknown_namespace_equal_drf(books):
    for name in ("nowhere:book-detail", "outer:nowhere:book-detail", "first:book-detail"):
        result = differential(many(link_serializer(view_name=name), {"request": request()}))
        assert result[0][:2] == ("raise", "ImproperlyConfigured")


@pytest.mark.parametrize("name", ["book-detail", "ns:book-detail", "shelves:book-detail", "outer:deep:book-detail",
                                  "book-either", "book-localised"])
def test_reverse_takes_the_fast_path(name):
    """The cases above would pass by always falling back; these names must not fall back."""
    from django.urls import reverse

    from brisal_core import _links

    expected = reverse(name, kwargs={"pk": 7})  # builds the resolver's tables, as the first request does
    assert _links._django_reverse(name, {"pk": 7}) == expected


def test_explain_names_the_links(books):
    text = brisal_core.explain(BookLinksSerializer(books[0], context={"request": request()}))
    lines = {line.split()[0]: line for line in text.splitlines()[1:] if line.startswith("  ") and line.split()}
    assert "repr=link" in lines["url"] and "repr=list[link]" in lines["tags"], text


def test_links_are_built_natively(books):
    described = brisal_core.compile_serializer(BookLinksSerializer(books[0], context={"request": request()}))
    read = described.describe()["read"]
    assert read["url"] == ("star", "method")
    assert read["tags"][1] == "list[method]"


@pytest.mark.parametrize("fmt", ["json", "xml"])
def test_default_argument_against_context_format(books, fmt):
    result = differential(many(link_serializer(view_name="book-json"), {"request": request(), "format": fmt}))
    assert result[0][0] == ("ok" if fmt == "json" else "raise")


@pytest.mark.parametrize("context", ["format", "field format", "request None", "no request", "versioning",
                                     "plain HttpRequest"])
def test_link_contexts_equal_drf(books, context):
    cls = link_serializer(**({"format": "html"} if context == "field format" else {}))
    if context in ("format", "field format"):
        ctx = {"request": request(), "format": "json"}
    elif context == "request None":
        ctx = {"request": None}
    elif context == "no request":
        ctx = {}
    elif context == "plain HttpRequest":
        ctx = {"request": APIRequestFactory().get("/books/", HTTP_HOST="plain.example")}
    else:
        req = request("/v1/books/")
        req.version, req.versioning_scheme = "v1", URLPathVersioning()
        ctx = {"request": req}
    differential(many(cls, ctx))


def test_hyperlinked_model_serializer_equal_drf(books):
    context = {"request": request()}
    for queryset in (lambda: Book.objects.order_by("id"),
                     lambda: Book.objects.select_related("author", "editor").prefetch_related("tags").order_by("id")):
        data = differential(many(BookLinksSerializer, context, queryset))
        assert data[0][0] == "ok"
    differential(lambda: BookLinksSerializer(Book.objects.order_by("id").first(), context=context).data)


class ByNameSerializer(serializers.ModelSerializer):
    """Related links by another lookup field: the related object is read natively, not as a PKOnlyObject."""

    author = serializers.HyperlinkedRelatedField(view_name="author-by-name", lookup_field="name", read_only=True)
    editor = serializers.HyperlinkedRelatedField(view_name="author-by-name", lookup_field="name", read_only=True)
    tags = serializers.HyperlinkedRelatedField(view_name="tag-by-name", lookup_field="name", many=True, read_only=True)

    class Meta:
        model = Book
        fields = ["author", "editor", "tags"]


def test_links_by_other_lookup_fields_equal_drf(books):
    context = {"request": request()}
    differential(many(ByNameSerializer, context, lambda: Book.objects.prefetch_related("tags").order_by("id")))
    read = brisal_core.compile_serializer(ByNameSerializer(books[0], context=context)).describe()["read"]
    assert read["author"] == ("attrs", "method") and read["tags"] == ("many", "list[method]")


def test_unsaved_and_unresolvable_objects_equal_drf(books):
    context = {"request": request()}
    unsaved = [Book(title="new"), books[0]]
    differential(lambda: link_serializer()(unsaved, many=True, context=context).data)
    result = differential(many(link_serializer(view_name="no-such-view"), context))
    assert result[0][:2] == ("raise", "ImproperlyConfigured")
    # A value no pattern takes: Django's NoReverseMatch, turned into DRF's error.
    Book.objects.filter(pk=books[0].pk).update(title="")
    result = differential(many(link_serializer(view_name="book-title", lookup_field="title"), context))
    assert result[0][:2] == ("raise", "ImproperlyConfigured")


def test_script_prefix_and_thread_urlconf_equal_drf(books):
    context = {"request": request()}
    cls = link_serializer()
    try:
        set_script_prefix("/mounted/app/")
        differential(many(cls, context))
        set_urlconf(other_urls)
        result = differential(many(cls, context))
        assert "/elsewhere/" in str(result[0][1])
    finally:
        set_urlconf(None)
        clear_script_prefix()


# Prefixes that reverse() quotes, and a pattern with an optional group (two possibilities, one per
# set of keyword names), under a URLconf of their own.
prefixed_urls = types.ModuleType("prefixed_urls")
prefixed_urls.urlpatterns = [
    re_path(r"^opt/(?:(?P<pk>[0-9]+)/)?$", view, name="book-optional"),
    path("books/<int:pk>/", view, name="book-detail"),
]


@pytest.mark.parametrize("prefix", ["/\u00e9/", "/100%/", "/a b/"])
@pytest.mark.parametrize("name", ["book-optional", "book-detail"])
def test_quoted_prefixes_and_optional_groups_equal_drf(books, prefix, name):
    context = {"request": request(HTTP_HOST="xn--bcher-kva.example:8080")}
    with override_settings(ROOT_URLCONF=prefixed_urls):
        try:
            set_script_prefix(prefix)
            result = differential(many(link_serializer(view_name=name), context))
        finally:
            clear_script_prefix()
    assert result[0][0] == "ok"


def test_language_picks_the_translated_table(books):
    cls = link_serializer(view_name="book-localised")
    context = {"request": request()}
    seen = {}
    for language in ("en", "fr"):
        with translation.override(language):
            seen[language] = differential(many(cls, context))
    assert "/en/" in str(seen["en"]) and "/fr/" in str(seen["fr"])


def test_language_changed_by_a_method_field_mid_list(books):
    """A method field that activates another language between rows: each row's link follows it, as
    DRF's reverse reads the language per call."""

    class Switching(link_serializer(view_name="book-localised")):
        flip = serializers.SerializerMethodField()

        class Meta:
            model = Book
            fields = ["flip", "url"]

        def get_flip(self, book):
            translation.activate("fr" if book.pk % 2 else "en")
            return book.pk

    context = {"request": request()}
    try:
        differential(many(Switching, context))
    finally:
        translation.deactivate()


def test_user_converter_sees_the_same_calls(books):
    cls = link_serializer(view_name="book-counted")
    context = {"request": request()}
    calls = []
    for run in (original, lambda: accelerated(eager=True)):
        del CONVERTED[:]
        with run():
            data = cls(Book.objects.order_by("id"), many=True, context=context).data
        calls.append((list(CONVERTED), [str(u) for u in links(data)]))
    assert calls[0] == calls[1] and calls[0][0]


def test_huge_lookup_value_equal_drf(books):
    if not hasattr(sys, "set_int_max_str_digits"):
        pytest.skip("no int digit limit on this Python")

    class Huge:
        pk = 10 ** 5000

    context = {"request": request()}
    differential(lambda: link_serializer()([Huge()], many=True, context=context).data)


def test_links_keep_no_serializer_or_request_alive(books):
    import gc
    import weakref

    with accelerated(eager=True):
        req = request()
        ser = BookLinksSerializer(Book.objects.order_by("id"), many=True, context={"request": req})
        ser.data
        refs = [weakref.ref(ser), weakref.ref(req), weakref.ref(req._request)]
        del ser, req
        gc.collect()
        assert [ref() for ref in refs] == [None, None, None]


def test_shared_plans_take_each_instance_context(books):
    """A class's instances share its plans, links included: each link is built from the request of the
    instance served (its host, its format), never the template's, and no fields are built."""
    from brisal_core import _templates

    hosts = ["a.example", "b.example:8000", "a.example"]
    for cls in (BookLinksSerializer, link_serializer(), ByNameSerializer):
        def calls(cls=cls):
            out = []
            for index, host in enumerate(hosts):
                book = Book.objects.order_by("id")[index]
                context = {"request": request(HTTP_HOST=host), "format": "json" if index == 1 else None}
                out.append(cls(book, context=context).data)
                out.append(cls(Book.objects.order_by("id")[:3], many=True, context=context).data)
            return out

        result = differential(calls, eager=False)
        assert result[0][0] == "ok"
        with accelerated(eager=False):
            calls()
            template = _templates.template_for(cls(context={"request": request()}))
            assert template is not None and template.read is not None and template.late
            served = cls(Book.objects.first(), context={"request": request(HTTP_HOST="c.example")})
            served.data
            assert "fields" not in served.__dict__
    assert "c.example" in str(served.data)


def test_shared_plans_fall_back_on_the_instance_own_field(books):
    """No request in one instance's context: DRF's assertion from that instance's own field."""
    cls = link_serializer()

    def calls():
        out = []
        for index, book in enumerate(Book.objects.order_by("id")[:6]):
            try:
                out.append(cls(book, context={"request": request()} if index % 3 else {}).data)
            except AssertionError as exc:
                out.append(str(exc))
        return out

    result = differential(calls, eager=False)
    assert "requires the request" in str(result[0][1]) and "http://testserver/books/" in str(result[0][1])


# --- the native path: links after the first of a list built in C, while what they depend on holds ------

@pytest.fixture
def writer_calls(monkeypatch):
    """How often each Python step of the link writer runs: "link" (a whole link, and a new recipe) and
    "tail" (the rest of one after the native reads)."""
    from brisal_core import _links

    calls = {"link": 0, "tail": 0}
    link, tail = _links.LinkWriter._link, _links.LinkWriter.tail

    def counted_link(self, *args):
        calls["link"] += 1
        return link(self, *args)

    def counted_tail(self, *args):
        calls["tail"] += 1
        return tail(self, *args)

    monkeypatch.setattr(_links.LinkWriter, "_link", counted_link)
    monkeypatch.setattr(_links.LinkWriter, "tail", counted_tail)
    return calls


@pytest.mark.parametrize("options", [dict(), dict(view_name="book-uid", lookup_field="uid"),
                                     dict(view_name="book-either"), dict(view_name="book-parity"),
                                     dict(view_name="book-localised"),
                                     dict(view_name="book-title", lookup_field="isbn", lookup_url_kwarg="title"),
                                     dict(view_name="ns:book-detail"), dict(view_name="shelves:book-detail"),
                                     dict(view_name="second:book-detail"), dict(view_name="outer:deep:book-detail")])
@pytest.mark.parametrize("extra", [{}, {"secure": True, "HTTP_HOST": "api.example.com:8443"}])
def test_links_after_the_first_are_built_natively(books, writer_calls, options, extra):
    cls = link_serializer(**options)
    context = {"request": request(**extra)}
    differential(many(cls, context))
    writer_calls.update(link=0, tail=0)
    with accelerated(eager=True):
        out = many(cls, context)()
    assert writer_calls == {"link": 1, "tail": 0}, writer_calls
    assert all(type(u) is Hyperlink for u in links(out)) and len(out) == len(books)


def test_links_need_the_writer_where_the_recipe_cannot_prove_them(books, writer_calls):
    """A default argument, a format in the context: the writer builds every link; a value that needs
    quoting: the native reads, then the writer's tail."""
    for options, context in ((dict(view_name="book-flagged"), {}), (dict(), {"format": "json"})):
        writer_calls.update(link=0, tail=0)
        with accelerated(eager=True):
            many(link_serializer(**options), {"request": request(), **context})()
        assert writer_calls == {"link": len(books), "tail": 0}, (options, writer_calls)
    for index, book in enumerate(books):
        Book.objects.filter(pk=book.pk).update(title="a b" if index == 3 else f"t{index}")
    writer_calls.update(link=0, tail=0)
    with accelerated(eager=True):
        many(link_serializer(view_name="book-title", lookup_field="title"), {"request": request()})()
    assert writer_calls == {"link": 1, "tail": 1}, writer_calls


class _Row:
    """A plain object whose pk is a property: reading it runs the user's code between DRF's reads."""

    def __init__(self, pk, on_read=None):
        self._pk, self.on_read = pk, on_read

    @property
    def pk(self):
        hook, self.on_read = self.on_read, None
        if hook:
            hook()
        return self._pk


def _set_format_param(ser):
    from django.http import QueryDict

    ser.context["request"]._request.GET = QueryDict("format=json")


def _replace_hyperlink(ser):
    from rest_framework import relations

    relations.Hyperlink = type("OtherHyperlink", (Hyperlink,), {})


def _restore_hyperlink():
    from rest_framework import relations

    relations.Hyperlink = Hyperlink


def _override_setting():
    settings = override_settings(REST_FRAMEWORK={"URL_FORMAT_OVERRIDE": "fmt"})
    settings.enable()
    _OVERRIDES.append(settings)


def _undo_override():
    while _OVERRIDES:
        _OVERRIDES.pop().disable()


_OVERRIDES: list = []


def _edit_urlconf(ser):
    from django.urls import clear_url_caches

    urlpatterns.append(path("edited/<int:pk>/", view, name="book-detail"))
    clear_url_caches()


def _restore_urlconf():
    from django.urls import clear_url_caches

    del urlpatterns[-1]
    clear_url_caches()


def _new_view_name(ser):
    field = ser.fields["url"]
    field.view_name, field.lookup_field = "book-title", "title"


def _versioning(ser):
    req = ser.context["request"]
    req.version, req.versioning_scheme = "v1", URLPathVersioning()


# What a method field (or the user's pk) may change between two rows of one list, and how it is undone.
CHANGES = {
    "script prefix": (lambda ser: set_script_prefix("/moved/"), clear_script_prefix),
    "thread URLconf": (lambda ser: set_urlconf(other_urls), lambda: set_urlconf(None)),
    "URL caches cleared": (lambda ser: __import__("django.urls").urls.clear_url_caches(), lambda: None),
    "URLconf edited, caches cleared": (_edit_urlconf, _restore_urlconf),
    "language": (lambda ser: translation.activate("fr"), translation.deactivate),
    "format in the context": (lambda ser: ser.context.__setitem__("format", "json"), lambda: None),
    "format override parameter": (_set_format_param, lambda: None),
    "DRF settings changed": (lambda ser: _override_setting(), _undo_override),
    "versioning scheme": (_versioning, lambda: None),
    "field's view name": (_new_view_name, lambda: None),
    "host of the request": (lambda ser: ser.context["request"]._request.__dict__.pop("_current_scheme_host", None)
                            or ser.context["request"]._request.META.__setitem__("HTTP_HOST", "moved.example"),
                            lambda: None),
    "Hyperlink class": (_replace_hyperlink, _restore_hyperlink),
}


@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("by", ["method field", "pk property"])
def test_a_change_between_links_is_followed(books, change, by):
    apply, undo = CHANGES[change]
    third = Book.objects.order_by("id")[2].pk

    names = {"language": "book-localised", "URL caches cleared": "outer:deep:book-detail"}

    class Changing(link_serializer(view_name=names.get(change, "book-detail"))):
        flip = serializers.SerializerMethodField()

        class Meta:
            model = Book
            fields = ["flip", "url"]

        def get_flip(self, book):
            if by == "method field" and book.pk == third:
                apply(self)
            return book.pk

    def call():
        context = {"request": request()}
        serializer = Changing(Book.objects.order_by("id"), many=True, context=context)
        if by == "pk property":
            rows = [_Row(book.pk) for book in Book.objects.order_by("id")]
            rows[2].on_read = lambda: apply(serializer.child)
            serializer = Changing(rows, many=True, context=context)
            serializer.child.fields.pop("flip")
        try:
            return serializer.data
        finally:
            undo()

    result = differential(call)
    if change not in ("versioning scheme", "field's view name", "URL caches cleared", "DRF settings changed"):
        first, later = result[0][1][1][0], result[0][1][1][-1]
        assert first != later or change == "format in the context", result


def test_links_follow_each_thread_own_locals(books):
    """A plan's recipe made in one thread is checked against another thread's URLconf and prefix: each
    thread's links are its own, as DRF's are."""
    import threading

    cls = link_serializer()
    context = {"request": request()}
    rows = list(Book.objects.order_by("id"))  # the threads use no database connection
    results = {}

    def serve(name, prefix):
        try:
            set_script_prefix(prefix)
            with original():
                expected = cls(rows, many=True, context=context).data
            with accelerated(eager=False):
                results[name] = (expected, cls(rows, many=True, context=context).data,
                                 cls(rows, many=True, context=context).data)
        finally:
            clear_script_prefix()

    with accelerated(eager=False):
        cls(rows, many=True, context=context).data  # a recipe made in this thread, with no prefix set
    for name, prefix in (("a", "/a/"), ("b", "/b/")):
        worker = threading.Thread(target=serve, args=(name, prefix))
        worker.start()
        worker.join()
    assert sorted(results) == ["a", "b"]
    for name, (expected, first, second) in results.items():
        assert links(first) == links(second) == links(expected), name
        assert all(f"/{name}/books/" in str(url) for url in links(first)), name
