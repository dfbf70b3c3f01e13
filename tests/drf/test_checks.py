"""The system checks `manage.py check` runs: the BRISAL_CORE setting, the versions, verify mode outside a test
run, and the methods install() left to a project's replacement."""

import pytest
import rest_framework
from django.test import override_settings
from rest_framework import renderers

from brisal_core import checks
from tests.apps.hostapp.harness import accelerated


def _ids(found):
    return sorted(message.id for message in found)


@pytest.mark.parametrize(
    "options, in_tests, expected",
    [
        (None, False, []),
        ({}, False, []),
        ({"MODEL_LOADING": "all", "STATS": True, "INSTALL": True, "ALLOW_UNTESTED": False}, False, []),
        (["MODEL_LOADING"], False, ["brisal_core.E001"]),
        ({"MODEL_LOADING": "everywhere"}, False, ["brisal_core.E002"]),
        ({"URL_REVERSAL": "sometimes"}, False, ["brisal_core.E002"]),
        ({"URL_REVERSAL": "off"}, False, []),
        ({"MODEL_LOADNG": "all"}, False, ["brisal_core.W001"]),
        ({"STATS": 1}, False, ["brisal_core.W007"]),
        ({"VERIFY": 0.01}, False, []),
        ({"VERIFY": 1}, False, ["brisal_core.W004"]),
        ({"VERIFY": 1.0, "VERIFY_RAISE": True}, False, ["brisal_core.W004", "brisal_core.W005"]),
        ({"VERIFY": 1, "VERIFY_RAISE": True}, True, []),
        ({"VERIFY": "0.1"}, False, ["brisal_core.E002"]),
        ({"VERIFY": -1}, False, ["brisal_core.E002"]),
        ({"VERIFY": 1, "VERIFY_ENTRY_POINTS": ["representation", "loads"]}, True, ["brisal_core.E002"]),
        ({"VERIFY": 1, "VERIFY_ENTRY_POINTS": "validation"}, True, ["brisal_core.E002"]),
        ({"VERIFY": 0.5, "VERIFY_RAISE": "yes"}, True, ["brisal_core.E002"]),
        ({"VERIFY": 0.5, "VERIFY_ENTRY_POINTS": ("validation", "parse")}, False, []),
    ],
)
def test_settings(monkeypatch, options, in_tests, expected):
    monkeypatch.setattr(checks, "_in_test_run", lambda: in_tests)
    with override_settings(BRISAL_CORE=options):
        assert _ids(checks.check_settings()) == expected


def test_an_invalid_model_loading_names_its_values():
    with override_settings(BRISAL_CORE={"MODEL_LOADING": "everywhere"}):
        (error,) = checks.check_settings()
    assert "'views', 'all', 'off'" in error.msg and "'everywhere'" in error.msg


@pytest.mark.parametrize(
    "drf_version, allow, expected",
    [
        (rest_framework.VERSION, False, []),
        ("3.14.0", False, ["brisal_core.W002"]),
        ("3.14.0", True, ["brisal_core.W003"]),
    ],
)
def test_versions(monkeypatch, drf_version, allow, expected):
    monkeypatch.setattr(rest_framework, "VERSION", drf_version)
    with override_settings(BRISAL_CORE={"ALLOW_UNTESTED": allow}):
        found = checks.check_versions()
    assert _ids(found) == expected
    if expected:
        assert "3.14.0" in found[0].msg


def test_a_method_the_project_replaced(monkeypatch):
    def project_render(self, data, accepted_media_type=None, renderer_context=None):
        return b""

    with accelerated():
        assert checks.check_installed() == []
        monkeypatch.setattr(renderers.JSONRenderer, "render", project_render)
        (warning,) = checks.check_installed()
        monkeypatch.undo()
    assert warning.id == "brisal_core.W006"
    assert warning.msg.startswith("JSONRenderer.render is not brisal_core's") and __name__ in warning.msg

