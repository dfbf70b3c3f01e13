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


# --- the shapes real projects give their models ---------------------------------------------------------

CALLS: list = []  # the calls into the project code below, in order, for tests that compare them

class RestrictedQuerySet(models.QuerySet):
    """A project's query set class that only adds a method."""

    def restrict(self, user=None):
        return self if user is None else self.none()


class CloningQuerySet(models.QuerySet):
    """A project's query set class with its own _clone: prefetch must keep Django's path for it."""

    clones = 0

    def _clone(self):
        type(self).clones += 1
        return super()._clone()


class LabelManager(models.Manager):
    """A project's manager that adds a method."""

    def named(self, name):
        return self.filter(name=name)


class ChangeLogged(models.Model):
    """An abstract base whose __init__ takes a keyword of its own before Django's, then records that the
    instance was set up (the change-logging base of an infrastructure application)."""

    def __init__(self, *args, **kwargs):
        self._changed_by = kwargs.pop("changed_by", None)
        CALLS.append(("ChangeLogged.__init__", type(self).__name__, len(args), sorted(kwargs)))
        super().__init__(*args, **kwargs)
        self._logged = True

    class Meta:
        abstract = True


class Site(ChangeLogged):
    name = models.CharField(max_length=40)

    objects = RestrictedQuerySet.as_manager()


class Label(models.Model):
    name = models.CharField(max_length=40)

    objects = LabelManager()


class Device(ChangeLogged):
    """Records the loaded value of a key in its own __init__, to tell later what changed."""

    name = models.CharField(max_length=40)
    status = models.CharField(max_length=20, default="active")
    site = models.ForeignKey(Site, models.CASCADE, related_name="devices")
    labels = models.ManyToManyField(Label, related_name="devices")

    objects = models.Manager.from_queryset(RestrictedQuerySet)()

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._original_site = self.__dict__.get("site_id")
        CALLS.append(("Device.__init__", type(self).__name__, self.__dict__.get("name")))


class Interface(ChangeLogged):
    name = models.CharField(max_length=40)
    device = models.ForeignKey(Device, models.CASCADE, related_name="interfaces")

    objects = RestrictedQuerySet.as_manager()


class ClonedInterface(Interface):
    objects = CloningQuerySet.as_manager()

    class Meta:
        proxy = True


class ActiveDevice(Device):
    class Meta:
        proxy = True


class VirtualDevice(Device):
    """A multi-table child of a model with its own __init__."""

    cluster = models.CharField(max_length=40)
