#!/usr/bin/env python3
"""The detector matrix: for each fault, tarvelfs mounts of one backing
directory (one per workstation), a copy of the tester on each through the
run driver, and what the verdict shows.

  matrix.py --build BUILD [--row NAME]... [--repeat N] [--seconds S] [--table]
  matrix.py --build BUILD --soak CYCLES [--parallel SHARES] [--seconds S]
  matrix.py --list

Exit status: 0 every row as expected, 1 a row was not, 77 FUSE cannot be
mounted here (the reason on standard output).
"""
import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
from tempdir import TempDir  # noqa: E402

# Counters, by the names of the driver's JSON document, that a healthy share
# never shows.
BROKEN = ["unexpectedSignature", "misplacedSignature", "secondLockError", "readbackCheckError"]
NORMAL = {"spinLock", "lockContention"}  # waiting for another copy's lock
# Counters of requests the share failed: the verdict names them as its I/O failing.
SHARE_IO = ["repairFileError", "unlockError", "spinUnLock", "seekError", "seekLocationError",
            "writeError", "writeSizeError", "readError", "readSizeError"]
FORCED = {"forcedLockError", "forcedSignatureError", "unexpectedSignature"}

# name, options per mount, copies per mount, the signs any one of which
# must show (None: the run must be clean), forced errors, what it means.
ROWS = [
    dict(name="healthy", window=True, mounts=["", ""], signs=None, coherence="clean",
         meaning="the locks exclude and the data is coherent: a clean verdict can be trusted"),
    dict(name="healthy-forced", window=True, mounts=["", ""], signs="planted", force=True,
         meaning="every planted signature is found: the detectors work on this share"),
    dict(name="nolocks", window=True, mounts=["nolocks", "nolocks"], signs=["secondLockError"],
         every_cycle="secondLockError",
         meaning="the share grants every lock and holds none: no multi-user database is safe on it"),
    dict(name="mountlocks", window=True, mounts=["mountlocks", "mountlocks"],
         signs=["unexpectedSignature", "readbackCheckError", "misplacedSignature"],
         meaning="locks exclude only programs on one workstation (as sshfs): no sharing between "
                 "workstations"),
    dict(name="lockloss", window=True, mounts=["lockloss=20", "lockloss=20"],
         signs=["secondLockError", "unexpectedSignature", "readbackCheckError"],
         meaning="the server forgets granted locks (a restart without lock recovery): "
                 "updates can collide"),
    dict(name="writebehind", window=True, mounts=["writebehind=30", "writebehind=30"],
         signs=None, coherence="broken",
         meaning="writes reach the server after the unlock: updates made under the lock are lost; "
                 "the lock cycle sees it only now and then, when the lock changes hands"),
    dict(name="stale", window=True, mounts=["stale=300", "stale=300"], signs=None, coherence="broken",
         meaning="a client cache serves old data: the lock cycle cannot see it (record A is put back "
                 "before every unlock); only the data-coherence probe does"),
    dict(name="lose", mounts=["lose=51", ""], signs=["readbackCheckError"],
         meaning="the share drops acknowledged writes: data is lost without an error"),
    dict(name="torn", mounts=["torn=51", ""], signs=["readbackCheckError"],
         meaning="the share stores part of a write and reports all of it: records are corrupted"),
    dict(name="shortread", mounts=["shortread=1000", ""], signs=["readSizeError"],
         stops="version warning",
         meaning="reads come back short: programs that trust the count read garbage (a short read "
                 "of the version record ends the copy with the version warning)"),
    dict(name="error-read", mounts=["error=read:1000", ""], signs=["readError"],
         meaning="reads fail now and then (EIO): an unreliable share"),
    dict(name="error-write", mounts=["error=write:200", ""], signs=["writeError"],
         meaning="writes fail now and then (EIO): an unreliable share"),
    dict(name="error-lock", mounts=["error=lock:20"], signs=["spinLock"],
         meaning="lock requests fail now and then: alone on the share a copy spins; beside others "
                 "it looks like waiting"),
    dict(name="error-unlock", mounts=["error=unlock:20"], signs=["spinUnLock"],
         meaning="unlock requests fail now and then: locks are held longer than asked"),
    dict(name="error-flush", mounts=["error=flush:20"], signs=None, coherence="io",
         meaning="write-outs fail now and then: each copy logs its failed flush (\"Flush failed\", "
                 "no counter) and goes on, the probe counts its own; both are I/O errors of the share"),
    # The rows below are judged by the driver's JSON document: `verdict`
    # names the part of it that must be broken (locking or share), `lost_lock`
    # asks for the lock-hold check's sign ("lock of W lost after T s").
    dict(name="lockloss-hold", mounts=["lockloss=2000", "lockloss=2000"], signs=None, verdict="locking",
         lost_lock=True,
         meaning="the server forgets held locks every 2 s: only a lock held for seconds sees it; the "
                 "probes' lock-hold check finds it granted to another open file"),
    dict(name="lockloss-grant", mounts=["lockloss=grant:20", "lockloss=grant:20"], signs=None,
         verdict="locking", lost_lock=True,
         meaning="each lock is dropped 20 ms after its grant (a lease that runs out): the cycle holds its "
                 "lock for less than that; the lock-hold check does not"),
    dict(name="error-read-share", mounts=["error=read:300", ""], signs=None, verdict="share",
         meaning="failed reads are the share's I/O failing (SHARE I/O FAILED), with the probe: "
                 "not stale data, not broken locking"),
    dict(name="error-read-noprobe", mounts=["error=read:300", ""], signs=None, verdict="share", probe=False,
         meaning="the same without the probe: the copies' read errors alone make the verdict"),
    dict(name="fs-killed", mounts=["", ""], signs=None, verdict="share", kill_mount=1, probe=False,
         meaning="the first mount's file system killed 1 s into the run: its copy's test path stops "
                 "answering, which is no pass (found when the driver looks at it after the run)"),
    dict(name="delay", window=True, mounts=["delay=1:0.5", "delay=1:0.5"], signs=None, coherence="clean",
         meaning="a slow share is not a broken one: fewer cycles, a clean verdict"),
    dict(name="lockdelay", window=True, mounts=["lockdelay=20", "lockdelay=20"], signs=None,
         coherence="clean",
         meaning="slow lock grants are not a failure: fewer cycles, a clean verdict"),
]
PROGRAMS = ["TarvelD", "TarvelO", "TarvelW"]


