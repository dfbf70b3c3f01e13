"""Models for the model-loading tests: multi-table inheritance, generic relations, and a class Django
gives a post_init receiver of its own (an image field with dimension fields)."""

from django.contrib.contenttypes.fields import GenericForeignKey, GenericRelation
from django.contrib.contenttypes.models import ContentType
from django.db import models


class Place(models.Model):
    name = models.CharField(max_length=40)


class Restaurant(Place):
    serves_pizza = models.BooleanField(default=False)
    opened = models.DateTimeField(null=True)


class Comment(models.Model):
    content_type = models.ForeignKey(ContentType, on_delete=models.CASCADE)
    object_id = models.PositiveIntegerField()
    target = GenericForeignKey("content_type", "object_id")
    text = models.CharField(max_length=40)


class Note(models.Model):
    title = models.CharField(max_length=40)
    comments = GenericRelation(Comment)


class Picture(models.Model):
    image = models.ImageField(upload_to="pictures", width_field="width", height_field="height", blank=True)
    width = models.IntegerField(null=True)
    height = models.IntegerField(null=True)
