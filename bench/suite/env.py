"""Django set-up for a benchmark process: SQLite (in memory, or the file named by BENCH_DB), USE_TZ,
the bench app, and plain JSON rendering and parsing with no authentication."""

import os

import django
from django.conf import settings


def setup():
    """Configures Django once for this process; returns nothing."""
    if settings.configured:
        return
    settings.configure(
        DEBUG=False,
        USE_TZ=True,
        TIME_ZONE="UTC",
        SECRET_KEY="bench",
        ALLOWED_HOSTS=["*"],
        DATABASES={
            "default": {
                "ENGINE": "django.db.backends.sqlite3",
                "NAME": os.environ.get("BENCH_DB", ":memory:"),
                # The servers' database file is scratch: no waiting on the disk for each created row.
                "OPTIONS": {"init_command": "PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY;"},
            }
        },
        INSTALLED_APPS=["django.contrib.contenttypes", "django.contrib.auth", "rest_framework", "bench.suite.benchapp"],
        DEFAULT_AUTO_FIELD="django.db.models.AutoField",
        ROOT_URLCONF="bench.suite.urls",
        MIDDLEWARE=[],
        REST_FRAMEWORK={
            "DEFAULT_RENDERER_CLASSES": ["rest_framework.renderers.JSONRenderer"],
            "DEFAULT_PARSER_CLASSES": ["rest_framework.parsers.JSONParser"],
            "DEFAULT_AUTHENTICATION_CLASSES": [],
            "DEFAULT_PERMISSION_CLASSES": ["rest_framework.permissions.AllowAny"],
            "UNAUTHENTICATED_USER": None,
        },
    )
    django.setup()


def create_tables():
    """Creates the tables of the bench app in the configured database."""
    from django.core.management import call_command

    call_command("migrate", run_syncdb=True, verbosity=0)
