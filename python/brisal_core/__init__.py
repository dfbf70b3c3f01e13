"""brisal_core: a native accelerator for Django REST framework serializers, rendering and parsing.

Importing this package does not import Django or DRF and does not configure the extension; the
DRF-facing parts are imported on first use.
"""

from brisal_core import _brisal_core
from brisal_core._brisal_core import (
    STATUS_ERROR,
    STATUS_OK,
    STATUS_SKIP,
    CompiledSerializer,
    JsonFallback,
    from_json,
    is_configured,
    to_json,
)

__version__ = _brisal_core.__version__


def install() -> None:
    """Configures the extension (once per process) and patches DRF's serializer loops, JSON renderer and
    JSON parser process-wide. Idempotent."""
    from brisal_core._accel import install as _install

    _install()


def uninstall() -> None:
    """Puts DRF's original methods back."""
    from brisal_core._accel import uninstall as _uninstall

    _uninstall()


def is_installed() -> bool:
    """True while DRF is patched by `install()`."""
    import sys

    accel = sys.modules.get("brisal_core._accel")
    return accel is not None and accel.is_installed()


def compile_serializer(serializer) -> CompiledSerializer:
    """The `CompiledSerializer` of a DRF serializer instance (of the child, for a many=True list); built
    on first use and kept on that instance."""
    from brisal_core._compiler import compiled_both
    from rest_framework.serializers import ListSerializer

    target = serializer.child if isinstance(serializer, ListSerializer) else serializer
    return compiled_both(target)


def explain(serializer) -> str:
    """A readable report, one line per field: how it is read (get, repr) and validated (val, validators),
    and why any part of it runs in Python."""
    from brisal_core._explain import explain as _explain

    return _explain(serializer)


def stats(enable: bool | None = None, reset: bool = False) -> dict:
    """Runtime counters per serializer class: how many representation, list and validation calls were
    served natively (by plans shared per class, or the instance's own) and how many by DRF's loop, and
    why. `enable` switches counting on or off (off by default; also settings.BRISAL_CORE = {"STATS":
    True}); `reset` clears the counts. Returns {"enabled": bool, "serializers": {dotted class name:
    {side: {outcome: count}}}, "loading": ...} as it was before a reset; a list's entry also counts its
    items. "loading" (where model loading is available) counts the instances made natively since the
    process started, whatever `enable` says ("built": without Python code; "init": by Model.__init__'s
    native body; "from_db": rows whose from_db ran natively), and says for each installed model how its
    rows are made now and, where not natively, why. "reversal" counts the calls of Django's reverse()
    since the process started (or the last reset), whatever `enable` says: {"native": served natively,
    "django": {reason: left to Django's own function for that reason}}. "verify" counts verify mode's calls
    compared with DRF's per entry point, and its differences per class, entry point and field (whatever
    `enable` says; `reset` clears them too)."""
    from brisal_core import _accel, _reversal, _stats, _verify

    counts = _stats.snapshot()
    reversal = _reversal.counts()
    verified = _verify.snapshot()
    if reset:
        _stats.reset()
        _reversal.reset_counts()
        _verify.reset()
    if enable is not None:
        _accel.STATS = bool(enable)
    return {"enabled": _accel.STATS, "serializers": counts, **_loading_stats(), "reversal": reversal,
            "verify": verified}


def _loading_stats() -> dict:
    """{"loading": {"built", "init", "from_db", "models": {dotted model name: how its rows are made}}}, or {}
    where model loading is not available (a Django version it does not cover)."""
    from brisal_core import _accel

    if not _accel._loading_patches():
        return {}
    from django.apps import apps

    from brisal_core import _loading

    models = {f"{model.__module__}.{model.__qualname__}": _loading.how_loaded(model) for model in apps.get_models()}
    return {"loading": {"built": _loading.LOADER.built, "init": _loading.INIT.built,
                        "from_db": _loading.LOADER.built + _loading.LOADER.constructed, "models": models}}


def report(modules=(), format="table") -> str:
    """The coverage report of the configured Django project (after django.setup()): for each serializer
    class that the project defines or that its views use, how many fields are read and validated natively,
    whether its instances share plans, and why the rest runs in Python. `modules` limits it to the classes
    of those modules or packages; `format` is "table" or "json". Never raises for a class that cannot be
    built: the class's row says why. Also `python -m brisal_core report` and `manage.py brisal_report`."""
    from brisal_core._report import report as _report

    return _report(modules, format)


__all__ = [
    "STATUS_ERROR",
    "STATUS_OK",
    "STATUS_SKIP",
    "CompiledSerializer",
    "JsonFallback",
    "compile_serializer",
    "explain",
    "from_json",
    "install",
    "is_configured",
    "is_installed",
    "report",
    "stats",
    "to_json",
    "uninstall",
]
