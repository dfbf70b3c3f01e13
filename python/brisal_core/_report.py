"""The coverage report of a Django project: each serializer class that the project defines or that its
views use, how many of its fields are read and validated natively, whether its instances share plans,
and why the other fields run in Python, grouped across the project.

It runs DRF's own code to build one instance of each class (no request unless the class needs one) and
the compiler's analysis of it; it does not render or validate anything and does not query the database
itself. A class that cannot be built or analysed is reported as such; nothing is raised.
"""

from __future__ import annotations

import importlib
import importlib.util
import json
import pkgutil
import re
from collections import Counter
from dataclasses import asdict, dataclass, field

# Serializers defined in these packages are not the project's own (the views' serializers are reported
# whatever their package).
FOREIGN_PACKAGES = ("rest_framework", "django", "brisal_core")
# Modules of each installed app imported to find its serializers (with the submodules of a package).
SERIALIZER_MODULES = ("serializers", "api.serializers")
ERROR_WIDTH = 300


@dataclass
class FieldRow:
    name: str
    read: list | None  # [get kind, repr kind]
    write: list | None  # [val kind, python_validators]
    read_native: bool | None
    write_native: bool | None
    reasons: list[str]


@dataclass
class ClassRow:
    name: str  # the qualified name
    module: str
    # "analysed", "base class" (a ModelSerializer without Meta.model), "not a Serializer", "failed"
    status: str
    instance: str | None = None  # how the instance was built: "no context" or "request in context"
    read_native: int = 0
    read_total: int = 0
    write_native: int = 0
    write_total: int = 0
    shared: list[str] = field(default_factory=list)  # "representation", "validation"
    not_shared: dict[str, str] = field(default_factory=dict)  # side or "class" -> why
    notes: list[str] = field(default_factory=list)  # what runs in Python for the whole class
    error: str | None = None
    views: list[str] = field(default_factory=list)  # routes whose views use the class
    fields: list[FieldRow] = field(default_factory=list)


@dataclass
class ViewRow:
    route: str
    view: str
    serializers: dict[str, str | None]  # action (or "-") -> "module.QualName", None when not known
    note: str | None = None


@dataclass
class ProjectReport:
    classes: list[ClassRow]
    views: list[ViewRow]
    reasons: list[dict]  # {"count", "unit", "reason"}, most frequent first
    problems: list[str]  # modules or URL patterns that could not be imported

    def as_dict(self) -> dict:
        return {
            "summary": summary(self),
            "classes": [asdict(row) for row in self.classes],
            "reasons": self.reasons,
            "views": [asdict(row) for row in self.views],
            "problems": self.problems,
        }


def _error(exc: BaseException) -> str:
    text = " ".join(str(exc).split())
    out = f"{type(exc).__name__}: {text}" if text else type(exc).__name__
    return out if len(out) <= ERROR_WIDTH else out[: ERROR_WIDTH - 3] + "..."


def _dotted(cls) -> str:
    return f"{cls.__module__}.{cls.__qualname__}"


def _project_class(cls) -> bool:
    return cls.__module__.partition(".")[0] not in FOREIGN_PACKAGES


# --- finding the classes -------------------------------------------------------------------------


def _import(name: str, problems: list[str]):
    try:
        if importlib.util.find_spec(name) is None:
            return None
    except (ImportError, ValueError, AttributeError):  # a parent that is not a package
        return None
    try:
        return importlib.import_module(name)
    except Exception as exc:  # a module that fails to import is reported; the others are still read
        problems.append(f"{name} could not be imported ({_error(exc)})")
        return None


def import_serializer_modules(problems: list[str]) -> None:
    """Imports the serializer modules of the installed apps (not DRF's, Django's or this package's)."""
    from django.apps import apps

    for config in apps.get_app_configs():
        if config.name.partition(".")[0] in FOREIGN_PACKAGES:
            continue
        for suffix in SERIALIZER_MODULES:
            module = _import(f"{config.name}.{suffix}", problems)
            path = getattr(module, "__path__", None)
            if path is None:
                continue
            for info in pkgutil.iter_modules(path, module.__name__ + "."):
                _import(info.name, problems)


