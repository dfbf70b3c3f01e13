"""Test-session set-up shared by every test file.

Django is configured once (USE_TZ, every app package under tests/apps), and the extension is
configured once for the whole process with DRF's and Django's own objects. The hooks are trampolines
into `tests.support.hooks.current`, so a test can swap in recording hooks with `support.hooks.use(...)`
while the process-wide configuration stays the one installed here.

The database is in-memory SQLite unless BRISAL_TEST_DATABASE names a PostgreSQL server as a URL,
`postgresql://USER[:PASSWORD]@HOST[:PORT]/NAME`, where HOST may be a unix socket directory written
percent-encoded (`%2Ftmp%2Fpg`). As Django's own test runner does, the tests then run in a database
`test_NAME` created for the session (an old one of that name is dropped) and dropped at its end.
"""

import os
import pathlib
import sys
import urllib.parse

import pytest

ROOT = pathlib.Path(__file__).resolve().parent
if str(ROOT.parent) not in sys.path:
    sys.path.insert(0, str(ROOT.parent))

from tests.support import hooks  # noqa: E402

# A Django project of its own, run in subprocesses by tests/test_sample_project.py.
collect_ignore = ["sample_project"]


def _database():
    """The Django DATABASES entry that BRISAL_TEST_DATABASE names (in-memory SQLite when unset)."""
    url = os.environ.get("BRISAL_TEST_DATABASE", "")
    if not url:
        return {"ENGINE": "django.db.backends.sqlite3", "NAME": ":memory:"}
    parts = urllib.parse.urlsplit(url)
    name = urllib.parse.unquote(parts.path.lstrip("/"))
    if parts.scheme not in ("postgres", "postgresql") or not name:
        raise pytest.UsageError(
            f"BRISAL_TEST_DATABASE={url!r}: expected postgresql://USER[:PASSWORD]@HOST[:PORT]/NAME"
        )
    host = parts.netloc.rpartition("@")[2]
    host = host.rpartition(":")[0] if parts.port is not None else host
    host = host[1:-1] if host.startswith("[") else host  # [::1]
    return {
        "ENGINE": "django.db.backends.postgresql",
        "NAME": name,
        "USER": urllib.parse.unquote(parts.username or ""),
        "PASSWORD": urllib.parse.unquote(parts.password or ""),
        "HOST": urllib.parse.unquote(host),
        "PORT": str(parts.port or ""),
    }


def _databases():
    """Two databases: "default", and "other" for the tests of loads from a second database (its test
    database is only made for the tests that ask for it)."""
    default = _database()
    other = dict(default)
    if default["NAME"] != ":memory:":
        other["NAME"] = f"{default['NAME']}_other"
    return {"default": default, "other": other}


def _django_settings():
    import django
    from django.conf import settings

    if settings.configured:
        return
    apps = sorted(
        f"tests.apps.{path.name}"
        for path in (ROOT / "apps").iterdir()
        if path.is_dir() and (path / "__init__.py").exists()
    )
    settings.configure(
        DEBUG=False,
        USE_TZ=True,
        TIME_ZONE="UTC",
        SECRET_KEY="tests",
        DATABASES=_databases(),
        INSTALLED_APPS=["django.contrib.contenttypes", "django.contrib.auth", "rest_framework", *apps],
        DEFAULT_AUTO_FIELD="django.db.models.AutoField",
        ROOT_URLCONF="tests.urls",
        MIDDLEWARE=[],
    )
    django.setup()


def pytest_configure(config):
    try:
        import django  # noqa: F401
    except ImportError:  # the extension's own tests run without Django
        return
    _django_settings()
    hooks.configure_native()


@pytest.fixture(scope="session")
def django_db_setup():
    """Creates the test database with the tables of every test app, once, and drops it at the end."""
    from django.db import connection

    old_name = connection.settings_dict["NAME"]
    connection.creation.create_test_db(verbosity=0, autoclobber=True)
    yield
    connection.creation.destroy_test_db(old_name, verbosity=0)


@pytest.fixture(scope="session")
def other_database_setup(django_db_setup):
    """Creates the "other" test database, with the tables of every test app, and drops it at the end."""
    from django.db import connections

    other = connections["other"]
    old_name = other.settings_dict["NAME"]
    other.creation.create_test_db(verbosity=0, autoclobber=True)
    yield
    other.creation.destroy_test_db(old_name, verbosity=0)


@pytest.fixture(scope="session", autouse=True)
def _server_test_database(request):
    """On a database server the test database is made before the first test, so that a test which only
    counts queries (and so connects) uses it too, not the database the settings name."""
    try:
        from django.db import connection
    except ImportError:
        return
    if connection.vendor != "sqlite":
        request.getfixturevalue("django_db_setup")


@pytest.fixture
def db(django_db_setup):
    """A test-local transaction, rolled back afterwards. The rollback is only marked, not issued as a
    query here, so it also ends a transaction that a failed query has broken (PostgreSQL then refuses
    every further query in it, a savepoint rollback included)."""
    from django.db import transaction

    with transaction.atomic():
        yield
        transaction.set_rollback(True)


@pytest.fixture
def other_db(db, other_database_setup):
    """The "other" database too, in a test-local transaction rolled back afterwards (as `db`)."""
    from django.db import transaction

    with transaction.atomic(using="other"):
        yield
        transaction.set_rollback(True, using="other")
