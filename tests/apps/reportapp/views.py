"""Views of every kind the report reads serializers from: a router's viewsets, generic views (with their
own get_serializer_class, with or without the request), a plain APIView and a function view."""

from rest_framework import generics, serializers, viewsets
from rest_framework.decorators import api_view
from rest_framework.response import Response
from rest_framework.views import APIView

from tests.apps.hostapp.models import Author, Book
from tests.apps.reportapp.serializers import AuthorRowSerializer, HyperlinkedBookSerializer, RelationsSerializer


class BookViewSet(viewsets.ModelViewSet):
    queryset = Book.objects.all()
    serializer_class = HyperlinkedBookSerializer


class AuthorViewSet(viewsets.ReadOnlyModelViewSet):
    queryset = Author.objects.all()
    serializer_class = AuthorRowSerializer

    def get_serializer_class(self):
        return RelationsSerializer if self.action == "retrieve" else AuthorRowSerializer


class InlineSerializer(serializers.Serializer):
    """Defined next to its view, used by no other module."""

    total = serializers.IntegerField()


class Totals(generics.GenericAPIView):
    serializer_class = InlineSerializer


class Switching(generics.ListCreateAPIView):
    queryset = Author.objects.all()

    def get_serializer_class(self):
        return AuthorRowSerializer if self.request.method == "GET" else InlineSerializer


class PerUser(generics.ListAPIView):
    queryset = Author.objects.all()

    def get_serializer_class(self):
        return self.request.user.serializer_class


class NoSerializer(generics.GenericAPIView):
    pass


class Plain(APIView):
    def get(self, request):
        return Response({})


@api_view(["GET"])
def ping(request):
    return Response({})
