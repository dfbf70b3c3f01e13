from django.conf.urls.i18n import i18n_patterns
from django.urls import include, path, re_path

from bench.suite.views import BookCreate, BookDetail, BookList

urlpatterns = [
    path("books/", BookList.as_view()),
    path("books/create/", BookCreate.as_view()),
    path("books/<int:pk>/", BookDetail.as_view(), name="book-detail"),
]

# The patterns the reverse() scenario reverses (never requested).
_api = [
    path("books/", BookList.as_view(), name="book-list"),
    path("books/<int:pk>/", BookDetail.as_view(), name="book-detail"),
    path("books/by-slug/<slug:slug>/", BookDetail.as_view(), name="book-by-slug"),
]
urlpatterns += [
    path("api/", include((_api, "api"), namespace="api")),
    re_path(r"^archive/(?P<year>[0-9]{4})/$", BookList.as_view(), name="archive"),
]
urlpatterns += i18n_patterns(path("localised/<int:pk>/", BookDetail.as_view(), name="localised"))
