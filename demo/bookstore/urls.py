from django.urls import path

from bookstore import views

urlpatterns = [
    path("books/", views.BookList.as_view()),
    path("books/rows/", views.BookRows.as_view()),
    path("books/columns/", views.BookColumnRows.as_view()),
    path("books/<int:pk>/", views.BookDetail.as_view()),
    path("authors/", views.AuthorList.as_view()),
    path("reviews/import/", views.ReviewImport.as_view()),
]
