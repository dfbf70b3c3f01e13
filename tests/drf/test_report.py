"""The project report: every serializer class of the project and of its views, how many of its fields run
natively, whether its instances share plans, and why the rest runs in Python; as a table, as JSON, from
`manage.py brisal_report` and from `python -m brisal_core report`."""

import io
import json
import os
import pathlib
import subprocess
import sys

import pytest
from django.core.management import call_command
from django.db import connection
from django.test import override_settings
from django.test.utils import CaptureQueriesContext

import brisal_core
from brisal_core import _report, _templates

ROOT = pathlib.Path(__file__).resolve().parents[2]
APP = "tests.apps.reportapp"


@pytest.fixture(scope="module")
def project(django_db_setup):
    return _report.project_report([APP, "tests.apps.hostapp"])


def row(project, name, module=f"{APP}.serializers"):
    (found,) = [r for r in project.classes if r.name == name and r.module == module]
    return found


def _book_write_native():
    """BookWriteSerializer's fields that validate natively: 10, and "status" (a model IntegerField with
    choices) where DRF builds its ChoiceField without the model field's range validators, which run in
    Python (DRF 3.15 drops them; later versions keep them)."""
    from tests.apps.hostapp.serializers import BookWriteSerializer

    return 10 + (not BookWriteSerializer().fields["status"].validators)


@pytest.mark.parametrize("name, module, instance, read, write, shared", [
    ("AuthorRowSerializer", f"{APP}.serializers", "no context", (4, 4), (3, 3), "yes"),
    ("InlineSerializer", f"{APP}.views", "no context", (1, 1), (1, 1), "yes"),
    ("ReviewWithMethodSerializer", f"{APP}.serializers", "no context", (3, 3), (1, 1), "yes"),
    # 28 fields, HiddenField write-only; the native ones are DRF's scalar, list and dict kinds
    ("EveryFieldSerializer", f"{APP}.serializers", "no context", (23, 27), (15, 26),
     "no: representation: file: FileField runs in Python"),
    ("RelationsSerializer", f"{APP}.serializers", "no context", (7, 8), (0, 2),
     "yes"),
    ("HyperlinkedBookSerializer", f"{APP}.serializers", "no context", (3, 4), (2, 3),
     "representation only (validation: author: HyperlinkedRelatedField input runs in Python)"),
    ("RequestInInitSerializer", f"{APP}.serializers", "request in context", (1, 1), (1, 1),
     "no: its instances hold attributes that DRF does not set (method)"),
    ("RequestInFieldsSerializer", f"{APP}.serializers", "request in context", (2, 2), (1, 1),
     "no: RequestInFieldsSerializer builds its fields with its own get_fields"),
    ("TagSerializer", f"{APP}.serializers", "no context", (2, 2), (0, 2),
     "yes"),
    ("OwnSetValueSerializer", f"{APP}.serializers", "no context", (2, 2), (0, 2),
     "representation only (validation: OwnSetValueSerializer overrides set_value)"),
    ("BookWriteSerializer", "tests.apps.hostapp.serializers", "no context", (16, 16), (_book_write_native(), 16),
     "representation only (validation: title: validate_title() runs in Python)"),
])
def test_rows(project, name, module, instance, read, write, shared):
    found = row(project, name, module)
    assert found.status == "analysed"
    assert found.instance == instance
    assert (found.read_native, found.read_total) == read
    assert (found.write_native, found.write_total) == write
    assert _report._shared_cell(found).startswith(shared)


@pytest.mark.parametrize("name, status, error", [
    ("BaseModelSerializer", "base class", "a ModelSerializer without Meta.model"),
    ("BrokenFieldsSerializer", "failed", "RuntimeError: fields come from a remote schema"),
    ("NeedsViewSerializer", "failed", "KeyError: 'view'"),
])
def test_classes_that_are_not_built(project, name, status, error):
    found = row(project, name)
    assert (found.status, found.instance, found.fields) == (status, None, [])
    assert found.error.startswith(error)


