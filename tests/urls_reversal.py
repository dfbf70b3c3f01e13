"""The URLconf of tests/drf/test_host_reversal.py: every kind of pattern Django's reverse() reads."""

from django.conf.urls.i18n import i18n_patterns
from django.urls import include, path, re_path, register_converter
from django.utils.functional import lazy
from django.utils.translation import get_language


def view(request, **kwargs):
    return None


def callable_view(request, **kwargs):
    return None


def unnamed_view(request, *args):
    return None


CONVERTED = []


class RecordingConverter:
    """A project's converter: the values its to_url is given, in order, are recorded; 13 is refused."""

    regex = "[0-9]+"

    def to_python(self, value):
        return int(value)

    def to_url(self, value):
        CONVERTED.append(value)
        if value == 13:
            raise ValueError("thirteen")
        return str(value)


register_converter(RecordingConverter, "recorded")


def _translated(words):
    return lazy(lambda: words.get(get_language(), words["en"]), str)()


detail = [
    path("books/<int:pk>/", view, name="detail"),
    path("books/", view, name="list"),
    path("books/by/<slug:slug>/", view, name="by-slug"),
]

urlpatterns = [
    path("", view, name="root"),
    path("int/<int:pk>/", view, name="int"),
    path("str/<str:name>/", view, name="str"),
    path("slug/<slug:slug>/", view, name="slug"),
    path("uuid/<uuid:uid>/", view, name="uuid"),
    path("path/<path:rest>", view, name="path"),
    path("<path:anything>", view, name="anything"),
    path("two/<int:a>/<str:b>/", view, name="two"),
    path("recorded/<recorded:n>/", view, name="recorded"),
    path("recorded/other/<recorded:n>/", view, name="recorded"),
    re_path(r"^re/(?P<year>[0-9]{4})/(?P<slug>[-\w]+)/$", view, name="re-named"),
    re_path(r"^unnamed/([0-9]+)/([a-z]+)/$", unnamed_view, name="re-unnamed"),
    re_path(r"^optional/(?:(?P<page>[0-9]+)/)?$", view, name="re-optional"),
    # Two patterns under one name: Django tries the later one first, then the earlier.
    re_path(r"^short/(?P<pk>[0-9]{1,2})/$", view, name="either"),
    re_path(r"^long/(?P<pk>[0-9]{3,})/$", view, name="either"),
    # Tried first (the later pattern): taken only where the values equal its default arguments.
    path("defaults/<int:page>/", view, name="defaulted"),
    path("defaults/", view, {"page": 1}, name="defaulted"),
    path("fn/<int:pk>/", callable_view),
    path("api/", include((detail, "api"), namespace="api")),
    # One application mounted twice: its name reverses to the default (first) instance, or to current_app's.
    path("first/<int:shelf>/", include((detail, "shelves"), namespace="first")),
    path("second/", include((detail, "shelves"), namespace="second")),
    # An application mounted twice inside another: current_app picks the instance at each level.
    path("outer/<slug:org>/", include(([path("inner/", include((detail, "deepapp"), namespace="deep")),
                                        path("inner2/", include((detail, "deepapp"), namespace="deep2"))], "outer"),
                                      namespace="outer")),
]
urlpatterns += i18n_patterns(
    path(_translated({"en": "translated/<int:pk>/", "fr": "traduit/<int:pk>/"}), view, name="translated"),
    path("localised/<slug:slug>/", view, name="localised"),
)
