"""Where the time of a request goes: the E2E endpoints through Django's test client, with and without
brisal_core, split into SQL, ORM, serializer, parsing, rendering and the rest of Django and DRF.

This is a pass of its own, never mixed with the timed rounds of the other scenarios: a few methods of
Django and DRF are wrapped with timers for its duration (and put back afterwards). Each timer keeps its own
time only (the time of a timer running inside it belongs to the inner one), so the parts add up to the
request. The wrapped points:

- SQL: every statement, through Django's `connection.execute_wrapper`, and the cursor's fetches (SQLite
  runs a query as its rows are fetched; the driver's own conversions of column values count here too);
- ORM: `QuerySet._fetch_all` (rows to model instances, select_related, prefetch_related), `exists`, `count`,
  `Model.save` and the serializer's `save` (creating the row and setting its relations);
- serializer: `.data` of serializers and list serializers, and `is_valid()`;
- parsing: `Request._parse` (the parser reading the body);
- rendering: `Response.rendered_content` (the renderer);
- the rest: the whole request, timed around the test client's call, minus the parts.
"""

import contextlib
import gc
import statistics
import time

from bench.suite import data
from bench.suite.brisal import install, missing_install, uninstall

PARTS = ("sql", "orm", "serializer", "parsing", "rendering")
LABELS = {"sql": "SQL", "orm": "ORM", "serializer": "serializer", "parsing": "parsing", "rendering": "rendering",
          "rest": "rest of Django and DRF"}


class Timers:
    """Exclusive time per part: a stack of running timers; entering one pauses the one below it."""

    def __init__(self):
        self.totals = dict.fromkeys(PARTS, 0.0)
        self.stack: list = []  # [part, time the part last started or resumed]

    @contextlib.contextmanager
    def part(self, name):
        now = time.perf_counter()
        if self.stack:
            below = self.stack[-1]
            self.totals[below[0]] += now - below[1]
        self.stack.append([name, now])
        try:
            yield
        finally:
            now = time.perf_counter()
            top = self.stack.pop()
            self.totals[top[0]] += now - top[1]
            if self.stack:
                self.stack[-1][1] = now

    def reset(self):
        self.totals = dict.fromkeys(PARTS, 0.0)


def _wrap_method(owner, name, timers, part, saved):
    original = owner.__dict__[name]

    def timed(*args, **kwargs):
        with timers.part(part):
            return original(*args, **kwargs)

    timed.__wrapped__ = original
    saved.append((owner, name, original))
    setattr(owner, name, timed)


def _wrap_property(owner, name, timers, part, saved):
    original = owner.__dict__[name]

    def timed(self):
        with timers.part(part):
            return original.fget(self)

    saved.append((owner, name, original))
    setattr(owner, name, property(timed, original.fset, original.fdel, original.__doc__))


def _timed_fetch(name, timers):
    def fetch(self, *args):
        with timers.part("sql"):
            return self.db.wrap_database_errors(getattr(self.cursor, name))(*args)

    fetch.__name__ = name
    return fetch


@contextlib.contextmanager
def instrumented(timers):
    """Wraps the measured points for the duration of the block; puts the originals back after it."""
    from django.db import connection, models
    from django.db.backends.utils import CursorWrapper
    from django.db.models.query import QuerySet
    from rest_framework import serializers as s
    from rest_framework.request import Request
    from rest_framework.response import Response

    saved: list = []
    added: list = []

    def sql(execute, sql, params, many, context):
        with timers.part("sql"):
            return execute(sql, params, many, context)

    try:
        for name in ("_fetch_all", "exists", "count"):
            _wrap_method(QuerySet, name, timers, "orm", saved)
        _wrap_method(models.Model, "save", timers, "orm", saved)
        _wrap_method(s.BaseSerializer, "save", timers, "orm", saved)
        _wrap_method(s.BaseSerializer, "is_valid", timers, "serializer", saved)
        for owner in (s.Serializer, s.ListSerializer):
            _wrap_property(owner, "data", timers, "serializer", saved)
        _wrap_method(Request, "_parse", timers, "parsing", saved)
        _wrap_property(Response, "rendered_content", timers, "rendering", saved)
        for name in CursorWrapper.WRAP_ERROR_ATTRS:  # reached through CursorWrapper.__getattr__
            if name not in CursorWrapper.__dict__:
                setattr(CursorWrapper, name, _timed_fetch(name, timers))
                added.append(name)
        with connection.execute_wrapper(sql):
            yield
    finally:
        for name in added:
            delattr(CursorWrapper, name)
        for owner, name, original in reversed(saved):
            setattr(owner, name, original)


