#!/usr/bin/env python3
"""The cycle rate of TarvelD.exe under Wine against its floor: floor.exe, a
bare loop of the same Win32 calls under the same Wine, on one test file in a
temporary folder, with a Wine prefix of its own that is ended afterwards.

   python3 bench/wine_cycle.py [--build build-win] [--rounds 6] [--seconds 10]
                               [--cpu N] [--server-cpu M] [--relay]

Both programs are timed the same way, from outside: each writes "Number of
loops = N" whenever the calendar second has changed, and the rate is the
loops between the first such report and the last before the key, over the
time between their arrivals here. (The program's first report comes up to
a second after its loop began, so neither its log's count nor its
whole-second elapsed time can be set against a clock started at that
report.) Each round runs both, in turn first; both are pinned to one
processor and the Wine server to another. The ratio of each round is
TarvelD.exe's rate against the floor's in the same round; the median of
those ratios and their range end the table.

With --relay it instead runs each for a moment under Wine's relay trace
and compares the Win32 calls that the program itself makes in one cycle of
its loop with the floor's, call for call; exits 1 when they differ.

Needs the Windows build (./run windows)."""
import argparse
import collections
import os
import pty
import re
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PREFIX_SH = os.path.join(HERE, "..", "tests", "win32", "wine", "prefix.sh")
STARTED = b"Press any key to terminate."
REPORT = re.compile(rb"Number of loops += *(\d+) *\r?\n")
# TarvelD.exe's answers: second locks on, no forced errors, the log, the
# test file and the ID, each default erased first.
ANSWERS = b"\r\r" + b"\b" * 13 + b"BENCH.LOG\r\rBENCH\r"


def wine_env(prefix, debug="-all"):
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG=debug, WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("DISPLAY", None)
    return env


def spawn(cmd, cwd, env, cpu, stderr=None):
    """Pinned to `cpu`; standard input on a terminal (the console's keyboard),
    output on a pipe, standard error on the terminal unless given."""
    master, slave = pty.openpty()
    out_r, out_w = os.pipe()
    proc = subprocess.Popen(["taskset", "-c", str(cpu)] + cmd, cwd=cwd, env=env, stdin=slave, stdout=out_w,
                            stderr=stderr if stderr is not None else slave, start_new_session=True)
    os.close(slave)
    os.close(out_w)
    return proc, master, out_r


def drain(fds, seconds, until=None, buf=None, reports=None):
    """Reads all of `fds` for `seconds`, or until `until` is in `buf` (the
    output of the last of them); True when it was. With `reports`, each
    loop count that arrives is added to it with the time it came."""
    end = time.monotonic() + seconds
    seen = len(buf) if buf is not None else 0
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select(fds, [], [], min(left, 0.05))
        for fd in ready:
            try:
                data = os.read(fd, 65536)
            except OSError:
                data = b""
            if buf is not None and fd == fds[-1]:
                buf += data
        if reports is not None and buf is not None:
            now = time.monotonic()
            for m in REPORT.finditer(buf, seen):
                reports.append((now, int(m.group(1))))
                seen = m.end()
        if until and buf is not None and until in buf:
            return True


def end(proc, master, out):
    try:
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)
        os.close(out)


def timed(cmd, work, env, cpu, seconds, answers=None, stderr=None):
    """Runs `cmd` for `seconds` of its loop: the loops between its first
    report and its last before the key, and the time between them."""
    proc, master, out = spawn(cmd, work, env, cpu, stderr)
    screen = bytearray()
    reports = []
    try:
        if answers is not None:
            if not drain([master, out], 60, b"[y/n] y\b", screen):
                raise SystemExit(f"{cmd[1]} did not ask its first question")
            os.write(master, answers)
        if not drain([master, out], 60, STARTED, screen):
            raise SystemExit(f"{cmd[1]} did not start its loop: {bytes(screen[-300:])!r}")
        drain([master, out], seconds, None, screen, reports)
        os.write(master, b"q")
        drain([master, out], 10, b" cycles" if answers is None else b"Lock testing has ended", screen)
    finally:
        end(proc, master, out)
    if len(reports) < 2:
        raise SystemExit(f"{cmd[1]}: fewer than two reports of its loops in {seconds} s")
    (t0, n0), (t1, n1) = reports[0], reports[-1]
    return n1 - n0, t1 - t0


def tarveld_round(exe, work, env, cpu, seconds, stderr=None):
    return timed(["wine", exe], work, env, cpu, seconds, ANSWERS, stderr)


def floor_round(exe, work, env, cpu, seconds, stderr=None):
    return timed(["wine", exe, "LOCKTST.LCK"], work, env, cpu, seconds, None, stderr)


# The C runtime's calls that reach the system: the rest of it (memcmp,
# strlen, difftime) is the program's own work, which the floor leaves out.
CRT = ("msvcrt.", "ucrtbase.")
CRT_SYSTEM = {"_time64", "_time32", "time", "_ftime64", "clock"}
CALL = re.compile(r"^[0-9a-f]+:Call ([A-Za-z0-9_]+)\.([A-Za-z0-9_@?]+)\(.*\) ret=([0-9a-f]+)$")


