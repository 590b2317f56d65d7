#!/usr/bin/python3
"""The lab's tally: per case, how many runs the driver called clean, broken
or incomplete, which part of its verdict said broken, and when.

  tally.py DIR CASE...

Every run left its directory (DIR/CASE, or DIR/CASE/runK with --repeat):
driver.rc (the driver's exit code) and table.txt (what it printed). Only
its verdict lines are read, not the copies' logs: the figures are the
driver's.

  tally.py --verdict TABLE   one run's verdict, as shell words
"""
import os
import re
import sys

OUTCOMES = {0: "clean", 1: "broken", 3: "incomplete"}


FIRST = re.compile(r"first sign after ([0-9.]+) s")


def read_verdict(text):
    """The driver's two verdict lines as it printed them: whether locking
    and data coherence were found broken, and after how many seconds."""
    v = {"locking_broken": False, "locking_first_sign": None, "coherence_checked": False,
         "coherence_broken": False, "coherence_first_sign": None, "every_copy_ran": True,
         "share_broken": False, "share_first_sign": None}
    for line in text.splitlines():
        if not line.startswith("verdict: "):
            continue
        m = FIRST.search(line)
        first = float(m.group(1)) if m else None
        if line.startswith("verdict: LOCKING FAILED"):
            v["locking_broken"], v["locking_first_sign"] = True, first
        elif line.startswith("verdict: DATA COHERENCE FAILED"):
            v["coherence_checked"] = True
            v["coherence_broken"], v["coherence_first_sign"] = True, first
        elif line.startswith("verdict: SHARE I/O FAILED"):
            v["share_broken"], v["share_first_sign"] = True, first
        elif line.startswith("verdict: data coherence clean"):
            v["coherence_checked"] = True
        if "not every copy ran" in line:
            v["every_copy_ran"] = False
    if re.search(r"^not checked: .* did not run its test", text, re.M):
        v["every_copy_ran"] = False
    return v


def load(run):
    """The driver's exit code and its verdict, or None where it left none."""
    try:
        with open(os.path.join(run, "driver.rc")) as f:
            rc = int(f.read().strip())
        with open(os.path.join(run, "table.txt"), encoding="latin-1") as f:
            return rc, read_verdict(f.read())
    except (OSError, ValueError):
        return None


WITHIN = 10.0  # seconds: a broken share should show itself by then


def spread(values):
    values = sorted(values)
    if not values:
        return ""
    if values[0] == values[-1]:
        return "%.1f s" % values[0]
    return "%.1f to %.1f s" % (values[0], values[-1])


def part(name, firsts):
    """One part of the verdict over the runs that found it broken: when its
    first sign came, as the driver put it."""
    if not firsts:
        return "%s broken in none" % name
    soon = [t for t in firsts if t is not None and t <= WITHIN]
    late = [t for t in firsts if t is not None and t > WITHIN]
    untimed = sum(1 for t in firsts if t is None)
    text = "%s broken in %d" % (name, len(firsts))
    bits = []
    if soon:
        bits.append("first sign within %.0f s in %d (%s)" % (WITHIN, len(soon), spread(soon)))
    if late:
        bits.append("later in %d (%s)" % (len(late), spread(late)))
    if untimed:
        bits.append("no time given in %d" % untimed)
    return text + ": " + ", ".join(bits)


def tally(case_dir):
    # runK/ folders with --repeat; a single run leaves its files (run.json
    # among them) in the case's folder itself.
    runs = sorted((os.path.join(case_dir, d) for d in os.listdir(case_dir)
                   if re.fullmatch(r"run\d+", d) and os.path.isdir(os.path.join(case_dir, d))),
                  key=lambda p: int(os.path.basename(p)[3:]))
    if not runs:
        runs = [case_dir]
    counts = {}
    lock_firsts, coh_firsts, either = [], [], 0
    for run in runs:
        got = load(run)
        if got is None:
            counts["no result"] = counts.get("no result", 0) + 1
            continue
        rc, v = got
        outcome = OUTCOMES.get(rc, "exit code %d" % rc)
        counts[outcome] = counts.get(outcome, 0) + 1
        times = []
        if v["locking_broken"]:
            lock_firsts.append(v["locking_first_sign"])
            times.append(v["locking_first_sign"])
        if v["coherence_broken"]:
            coh_firsts.append(v["coherence_first_sign"])
            times.append(v["coherence_first_sign"])
        if any(t is not None and t <= WITHIN for t in times):
            either += 1
    parts = ", ".join("%d %s" % (n, k) for k, n in sorted(counts.items()))
    line = "%d run%s: %s" % (len(runs), "" if len(runs) == 1 else "s", parts)
    if lock_firsts or coh_firsts:
        line += "; %s; %s; a first sign within %.0f s in %d of %d" % (
            part("locking", lock_firsts), part("data coherence", coh_firsts), WITHIN, either, len(runs))
    return line


def main(argv):
    if argv[1] == "--verdict":
        with open(argv[2], encoding="latin-1") as f:
            v = read_verdict(f.read())
        for k, x in v.items():
            print("%s=%s" % (k, "-" if x is None else str(x).lower()))
        return
    out, cases = argv[1], argv[2:]
    print("lab tally:")
    for case in cases:
        d = os.path.join(out, case)
        print("  %-17s %s" % (case, tally(d) if os.path.isdir(d) else "did not run"))


if __name__ == "__main__":
    main(sys.argv)
