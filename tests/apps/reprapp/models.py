"""Models for the representation tests: scalar columns of every kind, forward, reverse one-to-one and
to-many relations."""

import uuid

from django.db import models


class Publisher(models.Model):
    name = models.CharField(max_length=50)

    class Meta:
        app_label = "reprapp"


class Author(models.Model):
    name = models.CharField(max_length=50)
    publisher = models.ForeignKey(Publisher, null=True, on_delete=models.SET_NULL, related_name="authors")

    class Meta:
        app_label = "reprapp"

    def shout(self):
        return self.name.upper()


class Profile(models.Model):
    author = models.OneToOneField(Author, on_delete=models.CASCADE, related_name="profile")
    bio = models.CharField(max_length=50)

    class Meta:
        app_label = "reprapp"


class Tag(models.Model):
    label = models.CharField(max_length=20)

    class Meta:
        app_label = "reprapp"


class Book(models.Model):
    KIND_CHOICES = [(1, "Novel"), (2, "Essay")]
    STATE_CHOICES = [("d", "Draft"), ("p", "Published")]

    title = models.CharField(max_length=100)
    pages = models.IntegerField()
    rating = models.FloatField()
    price = models.DecimalField(max_digits=6, decimal_places=2)
    in_print = models.BooleanField(default=True)
    published = models.DateField()
    updated = models.DateTimeField()
    starts = models.TimeField()
    code = models.UUIDField(default=uuid.uuid4)
    kind = models.IntegerField(choices=KIND_CHOICES)
    state = models.CharField(max_length=1, choices=STATE_CHOICES)
    author = models.ForeignKey(Author, on_delete=models.CASCADE, related_name="books")
    editor = models.ForeignKey(Author, null=True, on_delete=models.SET_NULL, related_name="edited")
    tags = models.ManyToManyField(Tag, related_name="books")

    class Meta:
        app_label = "reprapp"
