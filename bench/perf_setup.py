"""Shared set-up of the perf_* scripts: the demo bookstore (its settings, tables and seeded rows) in this
process, with brisal_core not installed. Import it first; run the scripts with the project's venv."""

import pathlib
import random
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "demo"))

import main as demo  # noqa: E402  (configures Django exactly as the demo does)

RNG = random.Random(2026)


def seed():
    demo.seed(RNG)
