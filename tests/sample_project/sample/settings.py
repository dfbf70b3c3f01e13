"""A small DRF project that adopts brisal_core as the README says: the app installed, its tests run with
every call verified (TEST_RUNNER here, `pytest -p brisal_core.verify` for pytest)."""

import json
import os

SECRET_KEY = "sample"
DEBUG = False
USE_TZ = True
TIME_ZONE = "UTC"
ALLOWED_HOSTS = ["testserver"]
ROOT_URLCONF = "sample.urls"
DEFAULT_AUTO_FIELD = "django.db.models.AutoField"
DATABASES = {"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": ":memory:"}}
INSTALLED_APPS = ["django.contrib.contenttypes", "django.contrib.auth", "rest_framework", "brisal_core", "shop"]
MIDDLEWARE = []
REST_FRAMEWORK = {"UNAUTHENTICATED_USER": None}

BRISAL_CORE = json.loads(os.environ.get("SAMPLE_BRISAL_CORE", "{}"))  # varied by the checks' test
TEST_RUNNER = "brisal_core.verify.VerifyingRunner"
