"""A small bookstore covering every field type and relation kind that the host package maps."""

import uuid

from django.core.validators import MaxValueValidator, MinValueValidator
from django.db import models


class Author(models.Model):
    name = models.CharField(max_length=100)
    email = models.EmailField(blank=True)
    born = models.DateField(null=True, blank=True)

    @property
    def display_name(self):
        return self.name.upper()

    def initials(self):
        return "".join(part[0] for part in self.name.split())


class Profile(models.Model):
    author = models.OneToOneField(Author, related_name="profile", on_delete=models.CASCADE)
    bio = models.TextField(blank=True)


class Tag(models.Model):
    name = models.SlugField(max_length=30, unique=True)


class Book(models.Model):
    GENRES = [("fic", "Fiction"), ("sci", "Science"), ("his", "History")]
    STATUS = [(1, "draft"), (2, "published"), (3, "archived")]

    uid = models.UUIDField(default=uuid.uuid4, unique=True)
    title = models.CharField(max_length=200)
    isbn = models.CharField(max_length=13, unique=True)
    price = models.DecimalField(max_digits=8, decimal_places=2)
    rating = models.FloatField(null=True, blank=True)
    pages = models.PositiveIntegerField(default=100)
    copies = models.BigIntegerField(default=0)
    in_print = models.BooleanField(default=True)
    published = models.DateField(null=True, blank=True)
    created = models.DateTimeField()
    opens = models.TimeField(null=True, blank=True)
    genre = models.CharField(max_length=3, choices=GENRES, default="fic")
    status = models.IntegerField(choices=STATUS, default=1)
    website = models.URLField(blank=True)
    extra = models.JSONField(default=dict, blank=True)
    duration = models.DurationField(null=True, blank=True)
    author = models.ForeignKey(Author, related_name="books", on_delete=models.CASCADE)
    editor = models.ForeignKey(Author, related_name="edited", null=True, blank=True, on_delete=models.SET_NULL)
    tags = models.ManyToManyField(Tag, related_name="books", blank=True)

    @property
    def label(self):
        return f"{self.title} ({self.isbn})"

    def word_count(self):
        return self.pages * 250


class Review(models.Model):
    book = models.ForeignKey(Book, related_name="reviews", on_delete=models.CASCADE)
    stars = models.IntegerField(validators=[MinValueValidator(1), MaxValueValidator(5)])
    text = models.TextField(blank=True)
    posted = models.DateTimeField(null=True, blank=True)


class Shelf(models.Model):
    """Keyed by text: its keys are read through `pk` wherever a relation lists them."""

    code = models.CharField(primary_key=True, max_length=10)
    books = models.ManyToManyField(Book, related_name="shelves", blank=True)


class LoudTag(Tag):
    """A key property of its own, which reading the key column would bypass."""

    class Meta:
        proxy = True

    @property
    def pk(self):
        return f"tag-{self.id}"


class Node(models.Model):
    """A tree: each node lists its children through the reverse key."""

    label = models.CharField(max_length=20)
    parent = models.ForeignKey("self", related_name="children", null=True, blank=True, on_delete=models.CASCADE)


class Group(models.Model):
    name = models.CharField(max_length=20)


class RestrictedQuerySet(models.QuerySet):
    """A project's query set class that only adds a method."""

    def restrict(self, user):
        return self.filter(name__startswith=user)


class ShopManager(models.Manager):
    """A project's manager class that only adds a method."""

    def named(self, name):
        return self.filter(name=name)


class Shop(models.Model):
    name = models.CharField(max_length=20)

    objects = RestrictedQuerySet.as_manager()


class Label(models.Model):
    name = models.CharField(max_length=20)

    objects = models.Manager.from_queryset(RestrictedQuerySet)()


class Item(models.Model):
    """Listed by shops through the reverse key and by labels through the many-to-many relation: the default
    manager of each side is a project's own class."""

    name = models.CharField(max_length=20)
    shop = models.ForeignKey(Shop, related_name="items", on_delete=models.CASCADE)
    labels = models.ManyToManyField(Label, related_name="items")

    objects = RestrictedQuerySet.as_manager()


class Stock(models.Model):
    name = models.CharField(max_length=20)
    item = models.ForeignKey(Item, related_name="stocks", on_delete=models.CASCADE)

    objects = ShopManager()
