"""The models the benchmarks read and write."""