def defined_serializers() -> list[type]:
    """Every subclass of DRF's Serializer alive in the process whose module is the project's own."""
    from rest_framework import serializers as s

    found: dict[int, type] = {}
    todo = [s.Serializer]
    while todo:
        cls = todo.pop()
        for sub in type.__subclasses__(cls):
            if id(sub) not in found:
                found[id(sub)] = sub
                todo.append(sub)
    return [cls for cls in found.values() if _project_class(cls) and not issubclass(cls, s.ListSerializer)]


def _url_patterns(problems: list[str]):
    """(route, callback) of every pattern of the root URL configuration."""
    from django.urls import get_resolver

    out: list = []

    def walk(patterns, prefix):
        for pattern in patterns:
            if hasattr(pattern, "url_patterns"):
                try:
                    inner = pattern.url_patterns
                except Exception as exc:  # an include() that does not import
                    where = f"{prefix}{pattern.pattern}"
                    problems.append(f"the URL patterns under {where} could not be read ({_error(exc)})")
                    continue
                walk(inner, prefix + str(pattern.pattern))
            else:
                out.append((prefix + str(pattern.pattern), pattern.callback))

    try:
        walk(get_resolver().url_patterns, "/")
    except Exception as exc:  # the root URL configuration does not import
        problems.append(f"the root URL configuration could not be read ({_error(exc)})")
    return out


def _fake_request(method: str = "get"):
    """A DRF Request for "/" with no authenticators: its user is the anonymous user."""
    from rest_framework.request import Request
    from rest_framework.test import APIRequestFactory

    return Request(APIRequestFactory().generic(method.upper(), "/"))


def _view_instance(cls, initkwargs, actions, action, request):
    view = cls(**initkwargs)
    view.args, view.kwargs, view.format_kwarg = (), {}, None
    view.request = request
    view.headers = {}
    if actions is not None:
        view.action_map = actions
        view.action = action
    return view


def _view_serializer(cls, initkwargs, actions, action, method):
    """(serializer class or None, note or None) of one action of a view class."""
    from rest_framework import generics

    if not issubclass(cls, generics.GenericAPIView):
        chosen = getattr(cls, "serializer_class", None)
        if isinstance(chosen, type):
            return chosen, None
        return None, "not a GenericAPIView: its code chooses its serializers"
    if cls.get_serializer_class is generics.GenericAPIView.get_serializer_class:
        chosen = initkwargs.get("serializer_class", getattr(cls, "serializer_class", None))
        if chosen is None:
            return None, "no serializer_class"
        return chosen, None
    errors = []
    for label, request in (("without a request", None), ("with a minimal request", "fake")):
        try:
            view = _view_instance(cls, initkwargs, actions, action, _fake_request(method) if request else None)
            chosen = view.get_serializer_class()
        except Exception as exc:  # the view's own code needs more than this
            errors.append(f"{label}: {_error(exc)}")
            continue
        note = None if request is None else "get_serializer_class() needed a request"
        return chosen, note
    return None, "get_serializer_class() cannot run outside a request (" + "; ".join(errors) + ")"


