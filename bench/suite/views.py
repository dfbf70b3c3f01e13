"""The two endpoints of the end-to-end scenario: a list of 100 books with their author nested, and create."""

from rest_framework import generics

from bench.suite.benchapp.models import Book
from bench.suite.serializers import BookCreateSerializer, BookSerializer, EverydayBookSerializer

LIST_SIZE = 100


class BookList(generics.ListAPIView):
    serializer_class = BookSerializer

    def get_queryset(self):
        return Book.objects.select_related("author").prefetch_related("tags").order_by("id")[:LIST_SIZE]


class BookCreate(generics.CreateAPIView):
    serializer_class = BookCreateSerializer
    queryset = Book.objects.all()


class BookDetail(generics.RetrieveAPIView):
    serializer_class = EverydayBookSerializer

    def get_queryset(self):
        return Book.objects.select_related("author").prefetch_related("tags")