def own_calls(trace, image):
    """The calls that the module at `image` (its load address) made itself."""
    calls = []
    with open(trace, encoding="latin-1") as f:
        for line in f:
            m = CALL.match(line.rstrip("\n"))
            if not m or not image <= int(m.group(3), 16) < image + 0x10000000:
                continue
            dll, fn = m.group(1), m.group(2)
            if dll.lower() + "." in CRT and fn not in CRT_SYSTEM:
                continue
            calls.append(f"{dll.upper()}.{fn}")
    return calls


def one_cycle(calls):
    """The calls of the cycle that the run made most often, from after an
    UnlockFileEx to the next (a cycle that wrote the second's report, or
    the first and the last, are fewer)."""
    ends = [i for i, c in enumerate(calls) if c.endswith(".UnlockFileEx")]
    if len(ends) < 5:
        return None
    cycles = collections.Counter(tuple(calls[a + 1:b + 1]) for a, b in zip(ends, ends[1:]))
    return list(cycles.most_common(1)[0][0])


def relay(tarveld, floor, work, prefix, cpu):
    env = wine_env(prefix, "+relay")
    cycles = {}
    for name, run, exe in (("TarvelD.exe", tarveld_round, tarveld), ("floor.exe", floor_round, floor)):
        trace = os.path.join(work, name + ".relay")
        with open(trace, "wb") as err:
            run(exe, work, env, cpu, 3, stderr=err)
        # Both are linked at the 64-bit default image base.
        cycles[name] = one_cycle(own_calls(trace, 0x140000000))
        os.unlink(trace)
        if cycles[name] is None:
            raise SystemExit(f"{name}: too few cycles under the relay trace")
    t, f = cycles["TarvelD.exe"], cycles["floor.exe"]
    print(f"one cycle: TarvelD.exe {len(t)} Win32 calls, floor.exe {len(f)}")
    for i in range(max(len(t), len(f))):
        a = t[i] if i < len(t) else "-"
        b = f[i] if i < len(f) else "-"
        print(f"{i + 1:3d} {'  ' if a == b else '!='} {a:40} {b}")
    if t != f:
        print("floor.exe does not make TarvelD.exe's calls")
        return 1
    print("floor.exe makes TarvelD.exe's calls, in the same order")
    return 0


def rounds(tarveld, floor, work, env, cpu, count, seconds):
    ratios = []
    rates = {"TarvelD.exe": [], "floor.exe": []}
    for r in range(count):
        order = [("TarvelD.exe", tarveld_round, tarveld), ("floor.exe", floor_round, floor)]
        if r % 2:
            order.reverse()
        rate = {}
        for name, run, exe in order:
            cycles, took = run(exe, work, env, cpu, seconds)
            rate[name] = cycles / took
            rates[name].append(rate[name])
            print(f"round {r + 1} {name:12} {cycles:8d} cycles in {took:6.2f} s: {rate[name]:9.1f}/s", flush=True)
        ratios.append(rate["TarvelD.exe"] / rate["floor.exe"])
        print(f"round {r + 1} ratio TarvelD.exe/floor.exe {ratios[-1]:.3f}", flush=True)
    print("ratios of the rounds: " + " ".join(f"{x:.3f}" for x in ratios))
    print(f"median ratio {statistics.median(ratios):.3f} (lowest {min(ratios):.3f}, highest {max(ratios):.3f}); "
          f"median rates TarvelD.exe {statistics.median(rates['TarvelD.exe']):.1f}/s, "
          f"floor.exe {statistics.median(rates['floor.exe']):.1f}/s")


def main():
    cpus = sorted(os.sched_getaffinity(0))
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build-win"))
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--cpu", type=int, default=cpus[-1], help="the processor of both programs")
    ap.add_argument("--server-cpu", type=int, default=cpus[-2] if len(cpus) > 1 else cpus[-1],
                    help="the processor of the Wine server")
    ap.add_argument("--relay", action="store_true", help="compare the two programs' calls instead")
    a = ap.parse_args()
    tarveld = os.path.abspath(os.path.join(a.build, "console", "TarvelD.exe"))
    floor = os.path.abspath(os.path.join(a.build, "tests", "win32", "floor.exe"))
    for f in (tarveld, floor):
        if not os.path.exists(f):
            sys.exit(f"{f}: missing; ./run windows builds it")
    top = tempfile.mkdtemp(prefix="tarvel-winebench-")
    runfile = os.path.join(top, "wine-run")
    work = os.path.join(top, "work")
    os.mkdir(work)
    status = 0
    try:
        subprocess.run(["sh", PREFIX_SH, "up", runfile], check=True, stdout=subprocess.DEVNULL)
        prefix = open(runfile).read().strip() + "/prefix"
        env = wine_env(prefix)
        # The server, and the services the first program starts, on their
        # own processor; the prefix's end stops the server.
        subprocess.run(["taskset", "-c", str(a.server_cpu), "wineserver", "-p"], env=env, check=True)
        tarveld_round(tarveld, work, env, a.server_cpu, 3)  # makes the test file; not counted
        print(f"pinned: both programs to processor {a.cpu}, the Wine server to {a.server_cpu}; "
              f"load {open('/proc/loadavg').read().split()[:3]}", flush=True)
        if a.relay:
            status = relay(tarveld, floor, work, prefix, a.cpu)
        else:
            rounds(tarveld, floor, work, env, a.cpu, a.rounds, a.seconds)
    finally:
        subprocess.run(["sh", PREFIX_SH, "down", runfile], check=False)
        shutil.rmtree(top, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
