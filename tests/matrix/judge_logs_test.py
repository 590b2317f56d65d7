#!/usr/bin/env python3
"""tarvelrun --judge on logs written by the real programs, and on what PCs
and people do to such logs: the same log twice, logs that hold more than
one run, runs that never met, numbers no run can write, control bytes in
a signature, logs saved again as UTF-16 or with CR line ends.
  judge_logs_test.py BUILD_DIR"""
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from tempdir import TempDir  # noqa: E402

build = sys.argv[1]
RUN = os.path.join(build, "tools", "tarvelrun")
failures = []


def check(what, ok, detail=""):
    print(("ok: " if ok else "FAILED: ") + what)
    if not ok:
        failures.append(what)
        if detail:
            print("  | " + detail.replace("\n", "\n  | "))


def tarvelrun(*args, timeout=120):
    r = subprocess.run([RUN, *args], capture_output=True, timeout=timeout)
    return r.returncode, r.stdout.decode("latin-1"), r.stderr.decode("latin-1")


def run_copies(d):
    """Two copies for 2 s: each appends one run to its log."""
    status, out, err = tarvelrun("--quiet", "--no-probe", "--file", d + "/T.LCK", "--logs", d + "/logs",
                                 "--seconds", "2", "TarvelD=A", "TarvelO=B")
    if status != 0:
        sys.exit("the copies did not run cleanly (%d): %s%s" % (status, out, err))


def verdict(out):
    return [line for line in out.splitlines() if line.startswith("verdict: ")]


def last_run(text):
    """The last run of a console log: from its last BEGIN line on."""
    at = text.rfind(b" BEGIN\r\n")
    return text[:text.rfind(b"\n", 0, at) + 1], text[text.rfind(b"\n", 0, at) + 1:]


