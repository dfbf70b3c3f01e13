"""Checking and timing one case: every contender's output is checked against DRF's before it is timed,
then the contenders run in alternation, round by round, and each reports the median of its rounds.

A contender is a callable doing one operation. Ratios are contender time / base time, taken per round
(the two ran back to back) and then the median over the rounds, which keeps slow drifts of a shared
machine out of the ratio.
"""

import gc
import statistics
import time
from dataclasses import dataclass, field
from typing import Any, Callable

from bench.suite.compare import first_difference


@dataclass
class Contender:
    name: str
    run: Callable[[], Any]
    # True: the output must equal the reference output, or the contender is not timed.
    # False: the label says whether it happens to equal it ("not DRF-exact" otherwise).
    exact: bool = True
    # Runs before and after each check and each timed round (outside the timing): install()/uninstall().
    enter: Callable[[], None] | None = None
    leave: Callable[[], None] | None = None
    # Maps an output to what is compared with the reference (e.g. a response body without its new id).
    normalize: Callable[[Any], Any] | None = None
    # For outputs that cannot be compared with DRF's: returns None when the output is sound, or a reason.
    sanity: Callable[[Any], str | None] | None = None
    # For contenders that measure themselves (a load generator): returns seconds per operation; `run` is
    # then only used for the output check.
    self_timed: Callable[[], float] | None = None
    # Set when the contender cannot run here (a missing package or piece); it is reported, not timed.
    unavailable: str | None = None


@dataclass
class Outcome:
    name: str
    label: str  # "DRF-exact", "not DRF-exact", "check failed: ...", "not available: ..."
    timed: bool
    seconds: list[float] = field(default_factory=list)
    ratios: list[float] = field(default_factory=list)

    def as_dict(self):
        return {
            "name": self.name,
            "label": self.label,
            "timed": self.timed,
            "median_s": statistics.median(self.seconds) if self.seconds else None,
            "ratio": statistics.median(self.ratios) if self.ratios else None,
            "rounds": len(self.seconds),
        }


def _call(contender):
    if contender.enter:
        contender.enter()
    try:
        return contender.run()
    finally:
        if contender.leave:
            contender.leave()


def check(contenders, reference_output):
    """Runs each contender once and labels it; returns the outcomes in the same order."""
    outcomes = []
    for c in contenders:
        if c.unavailable:
            outcomes.append(Outcome(c.name, f"not available: {c.unavailable}", False))
            continue
        try:
            out = _call(c)
        except Exception as exc:  # a contender that fails is reported, the others still run
            outcomes.append(Outcome(c.name, f"check failed: raised {type(exc).__name__}: {exc}"[:300], False))
            continue
        if c.sanity is not None:
            problem = c.sanity(out)
            if problem:
                outcomes.append(Outcome(c.name, f"check failed: {problem}", False))
                continue
        got = c.normalize(out) if c.normalize else out
        diff = first_difference(reference_output, got)
        if diff is None:
            outcomes.append(Outcome(c.name, "DRF-exact", True))
        elif c.exact:
            outcomes.append(Outcome(c.name, f"check failed: differs from DRF at {diff}"[:300], False))
        else:
            outcomes.append(Outcome(c.name, "not DRF-exact", True))
    return outcomes


def _time_once(contender, loops):
    if contender.enter:
        contender.enter()
    try:
        if contender.self_timed is not None:
            return contender.self_timed()
        run = contender.run
        gc.collect()
        start = time.process_time()
        for _ in range(loops):
            run()
        elapsed = time.process_time() - start
    finally:
        if contender.leave:
            contender.leave()
    return elapsed / loops


def measure(contenders, outcomes, base_name, rounds, target_s):
    """Times the checked contenders in alternation; fills seconds and ratios of the outcomes."""
    live = [(c, o) for c, o in zip(contenders, outcomes) if o.timed]
    if not live:
        return None
    loops = {}
    for c, _ in live:
        if c.self_timed is not None:
            loops[c.name] = 1
            continue
        _time_once(c, 1)  # warm-up: first-use caches, imports, compiled plans
        one = _time_once(c, 1)
        loops[c.name] = max(1, min(100_000, round(target_s / max(one, 1e-9))))
    per_round = []
    for r in range(rounds):
        order = live[r % len(live):] + live[: r % len(live)]
        if r % 2:
            order.reverse()
        times = {}
        for c, o in order:
            t = _time_once(c, loops[c.name])
            times[c.name] = t
            o.seconds.append(t)
        per_round.append(times)
    base = base_name if any(c.name == base_name for c, _ in live) else live[0][0].name
    for c, o in live:
        o.ratios = [t[c.name] / t[base] for t in per_round]
    return base


def run_case(scenario, case, contenders, reference_output, base_name, rounds, target_s, unit="op", per=1):
    """Checks and times one case; returns its JSON-ready record. `per`: units done by one call (times
    are reported per unit)."""
    outcomes = check(contenders, reference_output)
    base = measure(contenders, outcomes, base_name, rounds, target_s)
    for c, o in zip(contenders, outcomes):
        if c.self_timed is None:
            o.seconds = [t / per for t in o.seconds]
    return {
        "scenario": scenario,
        "case": case,
        "base": base,
        "unit": unit,
        "contenders": [o.as_dict() for o in outcomes],
    }
