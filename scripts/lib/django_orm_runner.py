"""Runs Django's own test suite (its tests/runtests.py) with each test's outcome recorded, and compares two
such runs. Used by scripts/test-django-orm; needs only the standard library until Django is imported.

    django_orm_runner.py run --tests DIR --results FILE [--install] [--path DIR] -- RUNTESTS-ARGS...
    django_orm_runner.py compare [--expect-native] PLAIN.json INSTALLED.json

`run` executes DIR/runtests.py in this process, from DIR, as `python runtests.py RUNTESTS-ARGS` would, and
writes FILE (JSON) when the test run ends: one outcome per test id ("pass", "skip", "xfail", "fail",
"error", "xpass"), the first line of each failure's exception or the reason of each skip, whether
brisal_core was imported and installed, how much of model loading was in play: which of Django's
functions it had replaced and how many instances its loader built natively, and which of Django's URL
reversal functions (URL_FUNCTIONS) were no longer Django's own at the end of the run.
--install wraps django.setup() so that brisal_core.install() runs right after it, before runtests imports
any test module. --path puts DIR first on sys.path (where a generated settings module lives). The run is
meant for --parallel 1: the outcomes are recorded by the result class of the runner in this process.
Exit status: runtests' own (0, or 1 when a test failed), 3 when runtests raised instead of finishing.

`compare` prints both runs' counts and the tests that do not fail in the plain run but fail, error or do
not run in the installed one ("newly failing"; those of TIMED are listed apart, not counted); exit status
1 when there are any, else 0; the URL reversal functions replaced in the installed run are listed, for
information; 2 when the plain run ran no test, or had brisal_core installed, or the
installed run had not, or, with --expect-native, when its loader built no instance natively (a comparison
that tests no native loading; without the option, a warning).
"""

import json
import os
import sys
import traceback

# Worse outcomes win when one test reports several (a failing subtest, then an error in tearDown...).
RANK = {"pass": 0, "skip": 0, "xfail": 0, "xpass": 1, "fail": 2, "error": 3}
BAD = {"xpass", "fail", "error"}
# Django's tests that compare wall-clock times of their own steps (the ratio of the deserializer's times on
# growing inputs): they fail now and then on a loaded machine, in either run. By test method name.
TIMED = {"test_crafted_xml_performance"}
# Django's functions through which URLs are reversed, as (module, attribute path): the run reports those
# that another object has replaced by the end of the run.
URL_FUNCTIONS = [
    ("django.urls", "reverse"),
    ("django.urls.base", "reverse"),
    ("django.urls.resolvers", "URLResolver.reverse"),
    ("django.urls.resolvers", "URLResolver._reverse_with_prefix"),
    ("django.shortcuts", "reverse"),
    ("django.shortcuts", "resolve_url"),
]


def url_functions():
    """{name: the object found there now} for URL_FUNCTIONS (an attribute of a class read from its
    __dict__), None where it is missing."""
    import importlib

    found = {}
    for module_name, path in URL_FUNCTIONS:
        value = importlib.import_module(module_name)
        for part in path.split("."):
            value = (vars(value) if isinstance(value, type) else value.__dict__).get(part)
            if value is None:
                break
        # a function whose code was swapped (the object itself kept, for those who imported it) counts too
        found[f"{module_name}.{path}"] = (value, getattr(value, "__code__", None))
    return found


def reversal_counts():
    """How many reversals brisal_core served natively, and how many it left to Django and why."""
    reversal = sys.modules.get("brisal_core._reversal")
    return None if reversal is None else reversal.counts()


def recording_result(base, outcomes, messages, on_stop):
    """A subclass of the unittest result class `base` that also records each test's outcome."""

    class RecordingResult(base):
        def _record(self, test, outcome, err=None):
            key = test.id()
            if RANK[outcome] >= RANK[outcomes.get(key, outcome)]:
                outcomes[key] = outcome
                if err is not None:
                    lines = "".join(traceback.format_exception_only(err[0], err[1])).strip().splitlines()
                    messages[key] = lines[0][:300] if lines else err[0].__name__

        def addSuccess(self, test):
            super().addSuccess(test)
            self._record(test, "pass")

        def addFailure(self, test, err):
            super().addFailure(test, err)
            self._record(test, "fail", err)

        def addError(self, test, err):
            super().addError(test, err)
            self._record(test, "error", err)

        def addSkip(self, test, reason):
            super().addSkip(test, reason)
            self._record(test, "skip")
            messages.setdefault(test.id(), str(reason)[:300])

        def addExpectedFailure(self, test, err):
            super().addExpectedFailure(test, err)
            self._record(test, "xfail")

        def addUnexpectedSuccess(self, test):
            super().addUnexpectedSuccess(test)
            self._record(test, "xpass")

        def addSubTest(self, test, subtest, err):
            super().addSubTest(test, subtest, err)
            if err is not None:
                self._record(test, "fail" if issubclass(err[0], test.failureException) else "error", err)

        def stopTestRun(self):
            super().stopTestRun()
            on_stop()

    RecordingResult.__name__ = RecordingResult.__qualname__ = "Recording" + base.__name__
    return RecordingResult


