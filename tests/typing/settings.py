"""Django settings for type-checking tests/typing/usage.py."""

SECRET_KEY = "typing"
INSTALLED_APPS = ["django.contrib.contenttypes", "rest_framework"]
DATABASES: dict[str, dict[str, str]] = {}
