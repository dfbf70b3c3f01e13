"""The markdown report: the machine and versions, then one table per scenario of median ratios."""

import datetime
import importlib.metadata
import os
import platform
import subprocess

ORDER = ["R1", "R2", "Everyday", "W1", "J1", "J2", "E2E", "Loading", "Reverse", "Scaling R1", "Scaling J1"]
TITLES = {
    "R1": "R1: read, many=True (1,000 books with author nested and tag keys; \"native loop alone\": "
          "`CompiledSerializer.to_representation_many` without DRF's ListSerializer around it)",
    "R2": "R2: retrieve one book, serializer construction included",
    "Everyday": "Everyday: a method field, tags by slug, the author nested and the book's link (a list of 1,000 "
                "prefetched books, one book per call with construction, and create validation per payload)",
    "W1": "W1: validation of payloads of 10 scalar fields",
    "J1": "J1: rendering JSON (`to_json`: the encoder alone, called as the renderer calls it)",
    "J2": "J2: parsing JSON (base: `from_json`)",
    "E2E": "E2E: requests through Django (with and without `install()`)",
    "Loading": "Loading: list requests through the view, DRF alone and installed (MODEL_LOADING \"views\", the "
               "default), and the same loads outside any view with \"all\" against Django's own loading",
    "Reverse": "Reverse: django.urls.reverse() per call, Django's own against brisal_core installed",
    "Scaling R1": "Scaling, R1: cost per instance as the list grows",
    "Scaling J1": "Scaling, J1: rendering that list, cost per instance",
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


def _ratio(r):
    if r >= 100:
        return f"{r:.0f}"
    if r >= 10:
        return f"{r:.1f}"
    if r >= 0.1:
        return f"{r:.2f}"
    return f"{r:.2g}"


def header(quick, elapsed):
    import platform as p

    lines = [
        "# brisal_core benchmarks",
        "",
        f"Run {datetime.datetime.now(datetime.UTC):%Y-%m-%d %H:%M} UTC on revision {_revision()}"
        + (" — **quick smoke run, not for comparison**" if quick else "") + f"; took {elapsed:.0f} s.",
        "",
        f"- Machine: {_cpu()}, {os.cpu_count()} cores, {p.system()} {p.release()}; load average at the end "
        f"{os.getloadavg()[0]:.1f} (the machine is shared; other work adds noise)",
        f"- Python {p.python_version()} ({p.python_implementation()}), Django {_version('Django')}, "
        f"DRF {_version('djangorestframework')}, brisal_core {_version('brisal_core')}",
        f"- Peers: serpy {_version('serpy')}, pydantic {_version('pydantic')}, msgspec {_version('msgspec')}, "
        f"orjson {_version('orjson')}, gunicorn {_version('gunicorn')}",
        "",
        "Each cell is the median over the rounds of (contender time / base time), measured round by round with "
        "the CPU time of the benchmark process (wall-clock requests per second for gunicorn + wrk), with "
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
                cells.append(f"{_ratio(c['ratio'])}{mark}")
        lines.append(f"| {record['case']} | {base_cell} | " + " | ".join(cells) + " |")
    lines.append("")
    for i, text in enumerate(notes, 1):
        lines.append(f"[{i}] {text}  ")
    if notes:
        lines.append("")
    return lines


# The targets brisal_core works toward: (what, scenario, case, contender, least ratio contender/base).
# A ratio of at least 1/x means "within x of that contender".
GOALS = [
    ("R1 >= 30x DRF", "R1", None, "DRF", 30),
    ("R1 no slower than the hand-written function", "R1", None, "hand-written", 1),
    ("R1 faster than serpy", "R1", None, "serpy", 1),
    ("R1 faster than pydantic v2", "R1", None, "pydantic v2", 1),
    ("R1 faster than msgspec", "R1", None, "msgspec", 1),
    ("R2 >= 3x DRF", "R2", None, "DRF", 3),
    ("W1 with construction >= 3x DRF (valid)", "W1", "with construction, valid", "DRF", 3),
    ("W1 with construction >= 3x DRF (errors)", "W1", "with construction, with errors", "DRF", 3),
    ("W1 field loop >= 10x DRF (valid)", "W1", "field loop, valid", "DRF", 10),
    ("W1 field loop within 2x of pydantic v2 (valid)", "W1", "field loop, valid", "pydantic v2", 0.5),
    *[(f"J1 >= 8x DRF ({doc})", "J1", doc, "DRF JSONRenderer", 8) for doc in
      ["R1 output (1,000 books)", "twitter.json", "citm_catalog.json", "canada.json", "github.json"]],
    *[(f"J1 within 1.3x of orjson ({doc})", "J1", doc, "orjson.dumps", 1 / 1.3) for doc in
      ["R1 output (1,000 books)", "twitter.json", "citm_catalog.json", "canada.json", "github.json"]],
    ("J2 >= 2.5x json.loads (twitter)", "J2", "twitter.json", "json.loads", 2.5),
    ("J2 >= 2.5x json.loads (citm_catalog)", "J2", "citm_catalog.json", "json.loads", 2.5),
    ("J2 >= 4x json.loads (canada)", "J2", "canada.json", "json.loads", 4),
    *[(f"J2 within 1.2x of orjson.loads ({doc})", "J2", doc, "orjson.loads", 1 / 1.2) for doc in
      ["twitter.json", "citm_catalog.json", "canada.json", "github.json"]],
    ("Loading: real models' list request >= 1.8x DRF", "Loading",
     "request: real models: 1,000 devices, select_related + two prefetches", "DRF", 1.8),
    ("Loading: real models outside views >= 1.6x Django", "Loading",
     "outside views, \"all\": real models: 1,000 devices, select_related + two prefetches", "Django", 1.6),
    ("Loading: 1,000-row list request >= 3x DRF", "Loading",
     "request: list of 1,000 books, select_related + prefetch_related", "DRF", 3),
    ("Loading: paginated page of 100 >= 2.5x DRF", "Loading",
     "request: a page of 100 of them (paginated, with its count query)", "DRF", 2.5),
    ("Loading: authors with their books >= 2.5x DRF", "Loading",
     "request: 50 authors with their 1,000 books (reverse foreign key prefetch)", "DRF", 2.5),
    *[(f"Loading: \"all\" outside views >= 2x Django ({case})", "Loading", f"outside views, \"all\": {case}", "Django", 2)
      for case in ("1,000 books, select_related + prefetch_related", "1,000 books, plain",
                   "50 authors with their books prefetched")],
    *[(f"Reverse: reverse() per call >= 10x Django ({case})", "Reverse", f"reverse() per call: {case}", "Django", 10)
      for case in ("namespaced detail, int key", "namespaced detail, slug key", "list pattern, no arguments",
                   "re_path with a named group", "i18n_patterns pattern")],
    ("E2E list >= 3x requests per second (test client)", "E2E", "test client, list of 100 nested books", "DRF", 3),
    ("E2E list >= 3x requests per second (gunicorn + wrk)", "E2E", "gunicorn + wrk, list of 100 nested books",
     "DRF", 3),
]


def goals(records):
    lines = ["## Goals", "", "| Goal | measured | met |", "|---|---:|---|"]
    for text, scenario, case, name, least in GOALS:
        found = [r for r in records if r["scenario"] == scenario and (case is None or r["case"] == case)]
        if not found:
            continue
        record = found[0]
        entry = next((c for c in record["contenders"] if c["name"] == name), None)
        if record.get("base") not in (BRISAL, "from_json") or entry is None or entry["ratio"] is None:
            lines.append(f"| {text} | n/a | not measured |")
            continue
        lines.append(f"| {text} | {_ratio(entry['ratio'])} | {'yes' if entry['ratio'] >= least else 'no'} |")
    return lines + [""] if len(lines) > 4 else []


def _median(records, case, name):
    for record in records:
        if record["case"] == case:
            for c in record["contenders"]:
                if c["name"] == name and c["median_s"]:
                    return c["median_s"]
    return None


def construction_share(scenario, records):
    """One line: how much of a call is serializer construction, for DRF and for brisal_core."""
    total_case = {"R2": "one book, serializer built per call", "W1": "with construction, valid"}.get(scenario)
    if total_case is None:
        return []
    parts = []
    for name in ("DRF", BRISAL):
        total = _median(records, total_case, name)
        built = _median(records, "construction alone (fields bound)", name)
        if total and built:
            if built > total:
                # Less time than building the fields alone: the instance never built them (the class's
                # plans are shared by its instances).
                parts.append(f"{name} none (the call is {built / total:.1f}x cheaper than building them)")
            else:
                parts.append(f"{name} {built / total:.0%}")
    line = ""
    if parts:
        line = f"Share of \"{total_case}\" spent building the serializer and its fields: {', '.join(parts)}."
    compiled = next((r for r in records if r["case"] == "construction + compile"), None)
    alone = None
    if compiled:
        alone = next((c for c in compiled["contenders"] if c["name"] == "same, without compile"), None)
    if alone and alone["ratio"] and compiled["base"] == BRISAL:
        line += f" compile_serializer is {1 - alone['ratio']:.0%} of construction + compile."
    return [line.strip(), ""] if line else []


def memory_lines(records):
    lines = []
    for record in records:
        parts = [f"{name} {record[name]:,.0f} B" for name in ("Django", BRISAL) if record.get(name) is not None]
        lines.append(f"Memory, {record['case']}: {', '.join(parts)} (tracemalloc, what the loaded list holds).")
    return lines + [""] if lines else []


def render(records, failures, quick, elapsed):
    from bench.suite import breakdown

    lines = header(quick, elapsed)
    for scenario in ORDER:
        chosen = [r for r in records if r["scenario"] == scenario and r.get("kind") != "memory"]
        if chosen:
            lines += table(scenario, chosen)
            lines += construction_share(scenario, chosen)
        lines += memory_lines([r for r in records if r["scenario"] == scenario and r.get("kind") == "memory"])
        if scenario == "E2E":
            parts = [r for r in records if r.get("kind") == "breakdown"]
            if parts:
                lines += breakdown.table(parts)
    lines += goals(records)
    if failures:
        lines += ["## Scenarios that did not finish", ""] + [f"- {f}" for f in failures] + [""]
    return "\n".join(lines)
