"""Instructions per call of from_json, json.loads and orjson.loads on the benchmark documents, counted
by callgrind, so that they do not depend on the load of a shared machine.

Each count is the difference between a process that parses the document 1 + N times and one that
parses it once, divided by N: start-up and imports cancel out, and the freeing of the previous result
(which every parser pays) stays in. Needs valgrind; orjson is counted when it is installed.
Run: .venv/bin/python bench/json_instructions.py [--calls N] [document ...]
"""

import argparse
import importlib.util
import pathlib
import re
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
DATA = ROOT / "tests" / "data" / "json" / "benchmark"
DOCUMENTS = ["twitter.json", "citm_catalog.json", "canada.json", "github.json"]
CHILD = """
import json, sys
which, path, times = sys.argv[1], sys.argv[2], int(sys.argv[3])
if which == "from_json":
    from brisal_core._brisal_core import from_json as parse
elif which == "orjson.loads":
    from orjson import loads as parse
else:
    parse = json.loads
raw = open(path, "rb").read()
for _ in range(times):
    parse(raw)
"""


def instructions(which, path, times):
    with tempfile.NamedTemporaryFile("w", suffix=".py") as child:
        child.write(CHILD)
        child.flush()
        result = subprocess.run(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, child.name, which,
             str(path), str(times)],
            capture_output=True, text=True, check=True)
    return int(re.search(r"Collected : (\d+)", result.stderr).group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=5)
    parser.add_argument("documents", nargs="*", default=DOCUMENTS)
    args = parser.parse_args()
    parsers = ["from_json", "json.loads"] + (["orjson.loads"] if importlib.util.find_spec("orjson") else [])
    print(f"{'document':<18}" + "".join(f"{name:>14}" for name in parsers) + f"{'json/ours':>11}"
          + (f"{'orjson/ours':>13}" if "orjson.loads" in parsers else ""))
    for name in args.documents:
        path = DATA / name
        counts = {p: (instructions(p, path, 1 + args.calls) - instructions(p, path, 1)) / args.calls for p in parsers}
        line = f"{name:<18}" + "".join(f"{counts[p] / 1e6:>13.2f}M" for p in parsers)
        line += f"{counts['json.loads'] / counts['from_json']:>10.2f}x"
        if "orjson.loads" in counts:
            line += f"{counts['orjson.loads'] / counts['from_json']:>12.2f}x"
        print(line)


if __name__ == "__main__":
    main()
