"""A longer seeded fuzz run of from_json (and to_json on what it accepts) than the test suite makes.

Each round mutates a valid document (truncation, byte insertions and replacements from an alphabet of
JSON punctuation, digits, letters and invalid UTF-8) and checks that from_json either raises
ValueError or returns exactly what json.loads returns, and that to_json of an accepted value equals
json.dumps. Input goes in as a bytearray, whose private copy is the input and its terminating NUL, so that
a sanitizer build sees any read past that end. Run it under the sanitizer build with:

    BRISAL_SANITIZE=ON ./scripts/setup
    LD_PRELOAD=$(g++ -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc \\
        .venv-asan/bin/python bench/json_fuzz.py --rounds 200000
"""

import argparse
import json
import pathlib
import random
import struct
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
DATA = ROOT / "tests" / "data" / "json"
ALPHABET = b'{}[]",:\\/0123456789.eE+-tfnaulsrNIyu \t\r\n\x00\x1f\x7f\x80\xbf\xc3\xe2\xed\xf0\xf4\xff'


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b) or (a != a and b != b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


def sources():
    found = [path.read_bytes() for path in sorted((DATA / "test_parsing").glob("y_*.json"))]
    github = json.loads((DATA / "benchmark" / "github.json").read_bytes())
    found += [json.dumps(github[i : i + 2], ensure_ascii=i % 2 == 0).encode() for i in range(0, 20, 2)]
    return found


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 6)):
        choice = rng.random()
        at = rng.randrange(len(data) + 1)
        if choice < 0.2:
            del data[at:]
        elif choice < 0.6:
            data[at:at + rng.randint(0, 3)] = bytes(rng.choice(ALPHABET) for _ in range(rng.randint(0, 4)))
        else:
            data[at:at] = data[rng.randrange(len(data) + 1):][: rng.randint(0, 16)]
    return bytes(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=100_000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    sys.path.insert(0, str(ROOT))
    from brisal_core._brisal_core import from_json, to_json

    rng = random.Random(args.seed)
    pool = sources()
    accepted = 0
    for round_number in range(args.rounds):
        data = mutate(rng, rng.choice(pool))
        try:
            value = from_json(bytearray(data), allow_nan=rng.random() < 0.5)
        except ValueError:
            continue
        accepted += 1
        expected = json.loads(data)
        assert same(value, expected), (round_number, data)
        try:
            text = to_json(value, allow_nan=True)
        except Exception as error:  # JsonFallback for documents nested beyond the encoder's depth
            assert type(error).__name__ == "JsonFallback", (round_number, data, error)
            continue
        assert text == json.dumps(value, separators=(",", ":")).encode(), (round_number, data)
    print(f"{args.rounds} rounds, {accepted} accepted, no mismatch")


if __name__ == "__main__":
    main()
