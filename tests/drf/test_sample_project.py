"""The sample project (tests/sample_project, a small DRF project that adopts brisal_core as the README says)
run as its developers would run it, in subprocesses: its tests under `pytest -p brisal_core.verify` and under
`manage.py test` with the verifying runner give the summary and no difference; a difference planted in the
native side fails both runs and is named in the summary; `manage.py check` reports the settings."""

import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PROJECT = ROOT / "tests" / "sample_project"
PLANT = "tests.support.plant_difference"


def run(*args, settings=None):
    env = {key: value for key, value in os.environ.items()
           if key not in ("DJANGO_SETTINGS_MODULE", "BRISAL_VERIFY_ENTRY_POINTS", "SAMPLE_BRISAL_CORE")}
    env["PYTHONPATH"] = str(ROOT)
    if settings is not None:
        env["SAMPLE_BRISAL_CORE"] = json.dumps(settings)
    result = subprocess.run([sys.executable, *args], cwd=PROJECT, env=env, capture_output=True, text=True,
                            timeout=300)
    return result.returncode, result.stdout + result.stderr


def verified(output):
    """{entry point: calls} of the summary line."""
    line = re.search(r"brisal_core verify: (.*) verified against DRF", output).group(1)
    return {entry: int(count) for entry, count in (part.split() for part in line.split(", "))}


PYTEST = ("-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "brisal_core.verify")
MANAGE_TEST = ("manage.py", "test")


@pytest.mark.parametrize("command", [PYTEST, MANAGE_TEST], ids=["pytest", "manage.py test"])
def test_the_project_tests_run_clean_with_every_call_verified(command):
    code, output = run(*command, "--brisal-verify-entry-points=all" if command is PYTEST else "-v1")
    assert code == 0, output
    assert "brisal_core verify: 0 differences" in output
    counts = verified(output)
    assert set(counts) == {"representation", "list", "render", "parse"} | (
        {"validation", "loading"} if command is PYTEST else set())
    assert all(count > 0 for count in counts.values())


@pytest.mark.parametrize("command", [(*PYTEST, "-p", PLANT), (*MANAGE_TEST, "--testrunner", f"{PLANT}.PlantingRunner")],
                         ids=["pytest", "manage.py test"])
def test_a_planted_difference_fails_the_run_and_is_summarised(command):
    code, output = run(*command)
    assert code != 0
    assert "VerifyError: brisal_core differs from DRF in shop.serializers.ProductSerializer (list) at [0].label" \
        in output
    assert "brisal_core verify: 1 difference\n  shop.serializers.ProductSerializer list label: 1" in output


@pytest.mark.parametrize(
    "settings, expected",
    [
        ({}, []),
        ({"VERIFY": 0.05}, []),
        ({"VERIFY": 1, "VERIFY_RAISE": True}, ["W004", "W005"]),
        ({"VERIFY": 1.5, "MODEL_LOADING": "some"}, ["E002", "E002"]),
        ({"VERIFY_ENTRY_POINT": ["render"]}, ["W001"]),
    ],
)
def test_manage_py_check(settings, expected):
    code, output = run("manage.py", "check", settings=settings)
    assert sorted(re.findall(r"\(brisal_core\.(\w+)\)", output)) == expected
    assert code == (1 if any(found.startswith("E") for found in expected) else 0), output
