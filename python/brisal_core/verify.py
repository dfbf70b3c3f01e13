"""Running a project's own tests with every accelerated call verified against DRF's own code:

- pytest (with pytest-django or the project's own set-up): `pytest -p brisal_core.verify`;
  `--brisal-verify-entry-points=representation,list,validation,render,parse` chooses the entry points
  (by default those without side effects: representation, list, render, parse).
- Django's test runner: TEST_RUNNER = "brisal_core.verify.VerifyingRunner" (a DiscoverRunner), or
  `VerifyingRunnerMixin` before a project's own runner class; BRISAL_VERIFY_ENTRY_POINTS in the environment
  chooses the entry points for both.

Every call of the chosen entry points is verified (VERIFY 1), and a difference raises `VerifyError` in the
test that met it (VERIFY_RAISE), whatever the settings say. At the end a summary lists the calls verified per
entry point and the differences per class, entry point and field; the run fails where there is one.
"""

from __future__ import annotations

import os

from brisal_core import _verify
from brisal_core._verify import VerifyError

ENV_ENTRY_POINTS = "BRISAL_VERIFY_ENTRY_POINTS"


def _entry_points(text: str | None) -> tuple:
    if not text:
        return _verify.DEFAULT_ENTRY_POINTS
    names = tuple(name.strip() for name in text.split(",") if name.strip())
    if names == ("all",):
        return _verify.ENTRY_POINTS
    unknown = set(names) - set(_verify.ENTRY_POINTS)
    if unknown:
        raise ValueError(f"unknown verify entry points {', '.join(sorted(unknown))}; the entry points are "
                         f"{', '.join(_verify.ENTRY_POINTS)} (or all)")
    return names


def start(entry_points=None) -> None:
    """Verifies every call of `entry_points` (names, or a comma-separated text) from now on in this process,
    a difference raising VerifyError, and clears the counts."""
    if entry_points is None or isinstance(entry_points, str):
        entry_points = _entry_points(entry_points)
    _verify.force(_verify.Config(1.0, entry_points, raise_=True))
    _verify.reset(run=True)


def stop() -> None:
    """Back to what the settings say."""
    _verify.force(None)


def differences() -> int:
    """The number of calls that differed since start() (brisal_core.stats(reset=True) leaves it)."""
    counts = _verify.snapshot(run=True)["differences"]
    return sum(n for entries in counts.values() for fields in entries.values() for n in fields.values())


def summary() -> str:
    """The calls verified per entry point and the differences per class, entry point and field."""
    counts = _verify.snapshot(run=True)
    verified = counts["verified"]
    lines = ["brisal_core verify: " + (", ".join(f"{entry} {verified[entry]}" for entry in _verify.ENTRY_POINTS
                                                 if entry in verified) or "no call") + " verified against DRF"]
    found = differences()
    lines.append(f"brisal_core verify: {found} difference{'' if found == 1 else 's'}")
    for cls, entries in sorted(counts["differences"].items()):
        for entry, fields in sorted(entries.items()):
            for field, count in sorted(fields.items()):
                lines.append(f"  {cls} {entry} {field or '(whole result)'}: {count}")
    return "\n".join(lines)


# --- pytest plugin ------------------------------------------------------------------------------


def pytest_addoption(parser):
    parser.addoption("--brisal-verify-entry-points", default=os.environ.get(ENV_ENTRY_POINTS),
                     help="entry points verified against DRF, comma-separated: representation, list, validation, "
                          "render, parse, or all (default: representation, list, render, parse)")


def pytest_configure(config):
    start(config.getoption("--brisal-verify-entry-points"))


def pytest_terminal_summary(terminalreporter, exitstatus, config):
    terminalreporter.write_sep("-", "brisal_core verify")
    terminalreporter.write_line(summary())


def pytest_sessionfinish(session, exitstatus):
    if differences() and exitstatus == 0:
        session.exitstatus = 1


def pytest_unconfigure(config):
    stop()


# --- Django's test runner -----------------------------------------------------------------------


class VerifyingRunnerMixin:
    """Put it before a project's runner class (a DiscoverRunner): its tests run with every call verified,
    and the summary is printed after them."""

    def setup_test_environment(self, **kwargs):
        super().setup_test_environment(**kwargs)
        start(os.environ.get(ENV_ENTRY_POINTS))

    def teardown_test_environment(self, **kwargs):
        stop()
        super().teardown_test_environment(**kwargs)

    def suite_result(self, suite, result, **kwargs):
        import sys

        print(summary(), file=sys.stderr)
        return super().suite_result(suite, result, **kwargs) + differences()


def __getattr__(name):
    if name == "VerifyingRunner":  # built on first use: importing this module imports no Django
        from django.test.runner import DiscoverRunner

        runner = type("VerifyingRunner", (VerifyingRunnerMixin, DiscoverRunner), {
            "__module__": __name__, "__doc__": "Django's DiscoverRunner with every call verified (see the module)."})
        globals()["VerifyingRunner"] = runner
        return runner
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = ["VerifyError", "VerifyingRunnerMixin", "differences", "start", "stop", "summary"]
