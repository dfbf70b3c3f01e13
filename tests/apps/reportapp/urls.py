from django.urls import path
from rest_framework.routers import SimpleRouter

from tests.apps.reportapp import views

router = SimpleRouter()
router.register("books", views.BookViewSet, basename="book")
router.register("authors", views.AuthorViewSet, basename="author")

urlpatterns = [
    path("totals/", views.Totals.as_view()),
    path("switching/", views.Switching.as_view()),
    path("per-user/", views.PerUser.as_view()),
    path("none/", views.NoSerializer.as_view()),
    path("plain/", views.Plain.as_view()),
    path("ping/", views.ping),
    *router.urls,
]
