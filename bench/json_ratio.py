"""Speed ratios of to_json and from_json on the four benchmark documents (and one API-sized object).

to_json is compared with json.dumps as DRF's JSONRenderer calls it (DRF's encoder class, compact
separators, ensure_ascii=False, U+2028/U+2029 escaped, then .encode()); from_json with json.loads.
orjson is measured too when it is installed (it is a bench-only dependency).
Run: .venv/bin/python bench/json_ratio.py [--rounds N]
"""

import argparse
import json
import pathlib
import sys
import time
import timeit

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
DATA = ROOT / "tests" / "data" / "json" / "benchmark"
DOCUMENTS = ["twitter.json", "citm_catalog.json", "canada.json", "github.json"]


def drf_render(obj):
    from rest_framework.utils.encoders import JSONEncoder

    text = json.dumps(obj, cls=JSONEncoder, ensure_ascii=False, allow_nan=False, separators=(",", ":"))
    return text.replace("\u2028", "\\u2028").replace("\u2029", "\\u2029").encode()


def measure(calls, rounds):
    """Best time per call of each callable, in CPU seconds of this process (the machine is shared, so
    wall time would count other processes), measured in interleaved rounds."""
    numbers = []
    for call in calls:
        number = 1
        while timeit.Timer(call, timer=time.process_time).timeit(number) < 0.05:
            number *= 2
        numbers.append(number)
    best = [float("inf")] * len(calls)
    for _ in range(rounds):
        for i, call in enumerate(calls):
            elapsed = timeit.Timer(call, timer=time.process_time).timeit(numbers[i]) / numbers[i]
            best[i] = min(best[i], elapsed)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    import django
    from django.conf import settings

    if not settings.configured:
        settings.configure()
        django.setup()
    from brisal_core._brisal_core import from_json, to_json

    try:
        import orjson
    except ImportError:
        orjson = None

    print(f"{'document':<18} {'op':<6} {'stdlib us':>10} {'brisal us':>10} {'ratio':>7}"
          + (f" {'orjson us':>10} {'vs orjson':>10}" if orjson else ""))
    small = {"id": 12, "name": "Ada Lovelace", "email": "ada@example.com", "active": True, "score": 9.5,
             "tags": ["a", "b"]}
    for name in DOCUMENTS + ["small object"]:
        raw = json.dumps(small).encode() if name == "small object" else (DATA / name).read_bytes()
        obj = json.loads(raw)
        assert to_json(obj, ensure_ascii=False) == drf_render(obj)
        rows = [
            ("dumps", lambda: drf_render(obj), lambda: to_json(obj, ensure_ascii=False),
             (lambda: orjson.dumps(obj)) if orjson else None),
            ("loads", lambda: json.loads(raw), lambda: from_json(raw),
             (lambda: orjson.loads(raw)) if orjson else None),
        ]
        for op, reference, ours, other in rows:
            calls = [reference, ours] + ([other] if other else [])
            times = measure(calls, args.rounds)
            t_ref, t_ours = times[0], times[1]
            line = f"{name:<18} {op:<6} {t_ref * 1e6:>10.1f} {t_ours * 1e6:>10.1f} {t_ref / t_ours:>6.2f}x"
            if other:
                line += f" {times[2] * 1e6:>10.1f} {times[2] / t_ours:>9.2f}x"
            print(line)


if __name__ == "__main__":
    main()
