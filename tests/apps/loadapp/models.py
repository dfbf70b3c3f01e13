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


class Audited:
    """A mixin listed after the model class: Model.__init__'s closing super().__init__() runs its __init__,
    which records a loaded value and changes a field."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.original_name = self.name
        self.name = self.name.upper()


class AuditedPlace(Place, Audited):
    class Meta:
        proxy = True


class NormalisedPlace(Place):
    """Every field set through a __setattr__ of its own that normalises the name."""

    def __setattr__(self, name, value):
        if name == "name" and isinstance(value, str):
            value = value.title()
        super().__setattr__(name, value)

    class Meta:
        proxy = True


class Bracketing(models.base.ModelBase):
    """A metaclass whose __call__ changes what Django's construction made."""

    def __call__(cls, *args, **kwargs):
        obj = super().__call__(*args, **kwargs)
        obj.name = f"[{obj.name}]"
        return obj


class BracketedPlace(Place, metaclass=Bracketing):
    class Meta:
        proxy = True