def run(argv):
    import argparse

    parser = argparse.ArgumentParser(prog="django_orm_runner.py run")
    parser.add_argument("--tests", required=True, help="Django's tests/ folder (holds runtests.py)")
    parser.add_argument("--results", required=True, help="the JSON file to write")
    parser.add_argument("--install", action="store_true", help="brisal_core.install() after django.setup()")
    parser.add_argument("--path", action="append", default=[], help="a folder to put first on sys.path")
    parser.add_argument("runtests_args", nargs=argparse.REMAINDER)
    options = parser.parse_args(argv)
    args = options.runtests_args[1:] if options.runtests_args[:1] == ["--"] else options.runtests_args

    import faulthandler
    import runpy
    import unittest

    faulthandler.enable()
    tests = os.path.abspath(options.tests)
    results = os.path.abspath(options.results)
    if os.path.exists(results):
        os.remove(results)

    import django
    from django.test.runner import DiscoverRunner

    original_urls = url_functions()  # importable before the settings are configured
    if options.install:
        original_setup = django.setup

        def setup(*args, **kwargs):
            original_setup(*args, **kwargs)
            import brisal_core

            brisal_core.install()

        django.setup = setup

    outcomes, messages = {}, {}

    def model_loading():
        """What of model loading was in play: the replaced functions, and the instances built natively."""
        loading, prefetch = sys.modules.get("brisal_core._loading"), sys.modules.get("brisal_core._prefetch")
        if loading is None:
            return {"replaced": [], "built": 0}
        from django.db.models import Model
        from django.db.models import query as query_module
        from django.db.models.sql.compiler import SQLCompiler

        replacements = {
            "Model.from_db": (vars(Model).get("from_db"), getattr(loading, "FROM_DB", None)),
            "Model.__init__": (vars(Model).get("__init__"), getattr(loading, "INIT", None)),
            "SQLCompiler.apply_converters": (vars(SQLCompiler).get("apply_converters"),
                                             getattr(loading, "apply_converters", None)),
            "prefetch_one_level": (getattr(query_module, "prefetch_one_level", None),
                                   getattr(prefetch, "prefetch_one_level", None)),
        }
        replaced = [name for name, (found, theirs) in replacements.items() if theirs is not None and found is theirs]
        # built without Python code by the loader, or set up by Model.__init__'s native body
        counters = [getattr(getattr(loading, name, None), "built", None) for name in ("LOADER", "INIT")]
        built = None if None in counters else sum(counters)
        return {"replaced": replaced, "built": built}

    def write_results():
        from django.conf import settings

        accel = sys.modules.get("brisal_core._accel")  # not imported here: the plain run never imports it
        state = {
            "django": django.get_version(),
            "python": "%d.%d.%d" % sys.version_info[:3],
            "settings": os.environ.get("DJANGO_SETTINGS_MODULE"),
            "brisal_core_setting": repr(getattr(settings, "BRISAL_CORE", None)),
            "brisal_core_imported": "brisal_core" in sys.modules,
            "brisal_core_installed": accel is not None and accel.is_installed(),
            "model_loading": model_loading(),
            "url_reversal": {"replaced": [name for name, (value, code) in url_functions().items()
                                          if value is not original_urls[name][0] or code is not original_urls[name][1]],
                             "native": reversal_counts()},
            "outcomes": outcomes,
            "messages": messages,
        }
        with open(results + ".tmp", "w") as file:
            json.dump(state, file, indent=0, sort_keys=True)
        os.replace(results + ".tmp", results)

    original_resultclass = DiscoverRunner.get_resultclass

    def get_resultclass(self):
        base = original_resultclass(self) or unittest.TextTestResult
        return recording_result(base, outcomes, messages, write_results)

    DiscoverRunner.get_resultclass = get_resultclass

    os.chdir(tests)
    sys.path[0:1] = [os.path.abspath(path) for path in options.path] + [tests]
    sys.argv = [os.path.join(tests, "runtests.py"), *args]
    try:
        runpy.run_path(sys.argv[0], run_name="__main__")
    except SystemExit:
        raise
    except BaseException:
        traceback.print_exc()
        sys.exit(3)


