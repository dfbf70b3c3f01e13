"""The Django and DRF versions brisal_core is tested with, and what happens outside them: DRF's own code
runs (nothing is patched, and the package's serializer mixin, renderer and parser behave as DRF's
classes) with a warning, unless settings.BRISAL_CORE = {"ALLOW_UNTESTED": True}."""

from __future__ import annotations

import warnings

SUPPORTED_DRF = ((3, 15), (3, 16), (3, 17), (3, 18))
SUPPORTED_DJANGO = ((4, 2), (5, 2), (6, 0), (6, 1))


def _major_minor(version: str) -> tuple[int, ...]:
    parts = []
    for part in version.split(".")[:2]:
        digits = ""
        for char in part:
            if not char.isdigit():
                break
            digits += char
        parts.append(int(digits or 0))
    return tuple(parts)


def _names(versions) -> str:
    names = [".".join(map(str, v)) for v in versions]
    return ", ".join(names[:-1]) + " and " + names[-1]


def untested(drf_version: str, django_version: str) -> str | None:
    """The warning for versions outside the tested ranges, or None when both are tested."""
    drf, django = _major_minor(drf_version), _major_minor(django_version)
    if drf in SUPPORTED_DRF and django in SUPPORTED_DJANGO:
        return None
    return (f"brisal_core is tested with Django REST framework {_names(SUPPORTED_DRF)} and Django "
            f"{_names(SUPPORTED_DJANGO)}; found Django REST framework {drf_version} and Django "
            f"{django_version}, so DRF's own code runs unaccelerated. Set "
            'BRISAL_CORE = {"ALLOW_UNTESTED": True} in the settings to accelerate it anyway.')


def options() -> dict:
    """settings.BRISAL_CORE, or {} where it is not set or not a dict (the system check says so)."""
    from django.conf import settings

    options = getattr(settings, "BRISAL_CORE", None)
    return options if isinstance(options, dict) else {}


def _allow_untested() -> bool:
    return bool(options().get("ALLOW_UNTESTED", False))


def active(drf_version: str | None = None, django_version: str | None = None) -> bool:
    """True when brisal_core may accelerate DRF here; warns (RuntimeWarning) when it may not, or when it
    may only because the settings allow untested versions."""
    import django
    from rest_framework import VERSION

    message = untested(drf_version or VERSION, django_version or django.get_version())
    if message is None:
        return True
    allowed = _allow_untested()
    if allowed:
        message = message.split(", so ")[0] + '; accelerating it as BRISAL_CORE["ALLOW_UNTESTED"] allows.'
    warnings.warn(message, RuntimeWarning, stacklevel=3)
    return allowed