def no_fuse():
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "no usable /dev/fuse"
    if not shutil.which("fusermount3"):
        return "no fusermount3 (package fuse3)"
    return ""


def mounted(point):
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == point for line in f)


def reference_file(path):
    """The 2086-byte test file a console program makes."""
    data = bytearray()
    for k in range(26):
        data += bytes(k + j + 32 for j in range(80))
    data += b"v1.10 "
    with open(path, "wb") as f:
        f.write(data)


class Share:
    """A backing directory and one tarvelfs mount per workstation."""

    def __init__(self, build, options):
        self.exe = os.path.join(build, "tools", "tarvelfs", "tarvelfs")
        self.tmp = TempDir("tarvel-faults-mx")
        self.dir = self.tmp.path
        self.backing = os.path.join(self.dir, "backing")
        os.mkdir(self.backing)
        self.points, self.procs = [], []
        for i, opts in enumerate(options):
            point = os.path.join(self.dir, "m%d" % (i + 1))
            os.mkdir(point)
            args = [self.exe, self.backing, point, "-f"] + (["-o", opts] if opts else [])
            self.procs.append(subprocess.Popen(args, stderr=subprocess.PIPE, text=True))
            self.points.append(point)
        for point, proc in zip(self.points, self.procs):
            for _ in range(250):
                if mounted(point) or proc.poll() is not None:
                    break
                time.sleep(0.02)
            if not mounted(point):
                err = proc.stderr.read() if proc.poll() is not None else ""
                self.close()
                raise RuntimeError("tarvelfs did not mount %s: %s" % (point, err.strip()))

    def close(self):
        # An unmount right after the last close can find the mount busy for
        # a moment (FUSE releases files after close returns): try again,
        # and only at the end detach it lazily.
        for point in self.points:
            until = time.monotonic() + 5
            while mounted(point) and time.monotonic() < until:
                if subprocess.run(["fusermount3", "-u", point], stderr=subprocess.DEVNULL).returncode != 0:
                    time.sleep(0.1)
            if mounted(point):
                subprocess.run(["fusermount3", "-u", "-z", point], check=False)
        for proc in self.procs:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.tmp.cleanup()


