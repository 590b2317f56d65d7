#!/usr/bin/env python3
"""The lab's tally on run folders made here: what it reads from the driver's
JSON document, and what it makes of a run that left no document."""
import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TALLY = os.path.join(HERE, "..", "..", "lab", "tally.py")
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
from tempdir import TempDir  # noqa: E402


def document(locking=False, coherence=False, share=False, every=True, checked=True):
    """A run's document with the verdict's parts: False for a part not
    broken, else its first-sign time (None: the driver gave none)."""
    def part(first):
        return {"broken": first is not False, "firstSign": None if first is False else first, "signs": []}
    v = {"locking": part(locking), "share": part(share), "coherence": dict(part(coherence), checked=checked),
         "everyCopyRan": every, "lines": []}
    return {"format": "tarvelrun-result", "verdict": v}


def make_run(folder, rc, doc):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "driver.rc"), "w") as f:
        f.write("%d\n" % rc)
    with open(os.path.join(folder, "table.txt"), "w") as f:
        f.write("the driver's table is not read\n")
    if doc is not None:
        with open(os.path.join(folder, "run.json"), "w") as f:
            json.dump(doc, f)


def tally(*args):
    return subprocess.run([sys.executable, TALLY] + list(args), capture_output=True, text=True)


class Verdict(unittest.TestCase):
    def test_words(self):
        cases = [
            # document, words that must be in the output
            (document(), ["locking_broken=false", "locking_first_sign=-", "coherence_checked=true",
                                 "coherence_broken=false", "every_copy_ran=true", "share_broken=false"]),
            # A locking verdict that holds lost locks keeps its time.
            (document(locking=1.26), ["locking_broken=true",
                                                                   "locking_first_sign=1.3"]),
            # No time given is no time, never 0.
            (document(locking=None), ["locking_broken=true",
                                                                   "locking_first_sign=-"]),
            (document(coherence=0.04, share=2.0, every=False),
             ["coherence_broken=true", "coherence_first_sign=0.0", "share_broken=true", "share_first_sign=2.0",
              "every_copy_ran=false"]),
            (document(checked=False), ["coherence_checked=false"]),
        ]
        for doc, words in cases:
            with self.subTest(doc=doc["verdict"]), TempDir("tarvel-tally") as d:
                make_run(d, 1, doc)
                got = tally("--verdict", os.path.join(d, "table.txt"))
                self.assertEqual(got.returncode, 0, got.stderr)
                lines = got.stdout.splitlines()
                for w in words:
                    self.assertIn(w, lines)

    def test_no_document(self):
        with TempDir("tarvel-tally") as d:
            make_run(d, 0, None)
            got = tally("--verdict", os.path.join(d, "table.txt"))
            self.assertEqual(got.returncode, 1)
            self.assertIn("no verdict", got.stderr)
            self.assertIn("every_copy_ran=-", got.stdout.splitlines())
            self.assertIn("locking_broken=-", got.stdout.splitlines())


class Tally(unittest.TestCase):
    def line(self, runs):
        with TempDir("tarvel-tally") as d:
            for i, (rc, doc) in enumerate(runs):
                make_run(os.path.join(d, "case", "run%d" % (i + 1)), rc, doc)
            got = tally(d, "case", "absent")
            self.assertEqual(got.returncode, 0, got.stderr)
            lines = got.stdout.splitlines()
            self.assertEqual(lines[0], "lab tally:")
            self.assertEqual(lines[2], "  %-17s did not run" % "absent")
            return lines[1][len("  case              "):]

    def test_lines(self):
        cases = [
            ([(0, document()), (0, document())], "2 runs: 2 clean"),
            # 10.04 s is printed as 10.0 s: within the bound, as the driver's line says.
            ([(1, document(locking=10.04)),
              (1, document(locking=None, coherence=12.5))],
             "2 runs: 2 broken; locking broken in 2: first sign within 10 s in 1 (10.0 s), no time given in 1; "
             "data coherence broken in 1: later in 1 (12.5 s); a first sign within 10 s in 1 of 2"),
            # A verdict without its document is no result; the driver's own
            # failure keeps its exit code.
            ([(1, None), (2, None), (3, document(every=False))],
             "3 runs: 1 exit code 2, 1 incomplete, 1 no result"),
        ]
        for runs, want in cases:
            with self.subTest(want=want):
                self.assertEqual(self.line(runs), want)


if __name__ == "__main__":
    unittest.main()
