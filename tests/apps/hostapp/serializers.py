"""Serializers of the bookstore used by the host package's differential tests."""

import zoneinfo

from django.core.validators import RegexValidator
from rest_framework import serializers
from rest_framework.validators import UniqueTogetherValidator

from tests.apps.hostapp.models import Author, Book, Profile, Review, Tag


class UpperCharField(serializers.CharField):
    def to_representation(self, value):
        return str(value).upper()


class PlainSubclassIntegerField(serializers.IntegerField):
    pass


class StrictCharField(serializers.CharField):
    def to_internal_value(self, data):
        if not isinstance(data, str):
            self.fail("invalid")
        return super().to_internal_value(data)


class ProfileSerializer(serializers.ModelSerializer):
    class Meta:
        model = Profile
        fields = ["id", "bio"]


class AuthorSerializer(serializers.ModelSerializer):
    display_name = serializers.ReadOnlyField()
    initials = serializers.CharField(read_only=True)
    profile = ProfileSerializer(read_only=True)
    shout = UpperCharField(source="name", read_only=True)

    class Meta:
        model = Author
        fields = ["id", "name", "email", "born", "display_name", "initials", "profile", "shout"]


class TagSerializer(serializers.ModelSerializer):
    class Meta:
        model = Tag
        fields = ["id", "name"]


class ReviewSerializer(serializers.ModelSerializer):
    class Meta:
        model = Review
        fields = ["id", "stars", "text", "posted"]


class BookSerializer(serializers.ModelSerializer):
    author_detail = AuthorSerializer(source="author", read_only=True)
    editor_detail = AuthorSerializer(source="editor", read_only=True)
    reviews = ReviewSerializer(many=True, read_only=True)
    tag_list = TagSerializer(source="tags", many=True, read_only=True)
    author_name = serializers.CharField(source="author.name", read_only=True)
    editor_name = serializers.CharField(source="editor.name", read_only=True)
    author_bio = serializers.CharField(source="author.profile.bio", read_only=True)
    words = serializers.SerializerMethodField()
    label = serializers.ReadOnlyField()
    word_count = serializers.IntegerField(read_only=True)
    pages_again = PlainSubclassIntegerField(source="pages", read_only=True)
    price_raw = serializers.DecimalField(source="price", max_digits=8, decimal_places=2, coerce_to_string=False,
                                         read_only=True)
    price_3 = serializers.DecimalField(source="price", max_digits=9, decimal_places=3, read_only=True)
    created_paris = serializers.DateTimeField(source="created", read_only=True,
                                              default_timezone=zoneinfo.ZoneInfo("Europe/Paris"))
    created_fmt = serializers.DateTimeField(source="created", read_only=True, format="%Y/%m/%d %H:%M")
    uid_hex = serializers.UUIDField(source="uid", format="hex", read_only=True)
    whole = serializers.ModelField(model_field=Book._meta.get_field("pages"), read_only=True)
    tag_names = serializers.SlugRelatedField(source="tags", slug_field="name", many=True, read_only=True)
    extra_list = serializers.ListField(source="extra.nested", read_only=True)
    uid_model = serializers.ModelField(model_field=Book._meta.get_field("uid"), read_only=True)

    def get_words(self, obj):
        return {"count": obj.word_count(), "title": obj.title}

    class Meta:
        model = Book
        fields = "__all__"


class PlainBookSerializer(serializers.Serializer):
    """A plain Serializer over model instances or dicts."""

    title = serializers.CharField()
    pages = serializers.IntegerField()
    rating = serializers.FloatField(allow_null=True)
    price = serializers.DecimalField(max_digits=8, decimal_places=2)
    in_print = serializers.BooleanField()
    published = serializers.DateField(allow_null=True)
    created = serializers.DateTimeField()
    opens = serializers.TimeField(allow_null=True)
    uid = serializers.UUIDField()
    genre = serializers.ChoiceField(choices=Book.GENRES)
    author_name = serializers.CharField(source="author.name")
    missing = serializers.CharField(required=False)
    missing_default = serializers.CharField(default="fallback")
    missing_null = serializers.CharField(allow_null=True)


class NestedInputSerializer(serializers.Serializer):
    name = serializers.CharField(max_length=20)
    rank = serializers.IntegerField(min_value=0, required=False)


class ValidatingNestedSerializer(serializers.Serializer):
    name = serializers.CharField()

    def validate(self, attrs):
        if attrs["name"] == "bad":
            raise serializers.ValidationError("nested says no")
        return attrs


class InputSerializer(serializers.Serializer):
    """Input of every natively checked field type, with the options the plans enforce."""

    text = serializers.CharField(max_length=10, min_length=2)
    blank = serializers.CharField(allow_blank=True, required=False)
    raw = serializers.CharField(trim_whitespace=False, required=False)
    email = serializers.EmailField(required=False)
    count = serializers.IntegerField(min_value=-5, max_value=500, required=False)
    ratio = serializers.FloatField(min_value=0.0, max_value=1.0, required=False)
    flag = serializers.BooleanField(required=False)
    maybe = serializers.BooleanField(allow_null=True, required=False)
    price = serializers.DecimalField(max_digits=6, decimal_places=2, required=False)
    day = serializers.DateField(required=False)
    moment = serializers.DateTimeField(required=False)
    ident = serializers.UUIDField(required=False)
    choice = serializers.ChoiceField(choices=[(1, "one"), ("2", "two"), ("x", "ex")], required=False)
    numbers = serializers.ListField(child=serializers.IntegerField(max_value=99), max_length=4, required=False)
    names = serializers.ListField(child=serializers.CharField(allow_null=True), allow_empty=False, required=False)
    nested = NestedInputSerializer(required=False)
    nested_many = NestedInputSerializer(many=True, required=False, max_length=3)
    nonempty = NestedInputSerializer(many=True, required=False, allow_empty=False)
    checked = ValidatingNestedSerializer(required=False, allow_null=True)
    dotted = serializers.IntegerField(source="deep.inner", required=False)
    dotted_too = serializers.CharField(source="deep.other", required=False)
    defaulted = serializers.IntegerField(default=7)
    nullable = serializers.IntegerField(allow_null=True, required=False)
    secret = serializers.CharField(write_only=True, required=False)
    shown = serializers.CharField(read_only=True)
    hidden = serializers.HiddenField(default="hidden-value")
    code = serializers.CharField(validators=[RegexValidator(r"^[A-Z]+$")], required=False)
    strict = StrictCharField(required=False)
    slug = serializers.SlugField(required=False)

    def validate_count(self, value):
        if value == 13:
            raise serializers.ValidationError("unlucky", code="unlucky")
        return value * 2

    def validate(self, attrs):
        if attrs.get("text") == "invalid":
            raise serializers.ValidationError({"text": "whole serializer rejects this"})
        return attrs


class BookWriteSerializer(serializers.ModelSerializer):
    def validate_title(self, value):
        return value.title()

    def validate(self, attrs):
        if attrs.get("pages") == 1:
            raise serializers.ValidationError("a book needs more than one page")
        return attrs

    class Meta:
        model = Book
        fields = ["title", "isbn", "price", "rating", "pages", "copies", "in_print", "published", "created", "opens",
                  "genre", "status", "author", "editor", "tags", "uid"]
        validators = [UniqueTogetherValidator(queryset=Book.objects.all(), fields=["title", "author"])]
