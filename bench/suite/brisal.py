"""The brisal_core side of the contenders, reached only through its public names.

Each helper returns None when the piece is there, or the reason it cannot be benchmarked; the scenarios
then report that contender as not available instead of failing.
"""

import importlib


def _import(path):
    module_name, _, attr = path.rpartition(":")
    try:
        module = importlib.import_module(module_name)
    except Exception as exc:  # an import that fails for any reason makes the piece unavailable
        return None, f"{module_name} does not import ({type(exc).__name__}: {exc})"
    if attr and not hasattr(module, attr):
        return None, f"{module_name}.{attr} is missing"
    return (getattr(module, attr) if attr else module), None


def missing(*paths):
    """None when every `module:attr` path resolves, else the first reason."""
    for path in paths:
        _, reason = _import(path)
        if reason:
            return reason
    return None


def missing_install():
    return missing("brisal_core:install", "brisal_core:uninstall")


def install():
    import brisal_core

    brisal_core.install()


def uninstall():
    """Restores DRF's own methods (a no-op when brisal_core cannot install)."""
    try:
        import brisal_core
    except ImportError:
        return
    if hasattr(brisal_core, "uninstall"):
        brisal_core.uninstall()


def get(path):
    obj, reason = _import(path)
    if reason:
        raise RuntimeError(reason)
    return obj
