"""The benchmark suite: brisal_core against DRF and its peers, one process per scenario.

`python -m bench.suite` (through `./scripts/bench`) runs it; see bench/suite/__main__.py.
"""
