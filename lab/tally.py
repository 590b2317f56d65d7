#!/usr/bin/python3
"""The lab's tally: per case, how many runs the driver called clean, broken
or incomplete, which part of its verdict said broken, and when.

  tally.py DIR CASE...

Every run left its directory (DIR/CASE, or DIR/CASE/runK with --repeat):
driver.rc (the driver's exit code) and run.json (its --json document).
Only the document's verdict is read, not the copies' logs: the figures are
the driver's.

  tally.py --verdict RUN   one run's verdict, as shell words; RUN is its
                           run.json, or a file beside it (its table.txt)
"""
import json
import os
import re
import sys

OUTCOMES = {0: "clean", 1: "broken", 3: "incomplete"}


def tenth(seconds):
    """A first-sign time to the tenth of a second, as the driver prints it,
    so that a bound decides the same on the document as on the printed
    verdict; None where the driver gives no time."""
    return None if seconds is None else round(seconds, 1)


def read_verdict(doc):
    """The driver's verdict from its JSON document: whether locking, the
    share's I/O and data coherence were found broken, and after how many
    seconds."""
    v = doc["verdict"]
    locking, share, coherence = v["locking"], v["share"], v["coherence"]
    return {"locking_broken": bool(locking["broken"]),
            "locking_first_sign": tenth(locking["firstSign"]) if locking["broken"] else None,
            "coherence_checked": bool(coherence["checked"]),
            "coherence_broken": bool(coherence["broken"]),
            "coherence_first_sign": tenth(coherence["firstSign"]) if coherence["broken"] else None,
            "every_copy_ran": bool(v["everyCopyRan"]),
            "share_broken": bool(share["broken"]),
            "share_first_sign": tenth(share["firstSign"]) if share["broken"] else None}


def read_document(path):
    """The verdict of the document at `path` (or of the run.json beside
    it), or None where there is none to read."""
    if os.path.basename(path) != "run.json":
        path = os.path.join(os.path.dirname(path), "run.json")
    try:
        with open(path, encoding="utf-8") as f:
            return read_verdict(json.load(f))
    except (OSError, ValueError, KeyError, TypeError):
        return None


def load(run):
    """The driver's exit code and its verdict (None where it wrote no
    document), or None where it left no exit code."""
    try:
        with open(os.path.join(run, "driver.rc")) as f:
            rc = int(f.read().strip())
    except (OSError, ValueError):
        return None
    return rc, read_document(os.path.join(run, "run.json"))


VERDICT_WORDS = ("locking_broken", "locking_first_sign", "coherence_checked", "coherence_broken",
                 "coherence_first_sign", "every_copy_ran", "share_broken", "share_first_sign")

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
        # A verdict given without its document cannot be told apart; an
        # exit code of the driver's own failure is counted as it is.
        outcome = "no result" if v is None and rc in OUTCOMES else OUTCOMES.get(rc, "exit code %d" % rc)
        counts[outcome] = counts.get(outcome, 0) + 1
        if v is None:
            continue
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
        v = read_document(argv[2])
        if v is None:
            # Every word unknown: no check on them can pass.
            print("tally.py: no verdict to read beside %s" % argv[2], file=sys.stderr)
            for k in VERDICT_WORDS:
                print("%s=-" % k)
            return 1
        for k, x in v.items():
            print("%s=%s" % (k, "-" if x is None else str(x).lower()))
        return 0
    out, cases = argv[1], argv[2:]
    print("lab tally:")
    for case in cases:
        d = os.path.join(out, case)
        print("  %-17s %s" % (case, tally(d) if os.path.isdir(d) else "did not run"))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
