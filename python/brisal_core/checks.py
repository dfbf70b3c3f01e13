"""Django system checks of brisal_core (`manage.py check`), registered by the app:

  brisal_core.E001  BRISAL_CORE is not a dict
  brisal_core.E002  a BRISAL_CORE value is invalid (the part that reads it would raise or ignore it)
  brisal_core.W001  BRISAL_CORE has a key brisal_core does not read (misspelt?)
  brisal_core.W002  Django or DRF outside the tested versions: DRF's own code runs, nothing is accelerated
  brisal_core.W003  Django or DRF outside the tested versions, accelerated as ALLOW_UNTESTED allows
  brisal_core.W004  verify mode set for every call (VERIFY 1) outside a test run
  brisal_core.W005  VERIFY_RAISE set outside a test run
  brisal_core.W006  a method install() leaves in place: the project replaced it, and it runs unaccelerated
  brisal_core.W007  a BRISAL_CORE flag that is not True or False (read as its truth value)
"""

from __future__ import annotations

import sys

from django.conf import settings
from django.core.checks import Error, Tags, Warning, register

from brisal_core import _verify


def _bool(value) -> str | None:
    return None if type(value) is bool else f"is not True or False but {value!r}, read as {bool(value)}."


def _model_loading(value) -> str | None:
    from brisal_core._loading import MODES

    return None if value in MODES else f"must be one of {', '.join(map(repr, MODES))}; got {value!r}."


def _url_reversal(value) -> str | None:
    from brisal_core._reversal import MODES

    if type(value) is str and value in MODES:
        return None
    return f"must be one of {', '.join(map(repr, MODES))}; got {value!r}."


def _any(value) -> None:  # read and checked by the part that owns it
    return None


# Each key brisal_core reads, with what its value must be (a sentence where it is wrong, else None); a flag's
# wrong value is a warning (it is read as its truth value), any other an error.
FLAGS = ("INSTALL", "STATS", "ALLOW_UNTESTED")
KEYS = {
    "INSTALL": _bool,
    "MODEL_LOADING": _model_loading,
    "STATS": _bool,
    "ALLOW_UNTESTED": _bool,
    "URL_REVERSAL": _url_reversal,
    "VERIFY": _any,  # the VERIFY keys together: _verify.problems()
    "VERIFY_ENTRY_POINTS": _any,
    "VERIFY_RAISE": _any,
}


def _in_test_run() -> bool:
    """True after Django's setup_test_environment() (its test runner, pytest-django) in this process."""
    from django.test.utils import _TestState

    return hasattr(_TestState, "saved_data")


@register()
def check_settings(app_configs=None, **kwargs):
    options = getattr(settings, "BRISAL_CORE", None)
    if options is None:
        return []
    if not isinstance(options, dict):
        return [Error(f"BRISAL_CORE must be a dict; got {type(options).__name__}.",
                      hint='For example BRISAL_CORE = {"MODEL_LOADING": "views"}.', id="brisal_core.E001")]
    found = []
    for key in options:
        if key not in KEYS:
            found.append(Warning(f"BRISAL_CORE has a key brisal_core does not read: {key!r}; it is ignored.",
                                 hint=f"The keys are {', '.join(KEYS)}.", id="brisal_core.W001"))
    for key, validate in KEYS.items():
        if key in options:
            problem = validate(options[key])
            if problem is not None:
                kind, check_id = (Warning, "brisal_core.W007") if key in FLAGS else (Error, "brisal_core.E002")
                found.append(kind(f'BRISAL_CORE["{key}"] {problem}', id=check_id))
    verify_problems = _verify.problems(options)
    found += [Error(f"{problem} Verify mode is off until it is corrected.", id="brisal_core.E002")
              for problem in verify_problems]
    if not verify_problems and not _in_test_run():
        if options.get("VERIFY", 0) == 1:
            found.append(Warning(
                'BRISAL_CORE["VERIFY"] is 1 outside a test run: every accelerated call also runs DRF\'s code, '
                "so it costs more than DRF alone.",
                hint="Verify a sample in production (0.01, say), or switch it off.", id="brisal_core.W004"))
        if options.get("VERIFY_RAISE", False):
            found.append(Warning(
                'BRISAL_CORE["VERIFY_RAISE"] is set outside a test run: a difference from DRF fails the request '
                "instead of DRF's result being returned.",
                hint="Keep VERIFY_RAISE for test settings.", id="brisal_core.W005"))
    return found


@register(Tags.compatibility)
def check_versions(app_configs=None, **kwargs):
    import django
    from rest_framework import VERSION

    from brisal_core import _versions

    message = _versions.untested(VERSION, django.get_version())
    if message is None:
        return []
    if _versions._allow_untested():
        return [Warning(message.split(", so ")[0] + "; accelerated as BRISAL_CORE[\"ALLOW_UNTESTED\"] allows.",
                        hint="Run the project's tests with verify mode on (see the README, \"Adopting it safely\").",
                        id="brisal_core.W003")]
    return [Warning(message.split(" Set ")[0], hint='BRISAL_CORE = {"ALLOW_UNTESTED": True} accelerates it anyway.',
                    id="brisal_core.W002")]


@register()
def check_installed(app_configs=None, **kwargs):
    accel = sys.modules.get("brisal_core._accel")
    if accel is None or not accel.is_installed():
        return []
    found = []
    for owner, name, replacement in accel._PATCHES + accel._loading_patches():
        current = vars(owner).get(name)
        if current is replacement:
            continue
        label = owner.__qualname__ if isinstance(owner, type) else owner.__name__
        by = getattr(current, "__module__", None) or type(current).__module__
        found.append(Warning(
            f"{label}.{name} is not brisal_core's: the project's function (from {by}) stays in its place, and "
            "what it covers runs unaccelerated.",
            hint="Leave the library's method in place, or accept that these calls run in Python.",
            id="brisal_core.W006"))
    return found
