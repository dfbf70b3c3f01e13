"""Runs a snippet in a fresh interpreter, for behaviour that depends on the process-wide configuration."""

import subprocess
import sys
import textwrap


def run_python(*parts):
    """Runs the code parts (each dedented on its own, then joined) with this interpreter; fails the test
    with its output unless it exits 0. Returns its standard output."""
    code = "\n".join(textwrap.dedent(part) for part in parts)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stdout}\n{result.stderr}"
    return result.stdout
