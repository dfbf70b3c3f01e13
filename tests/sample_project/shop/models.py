from django.db import models


class Product(models.Model):
    name = models.CharField(max_length=50)
    price = models.DecimalField(max_digits=8, decimal_places=2)
    added = models.DateTimeField()
    in_stock = models.BooleanField(default=True)


class Review(models.Model):
    product = models.ForeignKey(Product, related_name="reviews", on_delete=models.CASCADE)
    stars = models.IntegerField()
    text = models.TextField(blank=True)
