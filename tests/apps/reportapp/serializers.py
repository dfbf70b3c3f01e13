"""Serializers of every DRF field type and of the shapes a project's report must describe: hyperlinked,
method fields, classes that need a request in their context, a base class, classes that cannot be built."""

import pathlib

from rest_framework import serializers

from tests.apps.hostapp.models import Author, Book, Review, Tag


class EveryFieldSerializer(serializers.Serializer):
    """One field of each DRF field class (relations in RelationsSerializer)."""

    boolean = serializers.BooleanField()
    char = serializers.CharField(max_length=20)
    email = serializers.EmailField()
    regex = serializers.RegexField(r"^[a-z]+$")
    slug = serializers.SlugField()
    url = serializers.URLField()
    uuid = serializers.UUIDField()
    file_path = serializers.FilePathField(path=str(pathlib.Path(__file__).parent))
    ip = serializers.IPAddressField()
    integer = serializers.IntegerField(min_value=0)
    floating = serializers.FloatField()
    decimal = serializers.DecimalField(max_digits=6, decimal_places=2)
    datetime = serializers.DateTimeField()
    date = serializers.DateField()
    time = serializers.TimeField()
    duration = serializers.DurationField()
    choice = serializers.ChoiceField(choices=["a", "b"])
    multiple_choice = serializers.MultipleChoiceField(choices=["a", "b"])
    file = serializers.FileField()
    image = serializers.ImageField()
    list = serializers.ListField(child=serializers.IntegerField())
    dict = serializers.DictField(child=serializers.CharField())
    hstore = serializers.HStoreField()
    json = serializers.JSONField()
    read_only = serializers.ReadOnlyField()
    hidden = serializers.HiddenField(default="x")
    model = serializers.ModelField(model_field=Book._meta.get_field("pages"))
    method = serializers.SerializerMethodField()

    def get_method(self, obj):
        return 1


class RelationsSerializer(serializers.ModelSerializer):
    """Each relation field class of DRF."""

    author_text = serializers.StringRelatedField(source="author")
    author_pk = serializers.PrimaryKeyRelatedField(source="author", queryset=Author.objects.all())
    author_slug = serializers.SlugRelatedField(source="author", slug_field="name", read_only=True)
    tag_names = serializers.SlugRelatedField(source="tags", slug_field="name", many=True, read_only=True)
    tag_ids = serializers.PrimaryKeyRelatedField(source="tags", many=True, queryset=Tag.objects.all())
    author_link = serializers.HyperlinkedRelatedField(source="author", view_name="author-detail", read_only=True)
    link = serializers.HyperlinkedIdentityField(view_name="book-detail")

    class Meta:
        model = Book
        fields = ["id", "author_text", "author_pk", "author_slug", "tag_names", "tag_ids", "author_link", "link"]


class AuthorRowSerializer(serializers.ModelSerializer):
    """Scalars only: every field native, plans shared."""

    class Meta:
        model = Author
        fields = ["id", "name", "email", "born"]


class HyperlinkedBookSerializer(serializers.HyperlinkedModelSerializer):
    class Meta:
        model = Book
        fields = ["url", "title", "author", "price"]


class ReviewWithMethodSerializer(serializers.ModelSerializer):
    short = serializers.SerializerMethodField()

    def get_short(self, review):
        return review.text[:10]

    class Meta:
        model = Review
        fields = ["id", "stars", "short"]


class RequestInInitSerializer(serializers.Serializer):
    """Reads the request in its constructor, as serializers that hide fields per user do."""

    name = serializers.CharField()

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.method = self.context["request"].method


class RequestInFieldsSerializer(serializers.ModelSerializer):
    """Chooses its fields from the request."""

    class Meta:
        model = Author
        fields = ["id", "name", "email"]

    def get_fields(self):
        fields = super().get_fields()
        if not self.context["request"].user.is_staff:
            fields.pop("email")
        return fields


class NeedsViewSerializer(serializers.Serializer):
    """Needs the view in its context: cannot be built outside a request."""

    name = serializers.CharField()

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.kind = self.context["view"].kind


class BrokenFieldsSerializer(serializers.Serializer):
    name = serializers.CharField()

    def get_fields(self):
        raise RuntimeError("fields come from a remote schema")


class BaseModelSerializer(serializers.ModelSerializer):
    """A base class of the project's model serializers: no Meta of its own."""

    created_by = serializers.HiddenField(default=None)


class TagSerializer(BaseModelSerializer):
    class Meta:
        model = Tag
        fields = ["id", "name", "created_by"]


class OwnSetValueSerializer(serializers.Serializer):
    """Stores validated values its own way: its input runs in Python."""

    name = serializers.CharField()
    count = serializers.IntegerField()

    def set_value(self, dictionary, keys, value):
        dictionary[".".join(keys)] = value