START_LINES = ("Second lock testing", "Random error generation", "File handle used for this test",
               "Lockfile name: ", "Logfile name: ")
STAMP = re.compile(r"^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} (.*)$")


def log_state(path):
    """(began, signed) for a log: the test has started; it shows a sign."""
    try:
        with open(path, "rb") as f:
            text = f.read().decode("latin-1").replace("\r\n", "\n")  # CR LF or LF
    except OSError:
        return False, False
    began, signed = False, False
    for line in text.split("\n"):
        m = STAMP.match(line)
        if m:
            msg = m.group(1)
            if msg.endswith(" BEGIN") or msg.startswith("Workstation ID: "):
                began = True
                continue
            if msg.startswith(START_LINES) or msg.endswith(" END") or msg.startswith(
                    ("Forced ", "Lock contention")):
                continue
            signed = True
        elif began and re.match(r"^[0-9A-F]{2} ", line):
            signed = True  # a dump with no line of its own: a read-back error
        elif line.startswith("Signature: "):
            break
    return began, signed


def run_row(build, row, seconds, copies_per_mount=None, window=False):
    """Runs one row once; returns a dict of what was seen. With `window`
    one more mount, like the row's last, carries a TarvelW. Beside the
    copies, the driver runs its data-coherence probe on every mount, on a
    side file next to the test file."""
    mounts = row["mounts"] + (row["mounts"][-1:] if window else [])
    share = Share(build, mounts)
    procs = []
    try:
        reference_file(os.path.join(share.backing, "LOCKTST.LCK"))
        logs = os.path.join(share.dir, "logs")
        os.mkdir(logs)
        names = list(copies_per_mount or [PROGRAMS[i % 2] for i in range(len(share.points))])
        if window:
            names[-1] = "TarvelW"
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        driver = os.path.join(build, "tools", "tarvelrun")
        json_path = os.path.join(share.dir, "run.json")
        args = [driver, "--quiet", "--logs", logs, "--seconds", str(seconds),
                "--force-errors", "y" if row.get("force") else "n", "--json", json_path]
        if row.get("probe") is False:
            args.append("--no-probe")
        if row.get("kill_mount"):
            args += ["--end-timeout", "5"]
        logfiles = []
        for i, (point, program) in enumerate(zip(share.points, names)):
            ident = "M%d" % (i + 1)
            args.append("%s=%s:%s" % (program, ident, os.path.join(point, "LOCKTST.LCK")))
            logfiles.append(os.path.join(logs, "%s-%s.log" % (program, ident)))
        t_start = time.monotonic()
        run = subprocess.Popen(args, stdout=subprocess.PIPE, text=True, env=env)
        procs.append(run)
        began = [None] * len(logfiles)
        first_sign = None
        killed_at = None
        while run.poll() is None:
            now = time.monotonic()
            if row.get("kill_mount") and killed_at is None and None not in began and now - max(began) >= 1:
                share.procs[row["kill_mount"] - 1].kill()
                killed_at = now
            for i, log in enumerate(logfiles):
                b, sgn = log_state(log)
                if b and began[i] is None:
                    began[i] = now
                if sgn and first_sign is None:
                    first_sign = now
            time.sleep(0.02)
        out = run.stdout.read()
        t_driver = time.monotonic() - t_start
        started = [b for b in began if b is not None]
        all_running = max(started) if len(started) == len(logfiles) else None
        seconds_to_sign = None
        if first_sign is not None and all_running is not None:
            seconds_to_sign = max(0.0, first_sign - all_running)
        with open(os.path.join(share.backing, "LOCKTST.LCK"), "rb") as f:
            left_planted = b"FORCE SIGNATURE ERROR" in f.read(80)
        doc = read_document(json_path)
        copies = copies_of(doc)
        total = {}
        for c in copies:
            for k, v in c["events"].items():
                total[k] = total.get(k, 0) + v
        if row.get("verdict") and doc:
            # The driver's own first-sign time of the part that must be
            # broken, from the moment every copy ran.
            seconds_to_sign = doc["verdict"][row["verdict"]]["firstSign"]
        return dict(out=out, total=total, copies=copies, problems=[c["problem"] for c in copies if c["problem"]],
                    rate=sum(c["rate"] for c in copies), loops=sum(c["loops"] for c in copies),
                    seconds_to_sign=seconds_to_sign, left_planted=left_planted, probe=coherence_of(doc),
                    driver_seconds=t_driver, doc=doc, status=run.returncode,
                    verdict=doc["verdict"]["lines"] if doc else [])
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        share.close()


