"""Ordinary DRF serializers: nothing here knows about brisal_core."""

from rest_framework import serializers

from bookstore.models import Author, Book, Review, Tag


class AuthorSerializer(serializers.ModelSerializer):
    class Meta:
        model = Author
        fields = ["id", "name", "email", "born", "country"]


class ReviewSerializer(serializers.ModelSerializer):
    class Meta:
        model = Review
        fields = ["id", "stars", "title", "body", "posted"]


class BookSerializer(serializers.ModelSerializer):
    author = AuthorSerializer(read_only=True)
    author_id = serializers.PrimaryKeyRelatedField(source="author", queryset=Author.objects.all(), write_only=True)
    tags = serializers.SlugRelatedField(slug_field="name", many=True, read_only=True)
    tag_ids = serializers.PrimaryKeyRelatedField(source="tags", many=True, queryset=Tag.objects.all(),
                                                 write_only=True, required=False)
    reviews = ReviewSerializer(many=True, read_only=True)
    review_count = serializers.SerializerMethodField()

    def get_review_count(self, book):
        return len(book.reviews.all())

    class Meta:
        model = Book
        fields = ["id", "uid", "title", "isbn", "price", "rating", "pages", "in_stock", "published", "added", "format",
                  "author", "author_id", "tags", "tag_ids", "reviews", "review_count"]


class BookRowSerializer(serializers.ModelSerializer):
    author_name = serializers.CharField(source="author.name", read_only=True)

    class Meta:
        model = Book
        fields = ["id", "uid", "title", "isbn", "price", "rating", "pages", "in_stock", "published", "added", "format",
                  "author", "author_name", "tags"]


class BookColumnRowSerializer(BookRowSerializer):
    """The same rows through brisal_core's column path: read straight from the query's rows, without
    model instances (an explicit opt-in; DRF alone ignores the option)."""

    class Meta(BookRowSerializer.Meta):
        brisal_core_columns = True


class AuthorWithBooksSerializer(serializers.ModelSerializer):
    books = BookRowSerializer(many=True, read_only=True)

    class Meta:
        model = Author
        fields = ["id", "name", "email", "born", "country", "books"]


class ReviewImportSerializer(serializers.Serializer):
    """One row of a review import (validated in bulk, many=True)."""

    isbn = serializers.CharField(min_length=13, max_length=13)
    stars = serializers.IntegerField(min_value=1, max_value=5)
    title = serializers.CharField(max_length=100)
    body = serializers.CharField(allow_blank=True)
    posted = serializers.DateTimeField()
    reviewer = serializers.EmailField()
    verified = serializers.BooleanField(default=False)
