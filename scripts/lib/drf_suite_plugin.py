"""A pytest plugin for running a DRF release's own test suite (scripts/test-releases): records every test's
outcome, and with --drf-suite-install runs the suite with brisal_core installed. Loaded with
`-p drf_suite_plugin` (this folder on PYTHONPATH); needs only the standard library and pytest until the
suite's conftest has configured Django.

    --drf-suite-results FILE  writes FILE (JSON) as the run goes: the versions in use (rest_framework's
                              file and VERSION, Django, CPython), whether brisal_core was installed,
                              "finished" once the session ended, and per test id its outcome ("pass",
                              "skip", "xfail", "xpass", "fail", "error") with the failure's short text.
    --drf-suite-install       after DRF's tests/conftest.py has called settings.configure() and
                              django.setup(), calls brisal_core.install() and compiles every serializer on
                              its first call (_accel.EAGER); stops the run when install() did not install
                              (e.g. brisal_core's version guard refused these versions). At the end, prints
                              the serializers that could not be compiled (_compiler.COMPILE_FAILURES).

Also usable by hand from an extracted DRF sdist:
    PYTHONPATH=.:/path/to/scripts/lib python -m pytest tests -p drf_suite_plugin --drf-suite-install
"""

import json
import os
import sys
import warnings

import pytest

# Worse outcomes win when one test reports several (a passing call, then an error in teardown...).
RANK = {"pass": 0, "skip": 0, "xfail": 0, "xpass": 1, "fail": 2, "error": 3}

_state = {"outcomes": {}, "messages": {}, "details": {}}


def pytest_addoption(parser):
    group = parser.getgroup("drf_suite", "a DRF release's suite, plain or with brisal_core installed")
    group.addoption("--drf-suite-results", metavar="FILE", help="the JSON file of the tests' outcomes")
    group.addoption("--drf-suite-install", action="store_true", help="install brisal_core (eager compiling)")


def _write(config, finished=False):
    path = config.getoption("--drf-suite-results")
    if not path:
        return
    _state["finished"] = finished
    with open(path + ".tmp", "w") as file:
        json.dump(_state, file, indent=0, sort_keys=True)
    os.replace(path + ".tmp", path)


@pytest.hookimpl(trylast=True)
def pytest_configure(config):
    """Runs after the other pytest_configure hooks, DRF's conftest's among them (the conftest of the
    `tests` argument is loaded before any pytest_configure runs): Django is configured and set up here."""
    if config.getoption("--help") or config.getoption("--version"):
        return
    path = config.getoption("--drf-suite-results")
    if path and os.path.exists(path):
        os.remove(path)
    import django
    from django.apps import apps

    if not apps.ready:
        raise pytest.UsageError("drf_suite_plugin: Django is not set up after the conftest's pytest_configure")
    import rest_framework

    _state.update(rest_framework_file=rest_framework.__file__, rest_framework_version=rest_framework.VERSION,
                  django=django.get_version(), python="%d.%d.%d" % sys.version_info[:3], installed=False)
    print(f"drf_suite_plugin: rest_framework {rest_framework.VERSION} from {rest_framework.__file__}, "
          f"Django {django.get_version()}, CPython {_state['python']}", file=sys.stderr)
    if config.getoption("--drf-suite-install"):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import brisal_core
            from brisal_core import _accel

            brisal_core.install()
            _accel.EAGER = True
        _state["installed"] = brisal_core.is_installed()
        if not _state["installed"]:
            _state["install_error"] = " ".join(str(w.message) for w in caught) or "install() patched nothing"
            _write(config)
            raise pytest.UsageError("drf_suite_plugin: brisal_core.install() did not install: "
                                    + _state["install_error"])
        print(f"drf_suite_plugin: brisal_core {brisal_core.__version__} installed from "
              f"{os.path.dirname(brisal_core.__file__)}, every serializer compiled on its first call",
              file=sys.stderr)
    _write(config)


def _record(nodeid, outcome, report=None):
    outcomes = _state["outcomes"]
    if RANK[outcome] >= RANK[outcomes.get(nodeid, outcome)]:
        outcomes[nodeid] = outcome
        if report is not None and outcome in ("fail", "error", "xpass"):
            crash = getattr(report.longrepr, "reprcrash", None)
            message = f"{crash.path}:{crash.lineno}: {crash.message}" if crash else report.longreprtext
            _state["messages"][nodeid] = message.strip()[:500]
            _state["details"][nodeid] = report.longreprtext[-3000:]


def pytest_runtest_logreport(report):
    if report.when == "call":
        if hasattr(report, "wasxfail"):
            outcome = "xfail" if report.skipped else "xpass"
        else:
            outcome = {"passed": "pass", "skipped": "skip"}.get(report.outcome, "fail")
    elif report.failed:
        outcome = "error"
    elif report.skipped:  # a skip mark, or pytest.skip() in a fixture
        outcome = "xfail" if hasattr(report, "wasxfail") else "skip"
    else:
        return
    _record(report.nodeid, outcome, report)


def pytest_collectreport(report):
    if report.failed:  # a module that could not be imported: its tests are missing
        _record(report.nodeid, "error", report)


def pytest_sessionfinish(session):
    config = session.config
    if config.getoption("--drf-suite-install") and _state.get("installed"):
        from brisal_core import _compiler

        failures = list(_compiler.COMPILE_FAILURES)
        _state["compile_failures"] = [f"{name}: {text}" for name, text in failures]
        capped = " (the list keeps at most 100)" if len(failures) >= 100 else ""
        lines = [f"drf_suite_plugin: {len(failures)} serializer compile failures{capped}"]
        lines += [f"  {entry}" for entry in _state["compile_failures"]]
        _state["compile_report"] = "\n".join(lines)
    _write(config, finished=True)


def pytest_terminal_summary(terminalreporter):
    if "compile_report" in _state:
        terminalreporter.write_line(_state["compile_report"])
