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


# --- "real models": the shapes an infrastructure application gives its models ----------------------------

class RestrictedQuerySet(models.QuerySet):
    """The application's query set class: it only adds a method."""

    def restrict(self, user=None):
        return self


class ChangeLogged(models.Model):
    """The application's abstract base: its __init__ takes a keyword of its own before Django's."""

    created = models.DateTimeField()
    comments = models.TextField(blank=True)

    objects = RestrictedQuerySet.as_manager()

    def __init__(self, *args, **kwargs):
        self._changed_by = kwargs.pop("changed_by", None)
        super().__init__(*args, **kwargs)

    class Meta:
        abstract = True


class Site(ChangeLogged):
    name = models.CharField(max_length=100)
    slug = models.SlugField()
    status = models.CharField(max_length=20)

    class Meta:
        app_label = "benchapp"


class DeviceRole(ChangeLogged):
    name = models.CharField(max_length=100)
    color = models.CharField(max_length=6)

    class Meta:
        app_label = "benchapp"


class Device(ChangeLogged):
    """Records the loaded site in its own __init__, to tell later whether it changed."""

    name = models.CharField(max_length=100)
    serial = models.CharField(max_length=50)
    asset_tag = models.CharField(max_length=50, null=True)
    status = models.CharField(max_length=20)
    position = models.DecimalField(max_digits=4, decimal_places=1, null=True)
    site = models.ForeignKey(Site, on_delete=models.CASCADE, related_name="devices")
    role = models.ForeignKey(DeviceRole, on_delete=models.CASCADE, related_name="devices")
    tags = models.ManyToManyField(Tag, related_name="devices")

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._original_site = self.__dict__.get("site_id")

    class Meta:
        app_label = "benchapp"


class Interface(ChangeLogged):
    name = models.CharField(max_length=64)
    enabled = models.BooleanField()
    mtu = models.IntegerField(null=True)
    device = models.ForeignKey(Device, on_delete=models.CASCADE, related_name="interfaces")

    class Meta:
        app_label = "benchapp"