def read_document(path):
    """The driver's JSON document, or None where it wrote none (or only part
    of one)."""
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except (OSError, ValueError):
        return None
    return doc if isinstance(doc, dict) and doc.get("format") == "tarvelrun-result" else None


def copies_of(doc):
    """Each copy's cycles, rate, counters other than the loops that are not
    0 (its events), and the problem the driver named, from the document."""
    copies = []
    for c in doc["copies"] if doc else []:
        counters = c["counters"] or {}
        label = "copy %d (%s %s%s)" % (c["index"], c["program"], c["signature"] or c["id"],
                                       " on " + c["host"] if c["host"] else "")
        copies.append(dict(program=c["program"], id=c["signature"] or c["id"], loops=counters.get("loopCount", 0),
                           rate=c["loopsPerSecond"] or 0.0, problem=c["problem"] and label + ": " + c["problem"],
                           events={k: v for k, v in counters.items() if v and k != "loopCount"}))
    return copies


def sign_counts(signs):
    return {s["counter"]: s["count"] for s in signs if s["counter"]}


def coherence_of(doc):
    """The driver's verdict on data coherence, from its probes on every
    mount: counts of each sign and the first one's time, or None when it
    was not checked. The probes' I/O errors are in the verdict on the
    share's I/O."""
    if not doc or not doc["verdict"]["coherence"]["checked"]:
        return None
    v = doc["verdict"]
    found = sign_counts(v["coherence"]["signs"])
    first = v["coherence"]["firstSign"] if v["coherence"]["broken"] else None
    return dict(stale=found.get("stale", 0), damaged=found.get("damaged", 0), lost=found.get("lost", 0),
                errors=sign_counts(v["share"]["signs"]).get("errors", 0), first=first,
                increments=doc["probe"]["increments"])


def named(doc):
    """The verdict's own words for the counters it names, by code name."""
    v = doc["verdict"] if doc else {}
    return {s["counter"]: s["name"] for part in ("locking", "share", "coherence") if part in v
            for s in v[part]["signs"] if s["counter"]}


def shown(codes, results):
    """Counters by the words the verdicts of these runs used for them, else
    by their code names."""
    words = {}
    for r in results:
        words.update(named(r["doc"]))
    return [words.get(k, k) for k in codes]


NTH_FAULT = re.compile(r"^(lose|torn|shortread)=(\d+)$|^error=(read|write):(\d+)$")
# What one cycle with the lock asks of the test file: a signature and record
# A written, each read back; the version record and 26 records read.
CALLS_PER_CYCLE = {"write": 2, "read": 29}


