"""`manage.py brisal_report [--format table|json] [--module NAME ...]`: which serializer fields of the
project run natively, whether their classes share plans, and why the rest runs in Python."""

from django.core.management.base import BaseCommand


class Command(BaseCommand):
    help = "Reports which serializer fields of the project brisal_core runs natively, and why the rest runs in Python."
    requires_system_checks: list = []

    def add_arguments(self, parser):
        parser.add_argument("--format", choices=("table", "json"), default="table")
        parser.add_argument("--module", action="append", default=[], metavar="NAME",
                            help="only the classes of this module or package (repeatable)")

    def handle(self, *args, **options):
        from brisal_core._report import report

        self.stdout.write(report(options["module"], options["format"]), ending="")