def test_fields_of_every_kind(project):
    """The per-field verdicts follow the compiled plans: native where both get and repr (val and
    validators) are native, and a reason for every field that is not."""
    fields = {f.name: f for f in row(project, "EveryFieldSerializer").fields}
    read_python = {name for name, f in fields.items() if f.read_native is False}
    write_python = {name for name, f in fields.items() if f.write_native is False}
    assert read_python == {"file_path", "file", "image", "hstore"}
    # Slug, URL, Regex and IPAddress text converts natively; their pattern validators run in Python.
    assert write_python >= {"regex", "url", "ip", "file", "image", "hidden", "model"}
    assert fields["time"].write_native and fields["duration"].write_native
    assert fields["json"].write_native
    assert fields["method"].read == ["star", "method"] and fields["method"].read_native
    assert fields["hidden"].read is None and fields["read_only"].write is None
    for name in read_python | write_python:
        assert fields[name].reasons, name
    native = [f for f in fields.values() if f.read_native is not False and f.write_native is not False]
    assert all(not f.reasons for f in native)


def test_reasons_grouped_across_the_project(project):
    counts = {(item["unit"], item["reason"]): item["count"] for item in project.reasons}
    # HyperlinkedRelatedField: RelationsSerializer.author_link, HyperlinkedBookSerializer.author (their
    # links are built natively; the related key is read as DRF's PKOnlyObject in Python)
    assert counts["fields", "HyperlinkedRelatedField reads the related object's key in Python (get_attribute)"] == 2
    assert ("fields", "each related object goes through SlugRelatedField.to_representation") not in counts
    # the unique SlugFields of the report app's models count too: their text converts natively
    assert counts["fields", "validator UniqueValidator runs in Python"] == 6
    assert counts["fields", "input runs in Python: OwnSetValueSerializer overrides set_value"] == 2
    assert counts["classes", "input runs in Python: OwnSetValueSerializer overrides set_value"] == 1
    assert "runs in Python (no reason recorded)" not in {item["reason"] for item in project.reasons}
    assert counts["classes", "validate() runs in Python after the fields"] == 3
    assert counts["classes", "serializer validators run in Python after the fields (UniqueTogetherValidator)"] == 1
    fields_first = [item["unit"] for item in project.reasons]
    assert fields_first == sorted(fields_first, key=lambda unit: unit != "fields")
    assert [item["count"] for item in project.reasons if item["unit"] == "fields"] == sorted(
        (item["count"] for item in project.reasons if item["unit"] == "fields"), reverse=True)


@pytest.mark.parametrize("reason, grouped", [
    ("CharField max_length=10 is checked in Python", "CharField max_length=... is checked in Python"),
    ("IntegerField min_value='x y' is checked in Python", "IntegerField min_value=... is checked in Python"),
    ("method get_words is missing", "the method of a SerializerMethodField is missing"),
    ("validator UniqueValidator runs in Python", "validator UniqueValidator runs in Python"),
])
def test_normalise(reason, grouped):
    assert _report.normalise(reason) == grouped


def test_views(project):
    views = {view.route: view for view in project.views}
    book = f"{APP}.serializers.HyperlinkedBookSerializer"
    assert views["/report/^books/$"].serializers == {"list": book, "create": book}
    relations = f"{APP}.serializers.RelationsSerializer"
    assert views["/report/^authors/(?P<pk>[^/.]+)/$"].serializers == {"retrieve": relations}
    assert views["/report/totals/"].serializers == {"-": f"{APP}.views.InlineSerializer"}
    switching = views["/report/switching/"]
    assert switching.serializers == {"GET": f"{APP}.serializers.AuthorRowSerializer",
                                     "POST": f"{APP}.views.InlineSerializer"}
    assert switching.note == "get_serializer_class() needed a request"
    per_user = views["/report/per-user/"]
    assert per_user.serializers == {"-": None}
    assert per_user.note.startswith("get_serializer_class() cannot run outside a request (without a request: "
                                    "AttributeError: 'NoneType' object has no attribute 'user'; with a minimal request")
    assert views["/report/none/"].note == "no serializer_class"
    assert views["/report/ping/"].view == f"{APP}.views.ping"
    assert views["/report/plain/"].note == "not a GenericAPIView: its code chooses its serializers"
    assert row(project, "HyperlinkedBookSerializer").views == ["/report/^books/$", "/report/^books/(?P<pk>[^/.]+)/$"]
    assert row(project, "AuthorRowSerializer").views == ["/report/switching/", "/report/^authors/$"]
    assert row(project, "InlineSerializer", f"{APP}.views").views == ["/report/totals/", "/report/switching/"]


def test_no_queries_and_no_process_state_changed(django_db_setup):
    installed = brisal_core.is_installed()
    with CaptureQueriesContext(connection) as queries:
        _report.project_report([APP])
    assert len(queries) == 0, [q["sql"] for q in queries]
    assert brisal_core.is_installed() == installed


