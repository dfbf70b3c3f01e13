from django.urls import path

from shop import views

urlpatterns = [
    path("products/", views.ProductList.as_view()),
    path("products/<int:pk>/", views.ProductDetail.as_view()),
    path("products/<int:pk>/reviews/", views.ReviewCreate.as_view()),
]
