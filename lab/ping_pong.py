#!/usr/bin/python3
"""ping_pong's -rw output from every client of one run, judged.

  ping_pong.py N BASE CLIENT...   reads BASE.CLIENT for each client

Prints "coherent (...)", "broken (...)" or "not judged (...)". Each client
prints its data increment whenever it changes: with N clients taking the
locks in turn it climbs to N while they start and falls while they end. A
dip followed by a climb, or a value above N, means two clients held one
lock. Where the clients never all took their turns (a blocking lock that
the client polls for, as NFSv4.0's, grants a few a second at most) nothing
is seen either way.
"""
import re
import sys


def judge(n, incs):
    """(None, None) when the increments climb to n and then only fall;
    else (why it is broken, None) or (None, why it cannot be judged)."""
    if incs and max(incs) > n:
        return "an increment of %d with %d clients" % (max(incs), n), None
    peak = incs.index(max(incs)) if incs else 0
    climb, fall = incs[:peak + 1], incs[peak:]
    if climb != sorted(climb) or fall != sorted(fall, reverse=True):
        return "the increment went %s" % " ".join(map(str, incs[:12])), None
    if not incs:
        return None, "no increment seen"
    if incs[peak] != n:
        return None, "the increment never reached %d (at most %d)" % (n, incs[peak])
    return None, None


def main(argv):
    n, base, clients = int(argv[1]), argv[2], argv[3:]
    bad, unseen, rates = [], [], []
    for c in clients:
        try:
            with open(base + "." + c, errors="replace") as f:
                text = f.read().replace("\r", "\n")
        except OSError:
            text = ""
        incs = [int(x) for x in re.findall(r"data increment = (\d+)", text)]
        r = [int(x) for x in re.findall(r"(\d+) locks/sec", text)]
        # The last rate is while the others were ending: the middle one is
        # the steady state.
        rates.append(r[len(r) // 2] if r else 0)
        why, blind = judge(n, incs)
        if why:
            bad.append("%s: %s" % (c, why))
        if blind:
            unseen.append("%s: %s" % (c, blind))
    if bad:
        print("broken (%s)" % "; ".join(bad))
    elif unseen:
        print("not judged (%s; %s locks/s)" % ("; ".join(unseen), "/".join(map(str, rates))))
    else:
        print("coherent (%s locks/s)" % "/".join(map(str, rates)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
