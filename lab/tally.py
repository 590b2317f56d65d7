#!/usr/bin/python3
"""The lab's tally: per case, how many runs the driver called clean, broken
or incomplete, which part of its verdict said broken, and when.

  tally.py DIR CASE...

Every run left its directory (DIR/CASE, or DIR/CASE/runK with --repeat):
driver.rc (the driver's exit code) and run.json (the driver's own JSON
document). Nothing here is read from the copies' logs: the figures are the
driver's.
"""
import json
import os
import sys

OUTCOMES = {0: "clean", 1: "broken", 3: "incomplete"}


def load(run):
    """The driver's exit code and its verdict, or None where it left none."""
    try:
        with open(os.path.join(run, "driver.rc")) as f:
            rc = int(f.read().strip())
    except (OSError, ValueError):
        return None
    verdict = {}
    try:
        with open(os.path.join(run, "run.json")) as f:
            verdict = json.load(f).get("verdict", {})
    except (OSError, ValueError):
        pass
    return rc, verdict


def seconds(v):
    return None if v is None or v < 0 else v


def spread(values):
    values = sorted(v for v in values if v is not None)
    if not values:
        return "-"
    if values[0] == values[-1]:
        return "%.1f s" % values[0]
    return "%.1f to %.1f s" % (values[0], values[-1])


def tally(case_dir):
    runs = sorted((os.path.join(case_dir, d) for d in os.listdir(case_dir) if d.startswith("run")),
                  key=lambda p: int(os.path.basename(p)[3:] or 0))
    if not runs:
        runs = [case_dir]
    counts = {}
    locking, coherence, firsts = 0, 0, []
    lock_firsts, coh_firsts = [], []
    for run in runs:
        got = load(run)
        if got is None:
            counts["no result"] = counts.get("no result", 0) + 1
            continue
        rc, v = got
        outcome = OUTCOMES.get(rc, "exit code %d" % rc)
        counts[outcome] = counts.get(outcome, 0) + 1
        lf = seconds(v.get("locking_first_sign")) if v.get("locking_broken") else None
        cf = seconds(v.get("coherence_first_sign")) if v.get("coherence_broken") else None
        if v.get("locking_broken"):
            locking += 1
            lock_firsts.append(lf)
        if v.get("coherence_broken"):
            coherence += 1
            coh_firsts.append(cf)
        either = [t for t in (lf, cf) if t is not None]
        if either:
            firsts.append(min(either))
    parts = ", ".join("%d %s" % (n, k) for k, n in sorted(counts.items()))
    line = "%d run%s: %s" % (len(runs), "" if len(runs) == 1 else "s", parts)
    if locking or coherence:
        line += "; locking broken in %d (first sign %s), data coherence broken in %d (first sign %s)" % (
            locking, spread(lock_firsts), coherence, spread(coh_firsts))
        line += "; first sign of either: %s" % spread(firsts)
    return line


def main(argv):
    out, cases = argv[1], argv[2:]
    print("lab tally:")
    for case in cases:
        d = os.path.join(out, case)
        print("  %-17s %s" % (case, tally(d) if os.path.isdir(d) else "did not run"))


if __name__ == "__main__":
    main(sys.argv)
