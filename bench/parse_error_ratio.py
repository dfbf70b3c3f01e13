"""Time of JSONParser.parse on a large request body that is malformed only at its last byte: DRF's own
parse against the installed one (which must give DRF's ParseError text), and a valid body of the same
size for scale.

Run: .venv/bin/python bench/parse_error_ratio.py [--megabytes N] [--rounds N]
"""

import argparse
import io
import json
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))


def body_of(megabytes):
    record = {"id": 123456, "name": "Ada Lovelace \u00e9", "email": "ada@example.com", "active": True,
              "score": 9.5, "tags": ["a", "b", "c"], "address": {"city": "London", "zip": "N1 9GU"}}
    item = json.dumps(record).encode()
    count = megabytes * 1024 * 1024 // (len(item) + 2)
    return b"[" + b", ".join([item] * count) + b"]"


def best_of(call, rounds):
    best = float("inf")
    for _ in range(rounds):
        start = time.process_time()
        call()
        best = min(best, time.process_time() - start)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--megabytes", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    import django
    from django.conf import settings

    if not settings.configured:
        settings.configure()
        django.setup()
    from rest_framework.exceptions import ParseError
    from rest_framework.parsers import JSONParser

    from brisal_core import _accel

    valid = body_of(args.megabytes)
    broken = valid[:-1] + b"x"  # "Expecting ',' delimiter" at the last character
    drf = JSONParser()

    def outcome(parse, body):
        try:
            return ("ok", parse(drf, io.BytesIO(body)))
        except ParseError as exc:
            return ("ParseError", str(exc.detail))

    for name, body in [("error at the last byte", broken), ("valid", valid)]:
        expected = outcome(_accel.ORIGINAL_PARSE, body)
        assert outcome(_accel.parse, body) == expected, name
        t_drf = best_of(lambda: outcome(_accel.ORIGINAL_PARSE, body), args.rounds)
        t_ours = best_of(lambda: outcome(_accel.parse, body), args.rounds)
        print(f"{len(body) / 1e6:.1f} MB body, {name:<24} DRF {t_drf * 1e3:8.1f} ms   installed {t_ours * 1e3:8.1f} ms"
              f"   installed / DRF {t_ours / t_drf:5.2f}")


if __name__ == "__main__":
    main()
