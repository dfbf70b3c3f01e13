from django.urls import path

from bench.suite.views import BookCreate, BookList

urlpatterns = [
    path("books/", BookList.as_view()),
    path("books/create/", BookCreate.as_view()),
]
