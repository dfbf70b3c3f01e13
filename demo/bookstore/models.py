"""The demo bookstore: authors, books with prices, dates, UUIDs, choices and tags, and reviews."""

import uuid

from django.db import models


class Author(models.Model):
    name = models.CharField(max_length=100)
    email = models.EmailField(blank=True)
    born = models.DateField(null=True, blank=True)
    country = models.CharField(max_length=2, default="GB")


class Tag(models.Model):
    name = models.SlugField(max_length=40, unique=True)


class Book(models.Model):
    FORMATS = [("hb", "Hardback"), ("pb", "Paperback"), ("eb", "E-book")]

    uid = models.UUIDField(default=uuid.uuid4, unique=True)
    title = models.CharField(max_length=200)
    isbn = models.CharField(max_length=13, unique=True)
    price = models.DecimalField(max_digits=8, decimal_places=2)
    rating = models.FloatField(null=True, blank=True)
    pages = models.PositiveIntegerField()
    in_stock = models.BooleanField(default=True)
    published = models.DateField(null=True, blank=True)
    added = models.DateTimeField()
    format = models.CharField(max_length=2, choices=FORMATS, default="pb")
    author = models.ForeignKey(Author, related_name="books", on_delete=models.CASCADE)
    tags = models.ManyToManyField(Tag, related_name="books", blank=True)


class Review(models.Model):
    book = models.ForeignKey(Book, related_name="reviews", on_delete=models.CASCADE)
    stars = models.PositiveSmallIntegerField()
    title = models.CharField(max_length=100)
    body = models.TextField(blank=True)
    posted = models.DateTimeField()
