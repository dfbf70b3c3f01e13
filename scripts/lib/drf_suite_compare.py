"""Compares the two runs of one DRF release's test suite written by drf_suite_plugin (scripts/test-releases).

    drf_suite_compare.py PLAIN.json INSTALLED.json --release X.Y.Z --root DIR [--row FILE]

Prints both runs' counts, the serializers that could not be compiled, and the tests that newly fail: those
that pass or skip in the plain run (or are not in it) but fail, error or do not run in the installed
one, each with its failure's short text. Checks that both runs imported rest_framework X.Y.Z from DIR
(the extracted sdist), that the plain run had brisal_core not installed and the installed run had it.
--row writes one line "plain-passed plain-failed installed-passed installed-failed newly-failing" for
the script's table (failed: failures and errors; "-" for a run that has no results; newly-failing is
"crashed" when the installed run did not finish, "?" when the runs cannot be compared).
Exit status: 0 when no test newly fails, 1 when some do (or the installed run did not finish), 2 when
the runs cannot be compared (the plain run did not finish, a wrong rest_framework, brisal_core's
install refused).
"""

import argparse
import json
import os
import sys

BAD = {"xpass", "fail", "error"}


def load(path):
    try:
        with open(path) as file:
            return json.load(file)
    except (OSError, ValueError):
        return None


def counts(run):
    outcomes = list(run["outcomes"].values()) if run else []
    return outcomes.count("pass"), sum(1 for outcome in outcomes if outcome in BAD)


def check_source(name, run, release, root):
    """An error message when the run's rest_framework is not the release's from its sdist, else None."""
    found = os.path.realpath(run.get("rest_framework_file", ""))
    if run.get("rest_framework_version") != release or not found.startswith(os.path.realpath(root) + os.sep):
        return (f"the {name} run imported rest_framework {run.get('rest_framework_version')} from {found}, "
                f"not {release} from {root}")
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("plain")
    parser.add_argument("installed")
    parser.add_argument("--release", required=True)
    parser.add_argument("--root", required=True, help="the extracted sdist")
    parser.add_argument("--row", help="the file to write the table's row to")
    options = parser.parse_args()
    plain, installed = load(options.plain), load(options.installed)

    def row(newly):
        if options.row:
            none = ("-", "-")
            cells = [*(counts(plain) if plain else none), *(counts(installed) if installed else none), newly]
            with open(options.row, "w") as file:
                file.write(" ".join(map(str, cells)) + "\n")

    errors = []
    if not plain or not plain.get("finished") or not plain["outcomes"]:
        errors.append("the plain run did not finish, or ran no test")
    elif plain.get("installed"):
        errors.append("brisal_core was installed in the plain run")
    if installed and installed.get("install_error"):
        errors.append("brisal_core did not install: " + installed["install_error"])
    elif installed is None:
        errors.append("the installed run wrote no results (it stopped before its first test)")
    for name, run in (("plain", plain), ("installed", installed)):
        if run and "rest_framework_file" in run:
            error = check_source(name, run, options.release, options.root)
            if error:
                errors.append(error)
    if errors:
        row("?")
        for error in errors:
            print("error: " + error, file=sys.stderr)
        return 2

    for name, run in (("plain", plain), ("installed", installed)):
        passed, failed = counts(run)
        print(f"{name}: {passed} passed, {failed} failed" + ("" if run.get("finished") else " (did not finish)"))
    for line in installed.get("compile_report", "").splitlines():
        print(line.replace("drf_suite_plugin: ", ""))

    before, after = plain["outcomes"], installed["outcomes"]
    newly = sorted(key for key in set(before) | set(after)
                   if before.get(key) not in BAD and (after.get(key) in BAD or key not in after))
    failed = [key for key in newly if key in after]
    missing = [key for key in newly if key not in after]
    if failed:
        print(f"\nnewly failing ({len(failed)}):")
        for key in failed:
            print(f"  {key}  [{before.get(key, 'not in the plain run')} -> {after[key]}]")
            for line in installed["messages"].get(key, "").splitlines()[:6]:
                print(f"      {line}")
    if not installed.get("finished"):
        print(f"\nerror: the installed run did not finish (a crash?), {len(missing)} tests of the plain run have "
              "no outcome: see its log", file=sys.stderr)
        row("crashed")
        return 1
    if missing:
        print(f"\nnot run in the installed run ({len(missing)}):")
        for key in missing:
            print(f"  {key}")
    row(len(newly))
    return 1 if newly else 0


if __name__ == "__main__":
    sys.exit(main())
