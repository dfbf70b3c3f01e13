from django.urls import include, path

urlpatterns = [
    path("report/", include("tests.apps.reportapp.urls")),
]