def unreached(row, seen, problem, bound):
    """True when a fault of every Nth call was not seen, and the copy on the
    faulty mount made too few cycles with the lock in the run to make N such
    calls on the test file, or when it was seen only after the bound, and the
    copy had made too few by then (by its screens): the mount counts each
    file's calls on their own, so that copy meets the fault at the same cycle
    of its own in every run, but a copy starved of the lock beside a fast one
    may reach that cycle late or never, which proves nothing either way."""
    m = NTH_FAULT.match(row["mounts"][0])
    late = problem.startswith("first sign after ") and "later than" in problem
    # A row judged by the driver's document says "exit status 0" where the
    # others say "none of": the same nothing seen.
    clean = problem.startswith("exit status 0, not 1")
    if not m or not (problem.startswith("none of") or late or clean) or not seen["copies"]:
        return False
    kind = {"lose": "write", "torn": "write", "shortread": "read"}.get(m.group(1), m.group(3))
    every = int(m.group(2) or m.group(4))
    copy = seen["copies"][0]
    with_lock = copy["loops"] - copy["events"].get("lockContention", 0)
    if late:
        # The fault's cycle came, and its sign at once; only whether it came
        # within the bound is in question.
        with_lock = cycles_by(seen["doc"], seen["doc"] and max(
            c["startedAtSeconds"] or 0 for c in seen["doc"]["copies"]) + bound)
    return with_lock * CALLS_PER_CYCLE[kind] < every


def cycles_by(doc, t):
    """The first copy's cycles with the lock by its last screen at or
    before `t` seconds of the run, 0 where none is known."""
    samples = doc["copies"][0]["samples"] if doc else None
    if not samples or not samples["t"]:
        return 0
    counters = samples["counters"]
    made = [loops - contended for at, loops, contended in
            zip(samples["t"], counters["loopCount"], counters["lockContention"]) if at <= t]
    return max(made, default=0)


def judge_document(row, seen, bound):
    """A row judged by the driver's JSON document: the part of the verdict
    it names is broken, the others are not, the exit status is 1, and the
    first sign comes within the bound."""
    doc = seen["doc"]
    if doc is None:
        return "the driver wrote no JSON document"
    v = doc["verdict"]
    part = row["verdict"]
    if seen["status"] != 1 or doc["exitStatus"] != 1:
        return "exit status %s, not 1: %s" % (seen["status"], v["lines"])
    if not v[part]["broken"]:
        return "the %s part of the verdict is not broken: %s" % (part, v["lines"])
    # A failing share is not broken locking, nor stale data.
    others = [p for p in ("locking", "share") if p != part] + ["coherence"]
    if part == "share":
        wrong = [p for p in others if v[p]["broken"]]
        if wrong:
            return "the share's failing I/O was called broken %s: %s" % (" and ".join(wrong), v["lines"])
        head = "verdict: SHARE I/O FAILED: "
        if not any(line.startswith(head) for line in v["lines"]):
            return "no line names the share's failed I/O: %s" % v["lines"]
    if row.get("lost_lock"):
        probe = doc["probe"]
        if not probe["lostLocks"] or not probe["lostLockLines"]:
            return "the lock-hold check saw no lost lock: %s" % v["lines"]
        if not any(re.match(r"^verdict: LOCKING FAILED: lock of \S+ lost after [\d.]+ s, granted to ", line)
                   for line in v["lines"]):
            return "no verdict line names the lost lock: %s" % v["lines"]
    if row.get("kill_mount"):
        if not any("test paths that stopped answering" in line for line in v["lines"]):
            return "the dead file system is not named as a test path that stopped answering: %s" % v["lines"]
    t = v[part]["firstSign"]
    # A test path is looked at after the run: where its copy met no failed
    # call before, the sign comes at the end, if the verdict times it at all.
    if row.get("kill_mount"):
        return ""
    if t is None:
        return "the verdict gives no first-sign time: %s" % v["lines"]
    if t > bound:
        return "first sign after %.1f s, later than %d s" % (t, bound)
    return ""


