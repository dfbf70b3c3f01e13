"""The `brisal_core` Django app: adding it to INSTALLED_APPS calls `brisal_core.install()` at start-up,
unless settings.BRISAL_CORE = {"INSTALL": False}."""

from django.apps import AppConfig
from django.conf import settings


class BrisalCoreConfig(AppConfig):
    name = "brisal_core"
    verbose_name = "brisal_core"

    def ready(self):
        options = getattr(settings, "BRISAL_CORE", None) or {}
        if options.get("INSTALL", True):
            from brisal_core._accel import install

            install()
