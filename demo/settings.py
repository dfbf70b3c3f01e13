"""Settings of the demo bookstore (demo/main.py uses them; so can `python -m brisal_core report`)."""

DEBUG = False
SECRET_KEY = "demo"
USE_TZ = True
TIME_ZONE = "Europe/Paris"
ALLOWED_HOSTS = ["testserver"]
DATABASES = {"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": ":memory:"}}
INSTALLED_APPS = ["django.contrib.contenttypes", "django.contrib.auth", "rest_framework", "bookstore",
                  "brisal_core"]
# The demo switches brisal_core on and off itself; a real project just lists the app.
BRISAL_CORE = {"INSTALL": False}
ROOT_URLCONF = "bookstore.urls"
MIDDLEWARE = []
DEFAULT_AUTO_FIELD = "django.db.models.AutoField"
REST_FRAMEWORK = {
    "DEFAULT_RENDERER_CLASSES": ["rest_framework.renderers.JSONRenderer"],
    "DEFAULT_PARSER_CLASSES": ["rest_framework.parsers.JSONParser"],
    "DEFAULT_AUTHENTICATION_CLASSES": [],
    "DEFAULT_PERMISSION_CLASSES": [],
    "UNAUTHENTICATED_USER": None,
}