def count(outcomes):
    counts = dict.fromkeys(["pass", "fail", "error", "skip", "xfail", "xpass"], 0)
    for outcome in outcomes.values():
        counts[outcome] += 1
    return counts


def describe(counts):
    return (f"{sum(counts.values())} tests: {counts['pass']} passed, {counts['fail']} failed, "
            f"{counts['error']} errors, {counts['skip']} skipped, {counts['xfail']} expected failures, "
            f"{counts['xpass']} unexpected successes")


def compare(argv):
    expect_native = argv[:1] == ["--expect-native"]
    argv = argv[1:] if expect_native else argv
    if len(argv) != 2:
        print("usage: django_orm_runner.py compare [--expect-native] PLAIN.json INSTALLED.json", file=sys.stderr)
        return 2
    with open(argv[0]) as file:
        plain = json.load(file)
    with open(argv[1]) as file:
        installed = json.load(file)
    before, after = plain["outcomes"], installed["outcomes"]
    print(f"plain:     {describe(count(before))}  [brisal_core imported: {plain['brisal_core_imported']}]")
    print(f"installed: {describe(count(after))}  [BRISAL_CORE = {installed['brisal_core_setting']}]")
    loading = installed.get("model_loading", {})
    built = loading.get("built")
    print(f"model loading: {', '.join(loading.get('replaced', [])) or 'nothing'} replaced; "
          f"{'an unknown number of' if built is None else built} instances built natively")
    replaced_urls = installed.get("url_reversal", {}).get("replaced", [])
    counted = installed.get("url_reversal", {}).get("native") or {}
    print(f"url reversal: {', '.join(replaced_urls) or 'nothing'} replaced; {counted.get('native', 0)} natively, "
          f"{sum(counted.get('django', {}).values())} by Django's code")
    if not before:
        print("error: the plain run ran no test", file=sys.stderr)
        return 2
    if plain["brisal_core_installed"] or not installed["brisal_core_installed"]:
        print("error: brisal_core was installed in the plain run or not in the installed one", file=sys.stderr)
        return 2
    if built == 0:
        print(f"{'error' if expect_native else 'warning'}: the installed run built no instance natively",
              file=sys.stderr)
        if expect_native:
            return 2

    newly = sorted(key for key in set(before) | set(after)
                   if before.get(key) not in BAD and (after.get(key) in BAD or key not in after))
    timed = [key for key in newly if key.rsplit(".", 1)[-1] in TIMED]
    newly = [key for key in newly if key not in timed]
    both = sorted(key for key in before if before[key] in BAD and after.get(key) in BAD)
    fixed = sorted(key for key in before if before[key] in BAD and after.get(key) not in BAD)
    if both:
        print(f"\nfailing in both runs ({len(both)}, not counted):")
        for key in both:
            print(f"  {key}  [{before[key]}]")
    if fixed:
        print(f"\nfailing only in the plain run ({len(fixed)}, not counted):")
        for key in fixed:
            print(f"  {key}  [{before[key]} -> {after.get(key, 'did not run')}]")
    if timed:
        print(f"\nnewly failing, but timed by the wall clock ({len(timed)}, not counted):")
        for key in timed:
            message = installed["messages"].get(key, "")
            print(f"  {key}  [{before.get(key, 'did not run')} -> {after.get(key, 'did not run')}]"
                  + (f"  {message}" if message else ""))
    if newly:
        print(f"\nnewly failing ({len(newly)}):")
        for key in newly:
            message = installed["messages"].get(key, "")
            print(f"  {key}  [{before.get(key, 'did not run')} -> {after.get(key, 'did not run')}]"
                  + (f"  {message}" if message else ""))
    passed = sum(1 for key, outcome in before.items() if outcome == "pass" and after.get(key) == "pass")
    skipped = sum(1 for key, outcome in after.items() if outcome in ("skip", "xfail") and key not in newly)
    # One closing line: the plain run's passing tests that still pass, the newly failing ones, the skipped.
    print(f"\ndjango-orm: {passed} passed, {len(newly)} failed, {skipped} skipped")
    return 1 if newly else 0


def main():
    commands = {"run": run, "compare": compare}
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        print(__doc__, file=sys.stderr)
        return 2
    return commands[sys.argv[1]](sys.argv[2:])


if __name__ == "__main__":
    sys.exit(main())
