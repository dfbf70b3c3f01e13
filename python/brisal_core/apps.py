"""The `brisal_core` Django app: adding it to INSTALLED_APPS calls `brisal_core.install()` at start-up,
unless settings.BRISAL_CORE = {"INSTALL": False}, and registers its system checks (brisal_core.checks)."""

from django.apps import AppConfig


class BrisalCoreConfig(AppConfig):
    name = "brisal_core"
    verbose_name = "brisal_core"

    def ready(self):
        from brisal_core import checks  # noqa: F401 - registers them
        from brisal_core._versions import options

        if options().get("INSTALL", True):  # a BRISAL_CORE that is not a dict: brisal_core.E001
            from brisal_core._accel import install

            install()
