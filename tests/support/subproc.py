"""Runs a snippet in a fresh interpreter, for behaviour that depends on the process-wide configuration."""

import subprocess
import sys
import textwrap

# The arguments of a minimal configure() call, as source text (hooks None: the snippet's plans hand
# nothing to Python, or it passes its own hooks through `configure_call`).
CONFIGURE_ARGS = {
    "empty": "None", "skip_field": "KeyError", "object_does_not_exist": "LookupError", "pk_only_object": "int",
    "manager_class": "list", "dict_factory": "dict", "resolve_callable": "None", "run_field": "None",
    "finish_field": "None",
}


def configure_call(module="native", **changes):
    """The source of `<module>.configure(...)` with CONFIGURE_ARGS, each of `changes` (source text)
    replacing its argument."""
    unknown = set(changes) - set(CONFIGURE_ARGS)
    assert not unknown, f"configure() takes no {sorted(unknown)}"
    args = {**CONFIGURE_ARGS, **changes}
    return f"{module}.configure(" + ", ".join(f"{key}={value}" for key, value in args.items()) + ")"


def run_python(*parts, cwd=None):
    """Runs the code parts (each dedented on its own, then joined) with this interpreter; fails the test
    with its output unless it exits 0. Returns its standard output."""
    code = "\n".join(textwrap.dedent(part) for part in parts)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, cwd=cwd)
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stdout}\n{result.stderr}"
    return result.stdout


def run_configured(*parts):
    """`run_python` with the extension imported as `native` and configured with CONFIGURE_ARGS first."""
    return run_python("from brisal_core import _brisal_core as native", configure_call(), *parts)
