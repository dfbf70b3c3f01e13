"""The markdown report: the machine and versions, then one table per scenario of median ratios."""

import datetime
import importlib.metadata
import os
import platform
import subprocess

ORDER = ["R1", "R2", "W1", "J1", "J2", "E2E", "Scaling"]
TITLES = {
    "R1": "R1: read, many=True (1,000 books with author nested and tag keys)",
    "R2": "R2: retrieve one book, serializer construction included",
    "W1": "W1: validation (200 payloads of 10 scalar fields per call)",
    "J1": "J1: rendering JSON",
    "J2": "J2: parsing JSON (base: `from_json`)",
    "E2E": "E2E: requests through Django (with and without `install()`)",
    "Scaling": "Scaling: cost per instance as the list grows",
}
BRISAL = "brisal_core"


def _version(dist):
    try:
        return importlib.metadata.version(dist)
    except importlib.metadata.PackageNotFoundError:
        return "not installed"


def _cpu():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def _revision():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    try:
        rev = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=root, capture_output=True, text=True,
                             check=True).stdout.strip()
        dirty = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], cwd=root,
                               capture_output=True, text=True).stdout.strip()
        return rev + (" (with uncommitted changes)" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def _time(seconds):
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:.2f} µs"
    return f"{seconds * 1e9:.0f} ns"


def header(quick, elapsed):
    import platform as p

    lines = [
        "# brisal_core benchmarks",
        "",
        f"Run {datetime.datetime.now(datetime.UTC):%Y-%m-%d %H:%M} UTC on revision {_revision()}"
        + (" — **quick smoke run, not for comparison**" if quick else "") + f"; took {elapsed:.0f} s.",
        "",
        f"- Machine: {_cpu()}, {os.cpu_count()} cores, {p.system()} {p.release()}",
        f"- Python {p.python_version()} ({p.python_implementation()}), Django {_version('Django')}, "
        f"DRF {_version('djangorestframework')}, brisal_core {_version('brisal_core')}",
        f"- Peers: serpy {_version('serpy')}, pydantic {_version('pydantic')}, msgspec {_version('msgspec')}, "
        f"orjson {_version('orjson')}, gunicorn {_version('gunicorn')}",
        "",
        "Each cell is the median over the rounds of (contender time / base time), measured round by round with "
        "the contenders alternating; above 1 the base is faster. The base is brisal_core (J2: `from_json`) and "
        "its own time per unit is in the \"base time\" column. † marks a contender whose output is not "
        "DRF-exact (it was checked and differs from DRF's); every other timed contender's output was checked "
        "equal to DRF's before timing. \"n/a\" cells are explained under their table.",
        "",
    ]
    return lines


def table(scenario, records):
    names = []
    for record in records:
        for c in record["contenders"]:
            if c["name"] not in names:
                names.append(c["name"])
    lines = [f"## {TITLES.get(scenario, scenario)}", ""]
    lines.append("| Case | base time | " + " | ".join(names) + " |")
    lines.append("|---|---:|" + "---:|" * len(names))
    notes = []

    def note(text):
        if text not in notes:
            notes.append(text)
        return notes.index(text) + 1

    for record in records:
        if record.get("skipped"):
            n = note(record["skipped"])
            lines.append(f"| {record['case']} | n/a [{n}] |" + " |" * len(names))
            continue
        by_name = {c["name"]: c for c in record["contenders"]}
        base = record.get("base")
        base_entry = by_name.get(base)
        if base_entry and base_entry["median_s"]:
            base_cell = f"{_time(base_entry['median_s'])}/{record['unit']}"
            if record["unit"] == "request":
                base_cell += f" ({1 / base_entry['median_s']:,.0f} req/s)"
            if base not in (BRISAL, "from_json"):
                base_cell += f" ({base})"
        else:
            base_cell = "n/a"
        cells = []
        for name in names:
            c = by_name.get(name)
            if c is None:
                cells.append("")
            elif not c["timed"]:
                cells.append(f"n/a [{note(f'{name}: ' + c['label'])}]")
            elif name == base:
                cells.append("base")
            else:
                mark = " †" if c["label"] == "not DRF-exact" else ""
                cells.append(f"{c['ratio']:.2f}{mark}")
        lines.append(f"| {record['case']} | {base_cell} | " + " | ".join(cells) + " |")
    lines.append("")
    for i, text in enumerate(notes, 1):
        lines.append(f"[{i}] {text}  ")
    if notes:
        lines.append("")
    return lines


def render(records, failures, quick, elapsed):
    lines = header(quick, elapsed)
    for scenario in ORDER:
        chosen = [r for r in records if r["scenario"] == scenario]
        if chosen:
            lines += table(scenario, chosen)
    if failures:
        lines += ["## Scenarios that did not finish", ""] + [f"- {f}" for f in failures] + [""]
    return "\n".join(lines)