def test_table_and_json_agree(project):
    table = _report.render_table(project)
    data = json.loads(_report.render_json(project))
    assert data["summary"] == _report.summary(project)
    assert [(c["name"], c["module"]) for c in data["classes"]] == [(r.name, r.module) for r in project.classes]
    lines = table.splitlines()
    header = lines.index(next(line for line in lines if line.startswith("class ")))
    body = lines[header + 2: header + 2 + len(data["classes"])]
    for line, cls in zip(body, data["classes"]):
        cells = line.split()
        assert cells[:2] == [cls["name"], cls["module"]]
        if cls["status"] == "analysed":
            assert f"{cls['read_native']}/{cls['read_total']}" in cells
            assert f"{cls['write_native']}/{cls['write_total']}" in cells
    assert "2 fields: HyperlinkedRelatedField reads the related object's key in Python (get_attribute)" in table
    assert "  /report/ping/  ping  (not a GenericAPIView: its code chooses its serializers)" in table
    every = next(c for c in data["classes"] if c["name"] == "EveryFieldSerializer")
    method = next(f for f in every["fields"] if f["name"] == "method")
    assert method == {"name": "method", "read": ["star", "method"], "write": None, "read_native": True,
                      "write_native": None, "reasons": []}


def test_public_report(django_db_setup):
    data = json.loads(brisal_core.report([f"{APP}.views"], format="json"))
    assert [c["name"] for c in data["classes"]] == ["InlineSerializer"]
    assert brisal_core.report([f"{APP}.views"]).startswith("brisal_core report: 1 serializer class (1 analysed")
    with pytest.raises(ValueError, match="format must be 'table' or 'json', not 'xml'"):
        brisal_core.report([APP], "xml")


def test_management_command(django_db_setup):
    """Available once brisal_core is an installed app; listing the app here must not install it."""
    from django.conf import settings

    installed = brisal_core.is_installed()
    try:
        # (the apps are set up again before the other settings of the same override take effect)
        with override_settings(BRISAL_CORE={"INSTALL": False}):
            with override_settings(INSTALLED_APPS=[*settings.INSTALLED_APPS, "brisal_core"]):
                out = io.StringIO()
                call_command("brisal_report", "--module", f"{APP}.views", "--format", "json", stdout=out)
                table = io.StringIO()
                call_command("brisal_report", "--module", f"{APP}.views", stdout=table)
        assert brisal_core.is_installed() == installed
    finally:
        if brisal_core.is_installed() and not installed:
            brisal_core.uninstall()
    data = json.loads(out.getvalue())
    assert [(c["name"], c["read_native"], c["read_total"]) for c in data["classes"]] == [("InlineSerializer", 1, 1)]
    assert data["classes"][0]["views"] == ["/report/totals/", "/report/switching/"]
    assert "InlineSerializer  tests.apps.reportapp.views  no context" in table.getvalue()


def _run_module(*args, settings=None):
    env = {key: value for key, value in os.environ.items() if key != "DJANGO_SETTINGS_MODULE"}
    if settings:
        env["DJANGO_SETTINGS_MODULE"] = settings
    return subprocess.run([sys.executable, "-m", "brisal_core", *args], cwd=ROOT, env=env, capture_output=True,
                          text=True, timeout=120)


def test_python_m_report_on_the_demo():
    done = _run_module("report", "--format", "json", "--pythonpath", "demo", settings="settings")
    assert done.returncode == 0, done.stderr
    data = json.loads(done.stdout)
    rows = {c["name"]: c for c in data["classes"]}
    assert set(rows) == {"AuthorSerializer", "AuthorWithBooksSerializer", "BookColumnRowSerializer", "BookRowSerializer",
                         "BookSerializer", "ReviewImportSerializer", "ReviewSerializer"}
    assert (rows["ReviewImportSerializer"]["write_native"], rows["ReviewImportSerializer"]["write_total"]) == (7, 7)
    assert all(c["module"] == "bookstore.serializers" for c in data["classes"])
    assert [v["route"] for v in data["views"]][:2] == ["/books/", "/books/rows/"]


def test_python_m_report_needs_settings():
    done = _run_module("report")
    assert done.returncode == 2
    assert "set DJANGO_SETTINGS_MODULE (or pass --settings)" in done.stderr


def test_unshared_reasons_switched_off():
    was = _templates.ENABLED
    _templates.ENABLED = False
    try:
        assert _templates.unshared_reasons(object) == {"class": "shared plans are switched off"}
    finally:
        _templates.ENABLED = was
