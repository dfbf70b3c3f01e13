from rest_framework import generics

from shop.models import Product
from shop.serializers import ProductSerializer, ReviewSerializer


class ProductList(generics.ListCreateAPIView):
    queryset = Product.objects.prefetch_related("reviews").order_by("id")
    serializer_class = ProductSerializer


class ProductDetail(generics.RetrieveAPIView):
    queryset = Product.objects.prefetch_related("reviews")
    serializer_class = ProductSerializer


class ReviewCreate(generics.CreateAPIView):
    serializer_class = ReviewSerializer

    def perform_create(self, serializer):
        serializer.save(product_id=self.kwargs["pk"])
