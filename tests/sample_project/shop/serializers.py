from rest_framework import serializers

from shop.models import Product, Review


class ReviewSerializer(serializers.ModelSerializer):
    stars = serializers.IntegerField(min_value=1, max_value=5)

    class Meta:
        model = Review
        fields = ["id", "stars", "text"]


class ProductSerializer(serializers.ModelSerializer):
    reviews = ReviewSerializer(many=True, read_only=True)
    label = serializers.SerializerMethodField()

    class Meta:
        model = Product
        fields = ["id", "name", "price", "added", "in_stock", "reviews", "label"]

    def get_label(self, product):
        return f"{product.name} ({product.price})"
