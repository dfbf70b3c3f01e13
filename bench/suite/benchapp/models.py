"""A realistic catalogue model: a book with a dozen fields of the usual kinds, its author and tags."""

from django.db import models


class Author(models.Model):
    name = models.CharField(max_length=100)
    country = models.CharField(max_length=2)

    class Meta:
        app_label = "benchapp"


class Tag(models.Model):
    name = models.CharField(max_length=40)

    class Meta:
        app_label = "benchapp"


class Book(models.Model):
    STATUS_CHOICES = [("draft", "Draft"), ("published", "Published"), ("archived", "Archived")]

    title = models.CharField(max_length=200)
    summary = models.TextField()
    pages = models.IntegerField()
    price = models.DecimalField(max_digits=8, decimal_places=2)
    published_on = models.DateField()
    updated_at = models.DateTimeField()
    in_stock = models.BooleanField()
    rating = models.FloatField()
    uid = models.UUIDField()
    status = models.CharField(max_length=10, choices=STATUS_CHOICES)
    author = models.ForeignKey(Author, on_delete=models.CASCADE, related_name="books")
    tags = models.ManyToManyField(Tag, related_name="books")

    class Meta:
        app_label = "benchapp"
        ordering = ["id"]