def judge_verdict(row, seen):
    """What is wrong with the verdict's parts against the copies' counters
    and the probe: "" when the run is as expected and nothing else need be
    looked at, None when the row's signs must be looked at next."""
    v = seen["doc"]["verdict"]
    lines = "\n".join(v["lines"])
    # The verdict must name what the copies' counters show.
    locking, share = sign_counts(v["locking"]["signs"]), sign_counts(v["share"]["signs"])
    for sign in BROKEN:
        if seen["total"].get(sign, 0) > 0 and not row.get("force"):  # forced ones are explained, not named
            if not v["locking"]["broken"] or sign not in locking:
                return "the table shows %s but the verdict does not name them: %s" % (sign, lines)
    for sign in SHARE_IO:
        if seen["total"].get(sign, 0) > 0 and (not v["share"]["broken"] or sign not in share):
            return "the table shows %s but the verdict does not name the share's I/O: %s" % (sign, lines)
    if row["signs"] is None and not row.get("force") and row.get("coherence") not in ("broken", "io"):
        # Clean: no sign of broken locking in cycles with the lock, and every copy ran.
        if v["locking"]["broken"] or not v["everyCopyRan"]:
            return "not a clean verdict: " + lines
    coherence = row.get("coherence")
    probe = seen["probe"]
    if not coherence:
        return None
    if probe is None:
        if coherence == "io" and v["share"]["broken"] and "errors" in share:
            return ""  # the share failed the probe's roll call already, and the verdict says so
        return "no probe gave its result"
    broken = probe["stale"] or probe["damaged"] or probe["lost"] or probe["errors"]
    if coherence == "clean" and broken:
        return "false sign of the probe: %s" % probe
    if coherence in ("broken", "io") and not broken:
        return "the probe saw nothing: %s" % probe
    if coherence == "io" and not v["share"]["broken"]:
        return "the verdict does not name the share's failed I/O: " + lines
    if coherence == "broken" and not v["coherence"]["broken"]:
        return "the verdict does not say the data is not coherent: " + lines
    return None


