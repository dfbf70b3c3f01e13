"""The sample project's own pytest set-up (what a project without pytest-django writes): Django configured
from its settings, its test environment and test database made once for the session."""

import os

import django


def pytest_configure(config):
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "sample.settings")
    django.setup()
    from django.db import connection
    from django.test.utils import setup_test_environment

    setup_test_environment()
    connection.creation.create_test_db(verbosity=0)
