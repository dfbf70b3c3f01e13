"""The shared JSON corpus (JSONTestSuite cases and the benchmark documents), which lies beside the
checkout in ../shared/data/json rather than inside it."""

import pathlib

import pytest

JSON_DIR = pathlib.Path(__file__).resolve().parents[3] / "shared" / "data" / "json"
BENCHMARK_DIR = JSON_DIR / "benchmark"
DOCUMENTS = ["twitter.json", "citm_catalog.json", "canada.json", "github.json"]

# For the tests that read the corpus: skipped with the reason, rather than failing with a missing file,
# in a checkout that has no ../shared beside it.
needs_corpus = pytest.mark.skipif(not JSON_DIR.is_dir(), reason=f"the shared JSON corpus is not at {JSON_DIR}")