def view_serializers(problems: list[str]) -> tuple[list[ViewRow], dict[type, list[str]]]:
    """The DRF views of the root URL configuration with their serializer classes, and for each class the
    routes that use it."""
    from rest_framework.views import APIView

    rows = []
    used: dict[type, list[str]] = {}
    for route, callback in _url_patterns(problems):
        cls = getattr(callback, "cls", None) or getattr(callback, "view_class", None)
        if not isinstance(cls, type) or not issubclass(cls, APIView):
            continue
        initkwargs = dict(getattr(callback, "initkwargs", None) or getattr(callback, "view_initkwargs", None) or {})
        actions = getattr(callback, "actions", None)
        # (a function view's class takes the function's name, and keeps its own qualified name)
        name = cls.__qualname__ if cls.__qualname__.rpartition(".")[2] == cls.__name__ else cls.__name__
        if actions:
            pairs = [(method, action, action) for method, action in actions.items()]
        else:  # each HTTP method the view answers: get_serializer_class() may look at it
            methods = [m for m in cls.http_method_names if m not in ("options", "head") and hasattr(cls, m)]
            pairs = [(method, None, method.upper()) for method in methods or ["get"]]
        serializers: dict[str, str | None] = {}
        notes: list[str] = []
        for method, action, key in pairs:
            try:
                chosen, note = _view_serializer(cls, initkwargs, actions, action, method)
            except Exception as exc:  # a view class that cannot even be made
                chosen, note = None, f"the view cannot be built ({_error(exc)})"
            if chosen is not None and not isinstance(chosen, type):
                chosen, note = None, f"get_serializer_class() gave {type(chosen).__name__}, not a class"
            serializers[key] = None if chosen is None else _dotted(chosen)
            if chosen is not None and route not in used.setdefault(chosen, []):
                used[chosen].append(route)
            if note and note not in notes:
                notes.append(note)
        if not actions and len(set(serializers.values())) == 1:
            serializers = {"-": next(iter(serializers.values()))}
        rows.append(ViewRow(route, f"{cls.__module__}.{name}", serializers, "; ".join(notes) or None))
    return rows, used


# --- analysing one class -------------------------------------------------------------------------


def _instance_and_build(cls):
    """(how it was built, instance, compiler report), trying an empty context and then one holding a
    minimal request; raises an exception whose text gives both failures."""
    from brisal_core._compiler import _compiling_class, _Compiler

    errors = []
    for label, context in (("no context", dict), ("request in context", lambda: {"request": _fake_request()})):
        try:
            instance = cls(context=context())
            with _compiling_class(cls):
                built = _Compiler(instance).build()
        except Exception as exc:  # the class needs more than this to be built: tried again, then reported
            errors.append(_error(exc))
            continue
        return label, instance, built
    if errors[1] == errors[0]:
        raise _CannotBuild(errors[0])
    raise _CannotBuild(f"{errors[0]}; with a request in its context: {errors[1]}")


class _CannotBuild(Exception):
    pass


def _read_native(read) -> bool:
    return read[0] not in ("python", None) and "python" not in read[1]


def _write_native(write) -> bool:
    return "python" not in write[0] and not write[1]


def _class_notes(cls, instance, built) -> list[str]:
    from rest_framework import serializers as s

    notes = []
    if not built.native_write:
        notes.append(f"input runs in Python: {built.write_reason}")
    if cls.validate is not s.Serializer.validate:
        notes.append("validate() runs in Python after the fields")
    validators = getattr(instance, "validators", None) or []
    if validators:
        names = ", ".join(sorted({type(v).__name__ for v in validators}))
        notes.append(f"serializer validators run in Python after the fields ({names})")
    writable = [fld.field_name for fld in instance._writable_fields]
    if any(callable(getattr(cls, f"validate_{name}", None)) for name in writable):
        notes.append("validate_<field>() methods run in Python after their fields")
    return notes


def _own_attributes(instance) -> list[str]:
    """What the class's own construction left on the instance beyond DRF's attributes (an instance with
    any is not served by the class's shared plans)."""
    from brisal_core import _classes, _compiler, _templates

    if _templates._plain_instance(instance, built_fields_allowed=True):
        return []
    extra = set(instance.__dict__) - _templates._PLAIN_ATTRS - {"fields", _compiler.ENTRY_ATTR}
    return sorted(extra | set(_classes._instance_overrides(instance)))