def judge(row, seen, bound=1e9):
    """What is wrong with one run of a row, or "" when it is as expected."""
    if row.get("verdict"):
        return judge_document(row, seen, bound)
    if seen["doc"] is None:
        return "the driver wrote no JSON document"
    total = seen["total"]
    problems = [p for p in seen["problems"] if not (row.get("stops") and row["stops"] in p)]
    if problems:
        return "a copy did not run: " + "; ".join(problems)
    if row.get("stops") and len(problems) < len(seen["problems"]):
        return ""  # the copy stopped at the fault, which is its sign
    if not seen["copies"] or any(c["loops"] == 0 for c in seen["copies"][:1]):
        return "no cycles"
    problem = judge_verdict(row, seen)
    if problem is not None:
        return problem
    signs = row["signs"]
    if signs is None:
        if row.get("coherence") == "broken" and row["name"] == "writebehind":
            return ""  # the cycle sees it now and then, at a change of lock holder
        extra = {k: v for k, v in total.items() if k not in NORMAL}
        return "false sign: %s" % extra if extra else ""
    if signs == "planted":
        planted = total.get("forcedSignatureError", 0) - total.get("forcedLockError", 0)
        found = total.get("unexpectedSignature", 0) + (1 if seen["left_planted"] else 0)
        if planted <= 0:
            return "no signature was planted (run longer)"
        if found < planted:
            return "%d planted, %d found" % (planted, found)
        forced_locks = total.get("forcedLockError", 0)
        extra = {k: v for k, v in total.items() if k not in NORMAL | FORCED}
        if extra and not forced_locks:
            return "false sign: %s" % extra
        return ""
    if not any(total.get(s, 0) > 0 for s in signs):
        return "none of %s seen (events: %s)" % (", ".join(signs), total or "none")
    # A sign the file system gives in every cycle must be counted in every
    # cycle: a layer that stops asking would stop the count.
    every = row.get("every_cycle")
    for c in seen["copies"] if every else []:
        if c["events"].get(every, 0) != c["loops"]:
            return "%s %s %d in %d cycles: not in every cycle" % (c["id"], every, c["events"].get(every, 0),
                                                                 c["loops"])
    t = seen["seconds_to_sign"]
    if t is not None and t > bound:
        return "first sign after %.1f s, later than %d s" % (t, bound)
    return ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build")
    ap.add_argument("--row", action="append")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--seconds", type=int, default=4)
    ap.add_argument("--table", action="store_true")
    ap.add_argument("--no-window", action="store_true", help="no TarvelW copies")
    ap.add_argument("--soak", type=int, default=0)
    ap.add_argument("--parallel", type=int, default=4, help="shares at a time in a soak")
    ap.add_argument("--mounts", help="try other mount options for the rows given: OPTS/OPTS...")
    ap.add_argument("--list", action="store_true", help="the rows' names, one a line")
    args = ap.parse_args()
    if args.list:
        print("\n".join(r["name"] for r in ROWS))
        return 0
    if not args.build:
        ap.error("--build BUILD is needed")
    why = no_fuse()
    if why:
        print("skipped: " + why)
        return 77
    if args.soak:
        return soak(args)
    rows = [r for r in ROWS if not args.row or r["name"] in args.row]
    if args.row and len(rows) != len(set(args.row)):
        print("unknown row; rows: " + ", ".join(r["name"] for r in ROWS))
        return 2
    if args.mounts is not None:
        rows = [dict(r, mounts=args.mounts.split("/")) for r in rows]
    if args.no_window:
        rows = [dict(r, window=False) for r in rows]
    failed = 0
    table = []
    for row in rows:
        results = []
        for rep in range(args.repeat):
            seen = run_row(args.build, row, args.seconds, window=row.get("window", False))
            problem = judge(row, seen, args.seconds)
            # Forced errors come about once in a thousand cycles, a
            # signature left behind in half of them: a short run may plant
            # none, which proves nothing either way.
            began = time.monotonic()
            while (problem.startswith("no signature was planted") or unreached(row, seen, problem, args.seconds)) \
                    and time.monotonic() - began < 120:
                print("%-15s run %d: %d cycles, events %s: %s, once more" % (
                    row["name"], rep + 1, seen["loops"], seen["total"] or "none",
                    "nothing planted" if problem.startswith("no signature") else
                    "the copy on the faulty mount made too few cycles to meet the fault"))
                seen = run_row(args.build, row, args.seconds, window=row.get("window", False))
                problem = judge(row, seen, args.seconds)
            t = seen["seconds_to_sign"]
            note = ""
            if seen["probe"]:
                pr = seen["probe"]
                note = ", probe %s increments, %d stale, %d lost, %d errors%s" % (
                    "-" if pr["increments"] is None else pr["increments"], pr["stale"], pr["lost"], pr["errors"],
                    "" if pr["first"] is None else ", first stale %.2f s" % pr["first"])
            print("%-15s run %d: %.0f s, %6d cycles, %7.0f cycles/s, events %s, first sign %s%s%s" % (
                row["name"], rep + 1, seen["driver_seconds"], seen["loops"], seen["rate"], seen["total"] or "none",
                "-" if t is None else "%.2f s" % t, note, "" if not problem else "  FAILED: " + problem))
            sys.stdout.flush()
            if problem:
                failed += 1
                print(seen["out"])
            results.append(seen)
        table.append((row, results))
    if args.table:
        print_table(table)
    print("%d passed, %d failed" % (len(rows) * args.repeat - failed, failed))
    return 1 if failed else 0


