"""`./scripts/bench [--quick] [--scenario NAME ...] [--output FILE]`: runs each scenario in its own process
and prints the markdown report; a full run also writes it to bench/RESULTS.md."""

import argparse
import json
import pathlib
import subprocess
import sys
import tempfile
import time

from bench.suite.report import render

ORDER = ["R1", "R2", "Everyday", "W1", "J1", "J2", "E2E", "Breakdown", "Loading", "Reverse", "Scaling"]  # scenario processes, in run order
BENCH_DIR = pathlib.Path(__file__).resolve().parents[1]


def main():
    parser = argparse.ArgumentParser(prog="scripts/bench", description=__doc__)
    parser.add_argument("--quick", action="store_true", help="a short smoke run (fewer rounds and sizes)")
    canonical = {name.lower(): name for name in ORDER}
    parser.add_argument("--scenario", action="append", choices=ORDER, metavar="NAME",
                        type=lambda text: canonical.get(text.lower(), text),
                        help=f"run only this scenario (repeatable): {', '.join(ORDER)}")
    parser.add_argument("--output", help="write the report here (default: bench/RESULTS.md for a full run, "
                                         "nowhere for a quick or filtered run)")
    args = parser.parse_args()
    chosen = [s for s in ORDER if not args.scenario or s in args.scenario]
    output = args.output or (None if args.quick or args.scenario else str(BENCH_DIR / "RESULTS.md"))

    records, failures = [], []
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="brisal-bench-") as tmp:
        for name in chosen:
            out = pathlib.Path(tmp) / f"{name}.json"
            command = [sys.executable, "-m", "bench.suite.worker", name, "--out", str(out)]
            if args.quick:
                command.append("--quick")
            print(f"-- {name} ...", file=sys.stderr, flush=True)
            t0 = time.monotonic()
            result = subprocess.run(command, cwd=BENCH_DIR.parent)
            if result.returncode != 0 or not out.exists():
                failures.append(f"{name}: the scenario process exited with {result.returncode}")
                print(f"-- {name} failed (exit {result.returncode})", file=sys.stderr, flush=True)
                continue
            records += json.loads(out.read_text())
            print(f"-- {name} done in {time.monotonic() - t0:.0f} s", file=sys.stderr, flush=True)

    text = render(records, failures, quick=args.quick, elapsed=time.monotonic() - started)
    print(text)
    if output:
        pathlib.Path(output).write_text(text)
        print(f"written to {output}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
