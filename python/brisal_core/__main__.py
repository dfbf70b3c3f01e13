"""`python -m brisal_core report [--format table|json] [--module NAME ...] [--settings MODULE]`: the
coverage report of the Django project named by DJANGO_SETTINGS_MODULE (see brisal_core._report)."""

import argparse
import os
import sys


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m brisal_core", description=__doc__)
    commands = parser.add_subparsers(dest="command", required=True)
    report = commands.add_parser("report", help="which serializer fields of the project run natively, and why not")
    report.add_argument("--format", choices=("table", "json"), default="table")
    report.add_argument("--module", action="append", default=[], metavar="NAME",
                        help="only the classes of this module or package (repeatable)")
    report.add_argument("--settings", help="the settings module (default: DJANGO_SETTINGS_MODULE)")
    report.add_argument("--pythonpath", help="a directory to add to the import path first")
    args = parser.parse_args(argv)

    if args.pythonpath:
        sys.path.insert(0, args.pythonpath)
    if args.settings:
        os.environ["DJANGO_SETTINGS_MODULE"] = args.settings
    if not os.environ.get("DJANGO_SETTINGS_MODULE"):
        parser.exit(2, "python -m brisal_core report: set DJANGO_SETTINGS_MODULE (or pass --settings)\n")
    import django

    django.setup()
    from brisal_core._report import report as build_report

    sys.stdout.write(build_report(args.module, args.format))
    return 0


if __name__ == "__main__":
    sys.exit(main())