def endpoints():
    """(name, call) of the E2E endpoints through Django's test client."""
    from django.test import Client

    from bench.suite.e2e import AUTHOR_ID, TAG_IDS, _created

    client = Client()
    body = data.create_body(AUTHOR_ID, TAG_IDS)

    def get_list():
        response = client.get("/books/")
        assert response.status_code == 200, response.status_code
        return response.content

    def post_create():
        response = client.post("/books/create/", body, content_type="application/json")
        return _created(response.status_code, response.content)

    return [("list of 100 nested books", get_list), ("create", post_create)]


def measure(call, timers, requests):
    """Seconds per request: (the whole request, {part: seconds}) averaged over `requests` calls."""
    gc.collect()
    timers.reset()
    whole = 0.0
    for _ in range(requests):
        start = time.perf_counter()
        call()
        whole += time.perf_counter() - start
    return whole / requests, {name: value / requests for name, value in timers.totals.items()}


def run(cfg):
    """The breakdown records of both endpoints, for DRF and brisal_core (rounds alternate the modes)."""
    data.seed(300)
    modes = [("DRF", uninstall)]
    reason = missing_install()
    if not reason:
        modes.append(("brisal_core", install))
    rounds = 3 if cfg.quick else 9
    requests = 5 if cfg.quick else 30
    timers = Timers()
    records = []
    for case, call in endpoints():
        for _, enter in modes:  # warm-up: first-use caches, compiled plans
            enter()
            call()
        samples = {name: [] for name, _ in modes}
        with instrumented(timers):
            for r in range(rounds):
                order = modes if r % 2 == 0 else modes[::-1]
                for name, enter in order:
                    enter()
                    samples[name].append(measure(call, timers, requests))
        uninstall()
        rows = {}
        for name, _ in modes:
            whole = statistics.median(w for w, _ in samples[name])
            parts = {part: statistics.median(p[part] for _, p in samples[name]) for part in PARTS}
            parts["rest"] = max(0.0, whole - sum(parts.values()))
            rows[name] = {"whole_s": whole, "parts_s": parts,
                          "free_serializer_ceiling": whole / (whole - parts["serializer"])}
        records.append({"scenario": "Breakdown", "case": case, "kind": "breakdown", "rows": rows,
                        "skipped": None, "note": None if not reason else f"brisal_core: {reason}"})
    return records


def _ms(seconds):
    return f"{seconds * 1e3:.2f}"


def table(records):
    """The markdown lines of the breakdown table."""
    lines = [
        "## Where the time of a request goes (Django's test client, instrumented pass)",
        "",
        "Milliseconds per request and share of the request, measured in a pass of their own with timers around "
        "SQL statements and the fetching of their rows, the ORM (`QuerySet._fetch_all`, `exists`, `count`, "
        "`save`), the serializer (`.data`, `is_valid()`), parsing (`Request._parse`) and rendering (`Response.rendered_content`); the rest is "
        "Django and DRF around them. \"ceiling\": the request's speed-up if serializing cost nothing. "
        "\"speed-up\": DRF's instrumented request time over brisal_core's.",
        "",
        "| Endpoint | mode | request ms | " + " | ".join(LABELS[p] for p in (*PARTS, "rest"))
        + " | ceiling | speed-up |",
        "|---|---|---:|" + "---:|" * (len(PARTS) + 1) + "---:|---:|",
    ]
    notes = []
    for record in records:
        rows = record["rows"]
        drf = rows.get("DRF")
        for name, row in rows.items():
            whole = row["whole_s"]
            cells = [f"{_ms(row['parts_s'][p])} ({row['parts_s'][p] / whole:.0%})" for p in (*PARTS, "rest")]
            speed = f"{drf['whole_s'] / whole:.2f}x" if drf and name != "DRF" else ""
            lines.append(f"| {record['case']} | {name} | {_ms(whole)} | " + " | ".join(cells)
                         + f" | {row['free_serializer_ceiling']:.2f}x | {speed} |")
        if record.get("note") and record["note"] not in notes:
            notes.append(record["note"])
    lines.append("")
    lines += [f"Note: {text}  " for text in notes]
    return lines + ([""] if notes else [])
