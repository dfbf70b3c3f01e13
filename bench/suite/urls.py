from django.urls import path

from bench.suite.views import BookCreate, BookDetail, BookList

urlpatterns = [
    path("books/", BookList.as_view()),
    path("books/create/", BookCreate.as_view()),
    path("books/<int:pk>/", BookDetail.as_view(), name="book-detail"),
]