def analyse(cls) -> ClassRow:
    """The report row of one serializer class; never raises for a class that cannot be built."""
    from rest_framework import serializers as s

    from brisal_core._templates import shared_sides, unshared_reasons

    row = ClassRow(cls.__qualname__, cls.__module__, "analysed")
    if not issubclass(cls, s.Serializer) or issubclass(cls, s.ListSerializer):
        row.status = "not a Serializer"
        row.error = "its own to_representation and to_internal_value run"
        return row
    if issubclass(cls, s.ModelSerializer) and getattr(getattr(cls, "Meta", None), "model", None) is None:
        row.status = "base class"
        row.error = "a ModelSerializer without Meta.model: only its subclasses are built"
        return row
    try:
        row.instance, instance, built = _instance_and_build(cls)
    except _CannotBuild as exc:
        row.status = "failed"
        row.error = str(exc)
        return row
    for rep in built.reports:
        read_native = write_native = None
        if rep.read is not None:
            read_native = _read_native(rep.read)
            row.read_total += 1
            row.read_native += read_native
        if rep.write is not None:
            write_native = built.native_write and _write_native(rep.write)
            row.write_total += 1
            row.write_native += write_native
        reasons = rep.read_reasons + [text for text in rep.write_reasons if text not in rep.read_reasons]
        if write_native is False and not rep.write_reasons and not built.native_write:
            reasons.append(f"input runs in Python: {built.write_reason}")
        row.fields.append(FieldRow(rep.name, list(rep.read) if rep.read else None,
                                   list(rep.write) if rep.write else None, read_native, write_native, reasons))
    try:
        row.notes = _class_notes(cls, instance, built)
        row.shared = shared_sides(cls)
        if len(row.shared) < 2:
            row.not_shared = unshared_reasons(cls)
        own = _own_attributes(instance)
        if row.shared and own:
            row.shared = []
            row.not_shared = {"class": f"its instances hold attributes that DRF does not set ({', '.join(own)}): "
                                       "each builds plans of its own"}
    except Exception as exc:  # the class's own validators or attributes raised: reported with the row
        row.notes.append(f"the rest of the analysis failed ({_error(exc)})")
        row.not_shared = {"class": "could not be decided"}
    return row


# --- grouping the reasons ------------------------------------------------------------------------

_NORMALISE = [
    (re.compile(r"\b(\w+)=(?:'[^']*'|\"[^\"]*\"|\S+) is checked in Python"), r"\1=... is checked in Python"),
    (re.compile(r"^method \S+ is missing$"), "the method of a SerializerMethodField is missing"),
]


def normalise(reason: str) -> str:
    """The reason with the parts that name one field's settings taken out, for grouping."""
    for pattern, replacement in _NORMALISE:
        reason = pattern.sub(replacement, reason)
    return reason


def group_reasons(rows: list[ClassRow]) -> list[dict]:
    fields: Counter = Counter()
    classes: Counter = Counter()
    for row in rows:
        for fld in row.fields:
            for reason in dict.fromkeys(normalise(text) for text in fld.reasons):
                fields[reason] += 1
            if (fld.read_native is False or fld.write_native is False) and not fld.reasons:
                fields["runs in Python (no reason recorded)"] += 1
        for note in dict.fromkeys(normalise(text) for text in row.notes):
            classes[note] += 1
    out = [{"count": n, "unit": "fields", "reason": text} for text, n in fields.items()]
    out += [{"count": n, "unit": "classes", "reason": text} for text, n in classes.items()]
    out.sort(key=lambda item: (item["unit"] != "fields", -item["count"], item["reason"]))
    return out


# --- the whole project ---------------------------------------------------------------------------


def project_report(modules: list[str] | tuple[str, ...] = ()) -> ProjectReport:
    """The report of the configured Django project (django.setup() must have run). `modules`: only the
    classes whose module is one of these or inside one of them."""
    problems: list[str] = []
    import_serializer_modules(problems)
    views, used = view_serializers(problems)
    classes = {cls: None for cls in defined_serializers()}
    for cls in used:
        classes.setdefault(cls, None)

    def wanted(cls):
        return not modules or any(cls.__module__ == m or cls.__module__.startswith(m + ".") for m in modules)

    rows = []
    for cls in sorted((c for c in classes if wanted(c)), key=lambda c: (c.__module__, c.__qualname__)):
        row = analyse(cls)
        row.views = list(used.get(cls, ()))
        rows.append(row)
    return ProjectReport(rows, views, group_reasons(rows), problems)


