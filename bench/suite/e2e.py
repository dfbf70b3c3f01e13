"""End to end: the list and create endpoints through Django's test client, and through gunicorn loaded by
wrk on 127.0.0.1 (both servers started and stopped here; each wrk run is bounded in time and requests)."""

import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

from bench.suite import brisal, data
from bench.suite.brisal import install, uninstall
from bench.suite.timing import Contender, run_case

BRISAL = "brisal_core"
ROOT = pathlib.Path(__file__).resolve().parents[2]
AUTHOR_ID, TAG_IDS = 1, [1, 2, 3]
MAX_REQUESTS_PER_RUN = 50_000


def _without_id(body):
    value = json.loads(body)
    value.pop("id", None)
    return value


def _created(status, body):
    if status != 201:
        raise RuntimeError(f"create answered {status}: {body[:200]!r}")
    return _without_id(body)


def test_client_cases(cfg):
    from django.test import Client

    client = Client()
    body = data.create_body(AUTHOR_ID, TAG_IDS)

    def get_list():
        response = client.get("/books/")
        assert response.status_code == 200, response.status_code
        return response.content

    def post_create():
        response = client.post("/books/create/", body, content_type="application/json")
        return _created(response.status_code, response.content)

    records = []
    for case, run in [("test client, list of 100 nested books", get_list), ("test client, create", post_create)]:
        contenders = [
            Contender("DRF", run, enter=uninstall),
            Contender(BRISAL, run, enter=install, leave=uninstall, unavailable=brisal.missing_install()),
        ]
        uninstall()
        ref = run()
        records.append(run_case("E2E", case, contenders, ref, BRISAL, cfg.rounds, cfg.target_s * 2, unit="request"))
    return records


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """One gunicorn with a single sync worker on 127.0.0.1, over its own copy of the database."""

    def __init__(self, db_file, installed, workdir):
        self.port = _free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        own_db = workdir / f"db-{int(installed)}.sqlite3"
        shutil.copyfile(db_file, own_db)
        environ = dict(os.environ, BENCH_DB=str(own_db), BENCH_INSTALL="1" if installed else "0")
        gunicorn = pathlib.Path(sys.executable).with_name("gunicorn")
        self.log = open(workdir / f"gunicorn-{int(installed)}.log", "wb")
        self.process = subprocess.Popen(
            [str(gunicorn), "--workers", "1", "--bind", f"127.0.0.1:{self.port}", "--chdir", str(ROOT),
             "--log-level", "warning", "--timeout", "60", "bench.suite.wsgi:application"],
            env=environ, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True,
        )
        deadline = time.monotonic() + 30
        while True:
            try:
                with urllib.request.urlopen(self.url + "/books/", timeout=5) as response:
                    response.read()
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError(f"gunicorn did not start; see {self.log.name}")
                time.sleep(0.2)

    def get(self, path):
        with urllib.request.urlopen(self.url + path, timeout=10) as response:
            return response.read()

    def post(self, path, body):
        request = urllib.request.Request(self.url + path, data=body, headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=10) as response:
                return response.status, response.read()
        except urllib.error.HTTPError as exc:
            return exc.code, exc.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)  # gunicorn's own graceful stop, for this server only
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def _wrk_script(workdir, name, body=None):
    lines = [
        f"local max_requests = {MAX_REQUESTS_PER_RUN}",
        "local done = 0",
        "function response(status, headers, body)",
        "  done = done + 1",
        "  if done >= max_requests then wrk.thread:stop() end",
        "end",
    ]
    if body is not None:
        lines += [
            'wrk.method = "POST"',
            'wrk.headers["Content-Type"] = "application/json"',
            f"wrk.body = [==[{body.decode()}]==]",
        ]
    path = workdir / f"{name}.lua"
    path.write_text("\n".join(lines) + "\n")
    return path


def _wrk(wrk, url, script, seconds):
    """Seconds per request of one bounded wrk run against url (one thread, four connections)."""
    result = subprocess.run(
        [wrk, "-t1", "-c4", f"-d{seconds}s", "--timeout", "5s", "-s", str(script), url],
        capture_output=True, text=True, timeout=seconds + 30,
    )
    out = result.stdout
    if result.returncode != 0:
        raise RuntimeError(f"wrk failed: {result.stderr.strip()[:200]}")
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if bad:
        raise RuntimeError(f"wrk saw {bad.group(1)} error responses from {url}")
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if not rps or float(rps.group(1)) <= 0:
        raise RuntimeError(f"wrk gave no rate: {out[-300:]}")
    return 1.0 / float(rps.group(1))


def wsgi_cases(cfg, db_file):
    cases = [("gunicorn + wrk, list of 100 nested books", "/books/", None),
             ("gunicorn + wrk, create", "/books/create/", data.create_body(AUTHOR_ID, TAG_IDS))]
    wrk = shutil.which("wrk")
    reason = None
    if wrk is None:
        reason = "wrk is not installed (scripts/bench installs Debian's wrk when it can)"
    elif brisal.missing_install():
        reason = brisal.missing_install()
    skipped = lambda why: [  # noqa: E731
        {"scenario": "E2E", "case": case, "base": None, "unit": "request", "skipped": why, "contenders": []}
        for case, _, _ in cases
    ]
    if reason and wrk is None:
        return skipped(reason)
    seconds = 1 if cfg.quick else 2
    rounds = 2 if cfg.quick else 5
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="brisal-bench-e2e-"))
    servers = []
    try:
        drf_server = Server(db_file, False, workdir)
        servers.append(drf_server)
        brisal_server = None
        if not reason:
            brisal_server = Server(db_file, True, workdir)
            servers.append(brisal_server)
        records = []
        for case, path, body in cases:
            script = _wrk_script(workdir, path.strip("/").replace("/", "-"), body)
            if body is None:
                fetch = lambda server, path=path: server.get(path)  # noqa: E731
            else:
                fetch = lambda server, path=path, body=body: _created(*server.post(path, body))  # noqa: E731
            contenders = [
                Contender("DRF", lambda: fetch(drf_server),
                          self_timed=lambda: _wrk(wrk, drf_server.url + path, script, seconds)),
                Contender(BRISAL, lambda: fetch(brisal_server), unavailable=reason,
                          self_timed=lambda: _wrk(wrk, brisal_server.url + path, script, seconds)),
            ]
            ref = fetch(drf_server)
            records.append(run_case("E2E", case, contenders, ref, BRISAL, rounds, 0, unit="request"))
        return records
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(workdir, ignore_errors=True)


def run(cfg):
    db_file = os.environ["BENCH_DB"]
    data.seed(300)
    snapshot = pathlib.Path(db_file).with_suffix(".seeded")
    from django.db import connection

    connection.close()
    shutil.copyfile(db_file, snapshot)
    records = test_client_cases(cfg)
    try:
        records += wsgi_cases(cfg, snapshot)
    except Exception as exc:  # the server rows are reported as skipped; the test client rows stay
        records += [
            {"scenario": "E2E", "case": case, "base": None, "unit": "request", "contenders": [],
             "skipped": f"the gunicorn + wrk run failed: {type(exc).__name__}: {exc}"[:300]}
            for case in ("gunicorn + wrk, list of 100 nested books", "gunicorn + wrk, create")
        ]
    return records
