"""Another URLconf for tests/drf/test_host_reversal.py, set per thread or by override_settings: the same
names at other paths."""

from django.urls import include, path

from tests.urls_reversal import detail, view

urlpatterns = [
    path("elsewhere/int/<int:pk>/", view, name="int"),
    path("elsewhere/api/", include((detail, "api"), namespace="api")),
]
