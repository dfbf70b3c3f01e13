"""Test-session set-up shared by every test file.

Django is configured once (in-memory SQLite, USE_TZ, every app package under tests/apps), and the
extension is configured once for the whole process with DRF's and Django's own objects. The hooks are
trampolines into `tests.support.hooks.current`, so a test can swap in recording hooks with
`support.hooks.use(...)` while the process-wide configuration stays the one installed here.
"""

import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent
if str(ROOT.parent) not in sys.path:
    sys.path.insert(0, str(ROOT.parent))

from tests.support import hooks  # noqa: E402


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
        DATABASES={"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": ":memory:"}},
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
    """Creates the tables of every test app in the in-memory database, once."""
    from django.core.management import call_command

    call_command("migrate", run_syncdb=True, verbosity=0)


@pytest.fixture
def db(django_db_setup):
    """A test-local transaction, rolled back afterwards."""
    from django.db import transaction

    with transaction.atomic():
        sid = transaction.savepoint()
        yield
        transaction.savepoint_rollback(sid)
