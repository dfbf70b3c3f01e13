"""Benchmarks of brisal_core (never part of the test run); `./scripts/bench` runs the suite in bench/suite."""
