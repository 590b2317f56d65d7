#!/usr/bin/python3
"""Per-workstation summary of one lab case, read from the copies' own logs.

  summary.py DIR PLACEMENT [--json FILE] PROGRAM=ID...

PLACEMENT has one line per started copy, "N PROGRAM HOST", in the order the
driver started them, which is the order of the PROGRAM=ID lineup it was
given; each copy's log is the driver's DIR/PROGRAM-ID.log. Prints, per
workstation, its copies, cycles per second, the failure signs found, the
signature errors it forced ("Forced Signature Error" lines) and how many of
the signatures it found in record A were another copy's ("foreign"), and the
time from the start of the test to the first sign of failure anywhere.
"""
import json
import os
import re
import sys
import time

STAMP = re.compile(r"^(\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}) (.*)$")
LABELS = {
    "Number of loops": "loops",
    "Number of unexpected signatures": "unexpected",
    "Number of misplaced signatures": "misplaced",
    "Number of passing 2nd locks": "second",
    "Number of readback verify errors": "readback",
    "Number of lock contentions": "contention",
}
SIGNS = ("Signature error", "Misplaced signature", "Second lock returned success")


def dump_bytes(lines):
    """The bytes of a hex dump: 16 a line, two hex digits each, a "-" after
    the eighth, then the printable text in quotes."""
    data = bytearray()
    for line in lines:
        tokens = line.split('"', 1)[0].split()
        if not tokens or not all(t == "-" or re.fullmatch(r"[0-9A-F]{2}", t) for t in tokens):
            break
        data += bytes(int(t, 16) for t in tokens if t != "-")
    return bytes(data)


def found_id(dump):
    """The signature at the start of the record in a 242-byte record dump:
    the letters and digits there, and whether a FORCE marker follows."""
    record = dump[81:161]
    m = re.match(rb"[A-Z0-9]+", record)
    if not m:
        return None, False
    return m.group(0).decode("ascii"), record[m.end():].startswith(b" FORCE")


def stamp(text):
    return time.mktime(time.strptime(text, "%a %b %d %H:%M:%S %Y"))


def read_log(path):
    copy = {"log": os.path.basename(path), "begin": None, "first": None,
            "first_what": None, "signature": None, "minutes": None, "forced_here": 0, "found": []}
    copy.update({v: 0 for v in LABELS.values()})
    with open(path, "rb") as f:
        lines = [raw.decode("latin-1").rstrip("\n") for raw in f]
    for at, line in enumerate(lines):
        m = STAMP.match(line)
        if m:
            t, text = stamp(m.group(1)), m.group(2)
            # The console programs open with a BEGIN line, TarvelW with its
            # settings lines: either way the first stamped line starts it.
            if copy["begin"] is None:
                copy["begin"] = t
            if text == "Forced Signature Error":
                copy["forced_here"] += 1
            planted = False
            if text == "Signature error":
                ident, planted = found_id(dump_bytes(lines[at + 1:at + 17]))
                copy["found"].append((ident, planted))
            # A signature marked FORCE was left on purpose; it proves the
            # detection works, not that locking failed.
            if copy["first"] is None and text.startswith(SIGNS) and not planted:
                copy["first"], copy["first_what"] = t, text
            continue
        if line.startswith("Elapsed time "):
            copy["minutes"] = float(line.split()[2])
        if line.startswith('Signature: "'):
            copy["signature"] = line[12:-1]
        for label, key in LABELS.items():
            if line.startswith(label + " ") and "=" in line:
                copy[key] = int(line.split("=", 1)[1])
    copy["foreign"] = sum(1 for ident, _ in copy["found"] if ident != copy["signature"])
    return copy


def main(argv):
    json_path = None
    if "--json" in argv:
        at = argv.index("--json")
        json_path = argv[at + 1]
        argv = argv[:at] + argv[at + 2:]
    out, placement, lineup = argv[1], argv[2], argv[3:]
    hosts = []
    with open(placement) as f:
        for line in f:
            n, program, host = line.split()
            hosts.append((int(n), program, host))
    stations = {}
    logs = []
    for (n, program, host), entry in zip(sorted(hosts), lineup):
        name, ident = entry.split("=", 1)
        path = os.path.join(out, "%s-%s.log" % (name, ident))
        if name != program or not os.path.exists(path):
            continue
        c = read_log(path)
        c["host"] = host
        logs.append(c)
        stations.setdefault(host, []).append(c)
    begins = [c["begin"] for c in logs if c["begin"] is not None]
    start = min(begins) if begins else None
    firsts = [c for c in logs if c["first"] is not None]
    first = min(firsts, key=lambda c: c["first"]) if firsts else None

    keys = ("unexpected", "misplaced", "readback", "second", "forced_here", "foreign")
    head = ("unexpected", "misplaced", "readback", "2nd locks", "forced", "foreign")
    print("%-5s %-20s %8s" % ("host", "copies", "cycles/s") + "".join(" %10s" % h for h in head))
    total = {k: 0 for k in keys}
    total["rate"] = 0.0
    report = {"stations": {}, "first_sign_seconds": None}
    for host in sorted(stations, key=lambda h: (len(h), h)):
        cs = stations[host]
        rate = 0.0
        for c in cs:
            # The statistics block's elapsed time, in hundredths of a minute.
            if c["minutes"]:
                rate += c["loops"] / (c["minutes"] * 60)
        row = {k: sum(c[k] for c in cs) for k in keys + ("loops",)}
        row["rate"] = rate
        row["copies"] = [c["signature"] or c["log"] for c in cs]
        report["stations"][host] = row
        for k in total:
            total[k] += row[k]
        print("%-5s %-20s %8.0f" % (host, " ".join(row["copies"])[:20], rate)
              + "".join(" %10d" % row[k] for k in keys))
    print("%-5s %-20s %8.0f" % ("all", "", total["rate"]) + "".join(" %10d" % total[k] for k in keys))
    report["total"] = total
    if first is not None and start is not None:
        seconds = first["first"] - start
        report["first_sign_seconds"] = seconds
        print("first sign of failure (not counting FORCE signatures): %d s after the first copy began (%s, in %s's log; "
              "log times are whole seconds)" % (seconds, first["first_what"],
                                                 first["signature"] or first["log"]))
    else:
        print("first sign of failure: none")
    if json_path:
        with open(json_path, "w") as f:
            json.dump(report, f, indent=1)


if __name__ == "__main__":
    main(sys.argv)