def summary(report: ProjectReport) -> dict:
    rows = report.classes
    analysed = [row for row in rows if row.status == "analysed"]
    return {
        "classes": len(rows),
        "analysed": len(analysed),
        "failed": sum(row.status == "failed" for row in rows),
        "read_native": sum(row.read_native for row in analysed),
        "read_total": sum(row.read_total for row in analysed),
        "write_native": sum(row.write_native for row in analysed),
        "write_total": sum(row.write_total for row in analysed),
        "shared_both": sum(len(row.shared) == 2 for row in analysed),
        "views": len(report.views),
    }


# --- output --------------------------------------------------------------------------------------


def _shared_cell(row: ClassRow) -> str:
    if row.status != "analysed":
        return f"{row.status}: {row.error}"
    if len(row.shared) == 2:
        return "yes"
    why = row.not_shared
    if "class" in why or not row.shared:
        text = why.get("class") or "; ".join(f"{side}: {text}" for side, text in why.items()) or "not shared"
        return f"no: {text}"
    missing = "validation" if row.shared == ["representation"] else "representation"
    return f"{row.shared[0]} only ({missing}: {why.get(missing, 'not shared')})"


UNITS = {"fields": ("field", "fields"), "classes": ("class", "classes")}


def _count(n: int, one: str, many: str) -> str:
    return f"{n} {one if n == 1 else many}"


def render_table(report: ProjectReport) -> str:
    rows = report.classes
    total = summary(report)
    lines = [
        f"brisal_core report: {_count(total['classes'], 'serializer class', 'serializer classes')} "
        f"({total['analysed']} analysed, "
        f"{total['failed']} could not be built), {_count(total['views'], 'DRF view', 'DRF views')}",
        f"fields read natively {total['read_native']} / {total['read_total']}, validated natively "
        f"{total['write_native']} / {total['write_total']}; "
        f"{_count(total['shared_both'], 'class shares', 'classes share')} their plans",
        "",
    ]
    table = [("class", "module", "instance", "read", "write", "shared plans")]
    for row in rows:
        analysed = row.status == "analysed"
        table.append((
            row.name,
            row.module,
            row.instance or "-",
            f"{row.read_native}/{row.read_total}" if analysed else "-",
            f"{row.write_native}/{row.write_total}" if analysed else "-",
            _shared_cell(row),
        ))
    widths = [max(len(cells[i]) for cells in table) for i in range(5)]
    for index, cells in enumerate(table):
        left = "  ".join(cells[i].ljust(widths[i]) if i < 3 else cells[i].rjust(widths[i]) for i in range(5))
        lines.append(f"{left}  {cells[5]}".rstrip())
        if index == 0:
            lines.append("  ".join("-" * w for w in widths) + "  " + "-" * len(cells[5]))
    if report.reasons:
        lines += ["", "Why the rest runs in Python (across the project):"]
        width = max(len(str(item["count"])) for item in report.reasons)
        for item in report.reasons:
            unit = _count(item["count"], *UNITS[item["unit"]])
            lines.append(f"  {unit.rjust(width + len(unit) - len(str(item['count'])))}: {item['reason']}")
    if report.views:
        lines += ["", "Views and their serializers:"]
        for view in report.views:
            names = set(view.serializers.values())
            chosen = ", ".join(
                (f"{action}: " if len(names) > 1 else "") + (name.rpartition(".")[2] if name else "?")
                for action, name in (view.serializers.items() if len(names) > 1 else [("-", names.pop())])
            )
            text = f"  {view.route}  {view.view.rpartition('.')[2]}"
            if any(view.serializers.values()):
                text += f" -> {chosen}"
            if view.note:
                text += f"  ({view.note})"
            lines.append(text)
    if report.problems:
        lines += ["", "Problems:"] + [f"  {text}" for text in report.problems]
    return "\n".join(lines) + "\n"


def render_json(report: ProjectReport) -> str:
    return json.dumps(report.as_dict(), indent=2) + "\n"


def report(modules: list[str] | tuple[str, ...] = (), format: str = "table") -> str:
    """The report of the configured Django project as text ("table") or JSON ("json")."""
    if format not in ("table", "json"):
        raise ValueError(f"format must be 'table' or 'json', not {format!r}")
    built = project_report(modules)
    return render_json(built) if format == "json" else render_table(built)