with TempDir("tarvel-judge-logs") as d:
    logs = d + "/logs"
    a, b = logs + "/TarvelD-A.log", logs + "/TarvelO-B.log"
    run_copies(d)
    once = {p: open(p, "rb").read() for p in (a, b)}
    status, clean, err = tarvelrun("--judge", "--json", d + "/j.json", "--report", d + "/report", a, b)
    check("two logs of one run are judged clean", status == 0 and
          "verdict: no sign of broken locking in " in clean, clean + err)
    doc = json.load(open(d + "/j.json"))
    s = doc["settings"]
    check("the settings are the logs': second locks on, no forced errors, no probe, file unknown",
          (s["secondLocks"], s["forceErrors"], s["probe"], s["testFile"], s["logDir"], s["endTimeout"]) ==
          (True, False, False, None, None, None), json.dumps(s))
    check("and the table says them, unknown where the logs do not",
          "\nsettings from the logs: test file unknown; second locks on; forced errors off; longest test " in clean,
          clean)
    html = open(d + "/report/report.html").read()
    check("and the report, unknown where the logs do not",
          "<tr><th>test file</th><td>unknown</td></tr>" in html and "<tr><th>probe</th><td>off</td></tr>" in html,
          html[html.find("<h2>Settings"):][:400])
    check("the seconds are the logs' own", s["seconds"] is not None and 1 <= s["seconds"] <= 4, json.dumps(s))
    check("each copy says which run of its log was read, and how much it shared",
          [(c["logRun"], c["logRuns"]) for c in doc["copies"]] == [(1, 1), (1, 1)] and
          all(c["overlapSeconds"] >= 1 for c in doc["copies"]), json.dumps(doc["copies"][0])[:400])

    # The same log twice, or a copy of it, is one copy.
    os.link(a, d + "/hardlink.log")
    open(d + "/copy.log", "wb").write(once[a])
    for name, other, said in [("the same path", a, " is the log %s again: a log is one copy" % a),
                              ("a link to it", d + "/hardlink.log", " is the log %s again" % a),
                              ("a copy of it", d + "/copy.log", " holds the same run as %s (signature \"DOSA\"" % a)]:
        status, out, err = tarvelrun("--judge", a, b, other)
        check("a duplicate is refused: " + name, status == 2 and said in err and out == "", err + out)

    # A second run, two seconds later, appended to both logs: the last one is
    # read unless another is named.
    time.sleep(2)
    run_copies(d)
    status, out, err = tarvelrun("--judge", a, b)
    check("of a log with two runs only the last is read",
          status == 0 and out.count("read run 2 of 2 in its log") == 2, out + err)
    n = lambda text: int(re.search(r"in (\d+) cycles", text).group(1)) if "cycles" in text else -1
    status1, out1, err1 = tarvelrun("--judge", "--json", d + "/first.json", a + "@1", b + "@1")
    check("LOG@1 reads the first run, as it was judged alone",
          status1 == 0 and out1.count("read run 1 of 2") == 2 and n("\n".join(verdict(out1))) ==
          n("\n".join(verdict(clean))), out1 + err1)
    first = json.load(open(d + "/first.json"))["copies"]
    check("the copies are given as named", [c["given"] for c in first] == [a + "@1", b + "@1"],
          json.dumps([c["given"] for c in first]))
    status, out, err = tarvelrun("--judge", a + "@3", b)
    check("a run that is not there is refused", status == 2 and
          "holds 2 runs of a test: there is no run 3 (%s@1 is the first)" % a in err, err)

    # Runs that never met are no test between them.
    status, out, err = tarvelrun("--judge", "--json", d + "/apart.json", a + "@1", b + "@2")
    check("runs that share no second are not judged: exit 3", status == 3, out + err)
    check("and say so", "common window: none: the logs' runs share no second of running" in out and
          "verdict: not judged: the logs' runs share no second of running" in out, out)
    check("and count nothing", "LOCKING FAILED" not in out and "no sign of broken locking" not in out, out)
    apart = json.load(open(d + "/apart.json"))
    check("each copy's shared seconds are 0", [c["overlapSeconds"] for c in apart["copies"]] == [0, 0],
          json.dumps([c["overlapSeconds"] for c in apart["copies"]]))

    # Numbers no run can write make the log no test, named; never a clean count.
    earlier, last = last_run(open(a, "rb").read())
    contention = re.search(rb"Number of lock contentions += (\d+)", last)
    cases = [
        ("a count that overflows", rb"(Number of loops += )\d+", rb"\g<1>999999999999999999999",
         "is more than the programs can count (2147483647)"),
        ("a negative count", rb"(Number of unexpected signatures += )\d+", rb"\g<1>-5", "is a negative count"),
        ("a negative elapsed time", rb"Elapsed time +[\d.]+ minutes", b"Elapsed time  -0.50 minutes",
         "-0.50 minutes\" is no time a run takes"),
        ("a block signature another program's", rb'Signature: "DOSA"', b'Signature: "OS2A"',
         "its block's signature \"OS2A\" is not a signature of TarvelD"),
        ("lines the block does not count", rb"(Second lock testing is on\.\r\n)",
         rb"\g<1>" + last[:25] + b"Lock contention 1\r\n" + last[:25] + b"Lock contention 1\r\n" +
         (last[:25] + b"Lock contention 1\r\n") * int(contention.group(1)),
         "where its lines name"),
    ]
    for name, pattern, replacement, said in cases:
        bad = d + "/bad.log"
        open(bad, "wb").write(earlier + re.sub(pattern, replacement, last, count=1))
        status, out, err = tarvelrun("--judge", bad, b)
        check("not readable as a test: " + name, status == 3 and
              "copy 1 (Tarvel" in out and "its log is not readable as a test: " in out and said in out and
              "no sign of broken locking in" not in out, out + err)

    # A signature's control bytes are shown, never sent to the terminal.
    hostile = d + "/hostile.log"
    open(hostile, "wb").write(earlier + last.replace(b'Signature: "DOSA"', b'Signature: "DOSA\x01\x1b[2J"'))
    status, out, err = tarvelrun("--judge", hostile, b)
    check("control bytes are escaped on the terminal",
          "DOSA^A^[[2J" in out and "\x1b" not in out and "\x01" not in out, repr(out[:300]))
    open(d + "/hostile-again.log", "wb").write(open(hostile, "rb").read())
    status, out, err = tarvelrun("--judge", hostile, d + "/hostile-again.log")
    check("and in what is said on standard error",
          status == 2 and "(signature \"DOSA^A^[[2J\"" in err and "\x1b" not in err, repr(err))

    # What a PC may do to a log before it is judged: the same verdict.
    want = verdict(out1)
    for name, encode in [("UTF-16 LE with its mark", lambda t: b"\xff\xfe" + t.decode("latin-1").encode("utf-16-le")),
                         ("UTF-16 BE with its mark", lambda t: b"\xfe\xff" + t.decode("latin-1").encode("utf-16-be")),
                         ("UTF-16 LE without a mark", lambda t: t.decode("latin-1").encode("utf-16-le")),
                         ("CR line ends", lambda t: t.replace(b"\r\n", b"\r"))]:
        paths = []
        for p in (a, b):
            q = d + "/" + os.path.basename(p) + ".saved"
            first, _ = last_run(open(p, "rb").read())
            open(q, "wb").write(encode(first))
            paths.append(q)
        status, out, err = tarvelrun("--judge", *paths)
        # The host column names the log, so a starved copy's clause names the saved copy.
        check("read as written: " + name, status == 0 and [v.replace(".saved", "") for v in verdict(out)] == want, out + err)

    # TarvelW writes no BEGIN: its runs begin with its test file's line,
    # which also names the file; its workstation line names its signature.
    windowed = os.path.join(build, "windows", "TarvelW")
    if os.access(windowed, os.X_OK):
        w1, w2 = logs + "/TarvelW-W1.log", logs + "/TarvelW-W2.log"
        for _ in range(2):
            env = dict(os.environ)
            env.pop("DISPLAY", None)
            r = subprocess.run([RUN, "--quiet", "--no-probe", "--file", d + "/W.LCK", "--logs", logs,
                                "--seconds", "2", "TarvelW=W1", "TarvelW=W2"], capture_output=True, env=env,
                               timeout=120)
            if r.returncode != 0:
                sys.exit("the TarvelW copies did not run cleanly: %s" % r.stdout.decode("latin-1"))
            time.sleep(1)
        status, out, err = tarvelrun("--judge", "--json", d + "/w.json", w1, w2)
        check("TarvelW logs with two runs: the last is read", status == 0 and
              out.count("read run 2 of 2 in its log") == 2, out + err)
        check("and their own test file is the run's, named as what each PC reached",
              json.load(open(d + "/w.json"))["settings"]["testFile"] == d + "/W.LCK" and
              "not checked: whether the logs' copies used one test file: each names %s/W.LCK, as its own PC "
              "reaches it\n" % d in out, out)
        text = open(w1, "rb").read()
        bad = d + "/w-bad.log"
        open(bad, "wb").write(text.replace(b'Signature: "WINW1"', b'Signature: "WINW9"'))
        status, out, err = tarvelrun("--judge", bad, w2)
        check("a TarvelW block whose signature is not its workstation's is not readable as a test",
              status == 3 and "its block's signature \"WINW9\" is not its workstation line's \"WINW1\"" in out,
              out + err)
    else:
        print("note: no TarvelW in this build: its logs are not judged here")

print("%d failed" % len(failures))
sys.exit(1 if failures else 0)
