#!/usr/bin/python3
"""The kernel lab's table of cases, from the runs' folders.

  kernel_table.py DIR CASE...   DIR/CASE/runK/ as lab/guests.sh run left them

One row a run: ping_pong's finding (lab/ping_pong.py on the clients'
outputs), the probe's pattern, the driver's cycles a second over its common
window, its exit code and its verdict lines, shortened.
"""
import glob
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def ping_pong(run):
    outs = sorted(glob.glob(os.path.join(run, "ping_pong.*")))
    clients = [o.rsplit(".", 1)[1] for o in outs]
    if not clients:
        return "-"
    got = subprocess.run([sys.executable, os.path.join(HERE, "ping_pong.py"), str(len(clients)),
                          os.path.join(run, "ping_pong")] + clients, capture_output=True, text=True)
    return got.stdout.strip() or "-"


def short(line):
    """A verdict line without its list of probes, and only its first part
    where it names a lost lock (one line a lock)."""
    line = re.sub(r" \((?:probe [^)]*)\)", "", line)
    return line


def verdict(run):
    try:
        return "-", "skipped: " + open(os.path.join(run, "skipped")).read().strip()
    except OSError:
        pass
    try:
        text = open(os.path.join(run, "table.txt"), errors="replace").read()
    except OSError:
        return "-", "no table"
    cycles = "-"
    m = re.search(r"^all\s+\d+\s+([\d.]+)", text, re.M)
    if m:
        cycles = m.group(1)
    lines = [short(l[len("verdict: "):]) for l in text.splitlines() if l.startswith("verdict: ")]
    lost = [l for l in lines if re.match(r"LOCKING FAILED: lock of .* lost after", l)]
    lines = [l for l in lines if l not in lost]
    if lost:
        lines.append("LOCKING FAILED: %d locks lost and granted to another (lock-hold check)" % len(lost))
    return cycles, "; ".join(lines) or "no verdict"


def run_order(path):
    """run2 before run10, and a run's relock folder (runK) before its careful
    one (runK-careful)."""
    m = re.match(r"run(\d+)(.*)", os.path.basename(path))
    return (int(m.group(1)), m.group(2)) if m else (0, os.path.basename(path))


def main(argv):
    out, cases = argv[1], argv[2:]
    print("| case | run | probe pattern | ping_pong | cycles/s | exit | tarvel verdict |")
    print("|---|---|---|---|---|---|---|")
    for case in cases:
        runs = sorted(glob.glob(os.path.join(out, case, "run*")), key=run_order)
        for run in runs:
            try:
                rc = open(os.path.join(run, "driver.rc")).read().strip()
            except OSError:
                rc = "-"
            try:
                pattern = open(os.path.join(run, "pattern")).read().strip()
            except OSError:
                pattern = "relock"  # the probe's default, before runs said it
            cycles, v = verdict(run)
            number = re.match(r"run(\d*)", os.path.basename(run)).group(1)
            print("| %s | %s | %s | %s | %s | %s | %s |" % (case, number, pattern, ping_pong(run), cycles, rc, v))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