def print_table(table):
    print()
    print("| fault (tarvelfs -o, per mount) | sign that catches it | cycles to first sign "
          "| seconds to first sign | cycles/s, all copies | what it means |")
    print("|---|---|---|---|---|---|")
    for row, results in table:
        opts = " / ".join(o or "healthy" for o in row["mounts"])
        if row.get("window"):
            opts += " / " + (row["mounts"][-1] or "healthy") + " (TarvelW)"
        if row.get("kill_mount"):
            opts += ", mount %d's tarvelfs killed" % row["kill_mount"]
        if row.get("probe") is False:
            opts += " (no probe)"
        rate = "%.0f" % statistics.median(r["rate"] for r in results)
        timed = [r for r in results if r["seconds_to_sign"] is not None]
        cycles = secs = "-"
        if row.get("verdict"):
            docs = [r["doc"] for r in results if r["doc"]]
            part = row["verdict"]
            sign = {"locking": "LOCKING FAILED", "share": "SHARE I/O FAILED"}[part]
            names = sorted({g["name"] for d in docs for g in d["verdict"][part]["signs"]})
            sign += ": " + (", ".join(names) or "nothing")
            broken = sum(1 for d in docs if d["verdict"][part]["broken"])
            sign += " (%d of %d runs)" % (broken, len(results))
            if timed:
                ts = sorted(r["seconds_to_sign"] for r in timed)
                secs = "%.2f (%.2f to %.2f)" % (statistics.median(ts), ts[0], ts[-1])
                cycles = "%d" % round(statistics.median(r["rate"] * r["seconds_to_sign"] for r in timed))
        elif row["signs"] is None and row.get("coherence") in ("broken", "io"):
            probes = [r["probe"] for r in results if r["probe"]]
            names = []
            for key, name in (("stale", "stale reads"), ("lost", "lost updates"), ("errors", "probe I/O errors")):
                if any(p[key] > 0 for p in probes):
                    names.append(name)
            sign = "probe: " + (", ".join(names) or "nothing")
            firsts = [p["first"] for p in probes if p["first"] is not None]
            secs = "%.2f" % statistics.median(firsts) if firsts else "at the end"
            seen_cycle = sorted({k for r in results for k in r["total"] if k not in NORMAL})
            if seen_cycle:
                sign += "; cycle, now and then: " + ", ".join(shown(seen_cycle, results))
        elif row["signs"] is None:
            sign = "none (clean)"
        else:
            if row["signs"] == "planted":
                sign = "unexpected signatures, as many as planted"
            else:
                seen_signs = [k for k in row["signs"] if any(r["total"].get(k, 0) > 0 for r in results)]
                sign = ", ".join(shown(seen_signs, results))
                if row.get("stops") and any(row["stops"] in p for r in results for p in r["problems"]):
                    stopped = sum(1 for r in results if any(row["stops"] in p for p in r["problems"]))
                    sign += ("; " if sign else "") + "the copy stops with the version warning (%d of %d runs)" % (
                        stopped, len(results))
                sign = sign or "-"
            if timed:
                secs = "%.2f" % statistics.median(r["seconds_to_sign"] for r in timed)
                cycles = "%d" % round(statistics.median(r["rate"] * r["seconds_to_sign"] for r in timed))
            else:
                secs = "no log line"
        print("| %s | %s | %s | %s | %s | %s |" % (opts, sign, cycles, secs, rate, row["meaning"]))
    print("| error=seek:N | cannot be injected here: the kernel answers lseek itself | - | - | - | "
          "seek failures are the host layer's system-call table's to make |")


def soak(args):
    """Healthy mounts until CYCLES cycles in all: any sign is a false one.
    Several shares run side by side, each two mounts with a TarvelD and a
    TarvelO, since one share through FUSE makes only a few hundred cycles
    a second."""
    import threading
    row = ROWS[0]
    lock = threading.Lock()
    state = dict(done=0, runs=0, false=None)
    t0 = time.monotonic()

    def worker():
        while True:
            with lock:
                if state["done"] >= args.soak or state["false"]:
                    return
            seen = run_row(args.build, row, args.seconds)
            problem = judge(row, seen)
            with lock:
                state["done"] += seen["loops"]
                state["runs"] += 1
                print("soak run %d: %d cycles (%d in all), %.0f cycles/s%s" % (
                    state["runs"], seen["loops"], state["done"], seen["rate"],
                    "" if not problem else "  FALSE SIGN: " + problem))
                sys.stdout.flush()
                if problem:
                    state["false"] = seen["out"]

    threads = [threading.Thread(target=worker) for _ in range(args.parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if state["false"]:
        print(state["false"])
        return 1
    print("healthy: no false sign in %d cycles (%d runs of %d s, %d shares at a time, %.0f s)" % (
        state["done"], state["runs"], args.seconds, args.parallel, time.monotonic() - t0))
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))
    sys.exit(main())
