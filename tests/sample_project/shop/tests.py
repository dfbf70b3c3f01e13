"""The shop's API tests, run by `manage.py test` and by pytest alike."""

import datetime as dt
import decimal

from django.test import TestCase
from rest_framework.test import APIClient

from shop.models import Product, Review


class ShopTests(TestCase):
    @classmethod
    def setUpTestData(cls):
        added = dt.datetime(2024, 3, 1, 9, 30, tzinfo=dt.timezone.utc)
        for i in range(6):
            product = Product.objects.create(name=f"Product {i}", price=decimal.Decimal(f"{i}.50"), added=added,
                                             in_stock=bool(i % 2))
            for stars in range(1, i % 3 + 2):
                Review.objects.create(product=product, stars=stars, text=f"review {stars}")

    def setUp(self):
        self.client = APIClient()

    def test_list(self):
        for _ in range(3):
            response = self.client.get("/products/")
            self.assertEqual(response.status_code, 200)
        rows = response.json()
        self.assertEqual(len(rows), 6)
        self.assertEqual(rows[1]["price"], "1.50")
        self.assertEqual(rows[2]["reviews"][2], {"id": rows[2]["reviews"][2]["id"], "stars": 3, "text": "review 3"})

    def test_detail(self):
        product = Product.objects.get(name="Product 2")
        response = self.client.get(f"/products/{product.pk}/")
        self.assertEqual(response.json()["label"], "Product 2 (2.50)")
        self.assertEqual(response.json()["added"], "2024-03-01T09:30:00Z")

    def test_create(self):
        body = {"name": "New", "price": "9.99", "added": "2024-04-01T10:00:00+02:00", "in_stock": False}
        for _ in range(2):
            response = self.client.post("/products/", body, format="json")
            self.assertEqual(response.status_code, 201, response.content)
        self.assertEqual(response.json()["added"], "2024-04-01T08:00:00Z")
        response = self.client.post("/products/", {**body, "price": "x"}, format="json")
        self.assertEqual(response.status_code, 400)
        self.assertEqual(response.json(), {"price": ["A valid number is required."]})

    def test_review(self):
        product = Product.objects.first()
        response = self.client.post(f"/products/{product.pk}/reviews/", {"stars": 6}, format="json")
        self.assertEqual(response.json(), {"stars": ["Ensure this value is less than or equal to 5."]})
        response = self.client.post(f"/products/{product.pk}/reviews/", {"stars": 4, "text": "ok"}, format="json")
        self.assertEqual(response.status_code, 201)
