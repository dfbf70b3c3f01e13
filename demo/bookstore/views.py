"""Plain DRF views of the demo bookstore."""

from django.db import transaction
from rest_framework import status
from rest_framework.response import Response
from rest_framework.views import APIView

from bookstore.models import Author, Book
from bookstore.serializers import (
    AuthorWithBooksSerializer,
    BookColumnRowSerializer,
    BookRowSerializer,
    BookSerializer,
    ReviewImportSerializer,
)


def _limit(request, default):
    return int(request.query_params.get("limit", default))


class BookList(APIView):
    def get(self, request):
        books = (Book.objects.select_related("author").prefetch_related("tags", "reviews")
                 .order_by("id")[: _limit(request, 100)])
        return Response(BookSerializer(books, many=True).data)

    def post(self, request):
        serializer = BookSerializer(data=request.data)
        if not serializer.is_valid():
            return Response(serializer.errors, status=status.HTTP_400_BAD_REQUEST)
        # The demo replays the same request many times: the new row is rolled back once serialized.
        with transaction.atomic():
            serializer.save()
            data = serializer.data
            transaction.set_rollback(True)
        return Response(data, status=status.HTTP_201_CREATED)


class BookRows(APIView):
    def get(self, request):
        books = Book.objects.select_related("author").prefetch_related("tags").order_by("id")[: _limit(request, 1000)]
        return Response(BookRowSerializer(books, many=True).data)


class BookColumnRows(APIView):
    def get(self, request):
        books = Book.objects.select_related("author").prefetch_related("tags").order_by("id")[: _limit(request, 1000)]
        return Response(BookColumnRowSerializer(books, many=True).data)


class BookDetail(APIView):
    def get(self, request, pk):
        book = Book.objects.select_related("author").prefetch_related("tags", "reviews").get(pk=pk)
        return Response(BookSerializer(book).data)


class AuthorList(APIView):
    def get(self, request):
        authors = Author.objects.prefetch_related("books__tags", "books__author").order_by("id")[: _limit(request, 50)]
        return Response(AuthorWithBooksSerializer(authors, many=True).data)


class ReviewImport(APIView):
    def post(self, request):
        serializer = ReviewImportSerializer(data=request.data, many=True)
        if not serializer.is_valid():
            return Response(serializer.errors, status=status.HTTP_400_BAD_REQUEST)
        return Response(serializer.data)
