"""The JSON corpus (JSONTestSuite cases and the benchmark documents) in tests/data/json."""

import pathlib

import pytest

JSON_DIR = pathlib.Path(__file__).resolve().parents[1] / "data" / "json"
BENCHMARK_DIR = JSON_DIR / "benchmark"
DOCUMENTS = ["twitter.json", "citm_catalog.json", "canada.json", "github.json"]

# For the tests that read the corpus: skipped with the reason, rather than failing with a missing file,
# where the tests run without the checkout's data (an installed copy of the tests, say).
needs_corpus = pytest.mark.skipif(not JSON_DIR.is_dir(), reason=f"the JSON corpus is not at {JSON_DIR}")
