#!/usr/bin/env python3
"""The cycle rate of TarvelD.exe under Wine against its floor: floor.exe, a
bare loop of the same Win32 calls under the same Wine, in interleaved
rounds on one test file in a temporary folder, with a Wine prefix of its
own that is ended afterwards.

   python3 bench/wine_cycle.py [--build build-win] [--rounds 3] [--seconds 10]

Needs the Windows build (./run windows). Prints each round and the ratio."""
import argparse
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PREFIX_SH = os.path.join(HERE, "..", "tests", "win32", "wine", "prefix.sh")


def wine_env(prefix):
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("DISPLAY", None)
    return env


def spawn(cmd, cwd, env):
    """Standard input on a terminal (the console's keyboard), output on a pipe."""
    master, slave = pty.openpty()
    out_r, out_w = os.pipe()
    proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdin=slave, stdout=out_w, stderr=slave,
                            start_new_session=True)
    os.close(slave)
    os.close(out_w)
    return proc, master, out_r


def drain(fds, seconds, until=None, buf=None):
    end = time.time() + seconds
    while time.time() < end:
        ready, _, _ = select.select(fds, [], [], 0.05)
        for fd in ready:
            try:
                data = os.read(fd, 65536)
            except OSError:
                data = b""
            if buf is not None and fd == fds[-1]:
                buf += data
        if until and buf is not None and until in buf:
            return True
    return False


def tarveld_round(exe, work, env, seconds):
    log = os.path.join(work, "BENCH.LOG")
    if os.path.exists(log):
        os.unlink(log)
    proc, master, out = spawn(["wine", exe], work, env)
    try:
        screen = bytearray()
        if not drain([master, out], 60, b"[y/n] y\b", screen):
            raise SystemExit("TarvelD.exe did not ask its first question")
        os.write(master, b"\r\r" + b"\b" * 13 + b"BENCH.LOG\r\rBENCH\r")
        if not drain([master, out], 60, b"Press any key to terminate.", screen):
            raise SystemExit("TarvelD.exe did not start its test")
        drain([master, out], seconds)
        os.write(master, b"q")
        drain([master, out], 1)
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)
        os.close(out)
    text = open(log, encoding="latin-1").read()
    loops = int(re.findall(r"Number of loops += (\d+)", text)[-1])
    minutes = float(re.findall(r"Elapsed time +([0-9.]+) minutes", text)[-1])
    return loops, minutes * 60


def floor_round(exe, work, env, seconds):
    proc, master, out = spawn(["wine", exe, "LOCKTST.LCK", str(seconds)], work, env)
    try:
        buf = bytearray()
        drain([master, out], seconds + 60, b"per second\n", buf)
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)
        os.close(out)
    m = re.search(rb"(\d+) cycles ([0-9.]+) per second", bytes(buf))
    if not m:
        raise SystemExit("floor.exe: " + bytes(buf).decode(errors="replace"))
    return int(m.group(1)), int(m.group(1)) / float(m.group(2))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build-win"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=10)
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
    try:
        subprocess.run(["sh", PREFIX_SH, "up", runfile], check=True, stdout=subprocess.DEVNULL)
        env = wine_env(open(runfile).read().strip() + "/prefix")
        rates = {"TarvelD.exe": [], "floor.exe": []}
        tarveld_round(tarveld, work, env, 2)  # makes the test file; not counted
        for r in range(a.rounds):
            for name, run in (("TarvelD.exe", tarveld_round), ("floor.exe", floor_round)):
                exe = tarveld if name == "TarvelD.exe" else floor
                cycles, took = run(exe, work, env, a.seconds)
                rates[name].append(cycles / took)
                print(f"round {r + 1} {name:12} {cycles:8d} cycles in {took:6.2f} s: {cycles / took:9.1f}/s",
                      flush=True)
        t = sorted(rates["TarvelD.exe"])[len(rates["TarvelD.exe"]) // 2]
        f = sorted(rates["floor.exe"])[len(rates["floor.exe"]) // 2]
        print(f"median: TarvelD.exe {t:.1f}/s, floor.exe {f:.1f}/s, ratio {t / f:.3f}")
    finally:
        subprocess.run(["sh", PREFIX_SH, "down", runfile], check=False)
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
