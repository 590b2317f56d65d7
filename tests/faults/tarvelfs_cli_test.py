#!/usr/bin/env python3
"""tarvelfs's command line as fuse_opt_parse reads it for us: the lists'
shapes it cannot tell apart itself (an empty list, a trailing comma, an
empty item, a last -o without its list), which of two faults is told, and
where --help goes. Nothing is mounted: a command line that parses goes on
to refuse the missing backing directory (status 1).
  tarvelfs_cli_test.py TARVELFS"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from tempdir import TempDir  # noqa: E402

fs = sys.argv[1]
EMPTY = "option '': empty option (two commas, or a comma at an end?)"
LOSE0 = "option 'lose=0': needs a whole count above 0, as lose=1000 (every 1000th write)"
PARSED = "backing directory DIR/missing: No such file or directory"

# (name, arguments after BACKING MOUNT, status, standard error after
# "tarvelfs: " (USAGE: the usage; None: nothing), what standard output starts with)
CASES = [
    ("empty list", ["-o", ""], 2, "-o needs a list of options", ""),
    ("empty second list", ["-o", "lose=5", "-o", ""], 2, "-o needs a list of options", ""),
    ("trailing comma", ["-o", "lose=5,"], 2, "option list 'lose=5,' ends in a comma", ""),
    ("lone comma", ["-o", ","], 2, EMPTY, ""),
    ("two trailing commas", ["-o", "lose=5,,"], 2, EMPTY, ""),
    ("leading comma", ["-o", ",lose=5"], 2, EMPTY, ""),
    ("empty item in the second list", ["-o", "lose=5", "-o", "torn=3,,shortread=2"], 2, EMPTY, ""),
    ("trailing comma in the first list", ["-o", "lose=5,", "-o", ","], 2,
     "option list 'lose=5,' ends in a comma", ""),
    ("empty name", ["-o", "=5"], 2, "option '=5': empty option (two commas, or a comma at an end?)", ""),
    ("bad item before the trailing comma", ["-o", "lose=0,"], 2, LOSE0, ""),
    ("bad list before a last -o", ["-o", "lose=0", "-o"], 2, LOSE0, ""),
    ("good list before a last -o", ["-o", "lose=5", "-o"], 2, "-o needs a list of options", ""),
    ("joined list", ["-olose=0"], 2, LOSE0, ""),
    ("valued option without a value", ["-o", "stale"], 2,
     "option 'stale': needs a time in milliseconds above 0, as stale=200", ""),
    ("flag with an empty value", ["-o", "allow_other="], 2, "option 'allow_other=': takes no value", ""),
    ("a backslash as typed", ["-o", "lose=1\\0"], 2,
     "option 'lose=1\\0': needs a whole count above 0, as lose=1000 (every 1000th write)", ""),
    ("a backslash before a comma as typed", ["-o", "lose=5\\,torn=3"], 2,
     "option 'lose=5\\': needs a whole count above 0, as lose=1000 (every 1000th write)", ""),
    ("lists add up", ["-o", "lose=5", "-olockdelay=2", "-f", "-o", "error=close:3,delay=1:1"], 1, PARSED, ""),
    ("a later value wins", ["-o", "lose=5,lose=6"], 1, PARSED, ""),
    ("help before a fault", ["-h", "-o", "frob"], 0, None, "usage: tarvelfs BACKING MOUNTPOINT"),
    ("fault before help", ["-o", "frob", "--help"], 2,
     "unknown option 'frob' (known: nolocks, mountlocks, stale=MS, writebehind=MS, lose=N, torn=N, "
     "shortread=N, busyunlink, error=KIND:N, delay=MS[:JITTER], lockdelay=MS, lockloss=[grant:]MS, allow_other)", ""),
    ("three folders", ["-o", "lose=5", "EXTRA"], 2, "USAGE", ""),
]

failures = []
with TempDir("tarvel-fs-cli") as d:
    for name, args, status, err, out in CASES:
        args = [d + "/missing", d] + [d + "/x" if a == "EXTRA" else a for a in args]
        r = subprocess.run([fs, *args], capture_output=True, text=True, timeout=30)
        if err == "USAGE":
            err_ok = r.stderr.startswith("usage: tarvelfs BACKING MOUNTPOINT")
        else:
            err_ok = r.stderr == ("" if err is None else "tarvelfs: " + err.replace("DIR", d) + "\n")
        if r.returncode != status or not err_ok or not r.stdout.startswith(out):
            failures.append(f"{name}: {args[2:]}: status {r.returncode} (want {status}), "
                            f"stderr {r.stderr!r} (want {err!r}), stdout {r.stdout[:40]!r}")

for f in failures:
    print("FAIL:", f)
if not failures:
    print(f"ok: {len(CASES)} command lines read as they should be")
sys.exit(1 if failures else 0)
