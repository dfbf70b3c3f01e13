"""Runs one scenario in this process and writes its case records as JSON: `python -m bench.suite.worker
NAME --out FILE [--quick]`."""

import argparse
import json
import os
import shutil
import signal
import sys
import tempfile


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario")
    parser.add_argument("--out", required=True)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    # A terminated run still stops the servers it started (the finally blocks run on SystemExit).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    workdir = None
    # E2E's servers need a database file of their own to copy; the breakdown uses a file like E2E's
    if args.scenario in ("E2E", "Breakdown"):
        workdir = tempfile.mkdtemp(prefix="brisal-bench-db-")
        os.environ["BENCH_DB"] = os.path.join(workdir, "bench.sqlite3")
    try:
        from bench.suite import env

        env.setup()
        env.create_tables()
        from bench.suite.scenarios import SCENARIOS, Config

        records = SCENARIOS[args.scenario](Config(args.quick))
    finally:
        if workdir:
            shutil.rmtree(workdir, ignore_errors=True)
    with open(args.out, "w") as f:
        json.dump(records, f)


if __name__ == "__main__":
    main()
