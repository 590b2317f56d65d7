#!/usr/bin/env python3
"""The kernel lab's reading of ping_pong: its -rw output from each client, as
ping_pong writes it (rates ended by a carriage return, increments by a new
line), judged coherent or broken."""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PING_PONG = os.path.join(HERE, "..", "..", "lab", "ping_pong.py")
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
from tempdir import TempDir  # noqa: E402


def output(increments, rate=120):
    """What one client's ping_pong prints: a few rates between increments."""
    text = ""
    for i in increments:
        text += "data increment = %d\n" % i
        text += ("%8d locks/sec\r" % rate) * 3
    return text


class PingPongTest(unittest.TestCase):
    def judge(self, *clients):
        with TempDir("tarvel-ping-pong") as d:
            names = []
            for k, incs in enumerate(clients):
                name = "c%d" % (k + 1)
                names.append(name)
                if incs is not None:
                    with open(os.path.join(d, "pp." + name), "w") as f:
                        f.write(output(incs))
            got = subprocess.run([sys.executable, PING_PONG, str(len(clients)), os.path.join(d, "pp")] + names,
                                 capture_output=True, text=True, check=True)
            return got.stdout.strip()

    def test_cases(self):
        # Three clients; the increments each one printed, and what that is.
        cases = [
            ("climb to 3 as the others start, fall as they end", [[1, 2, 3, 2, 1], [2, 3, 2], [3, 2, 1]],
             "coherent (120/120/120 locks/s)"),
            ("the first client in late, the last out early", [[3], [2, 3], [1, 3, 2]], "coherent (120/120/120 locks/s)"),
            ("a dip and a climb again: two holders of one lock", [[1, 2, 3, 2, 3], [3], [3]],
             "broken (c1: the increment went 1 2 3 2 3)"),
            ("more than one a client between turns", [[3, 5, 3], [3], [3]], "broken (c1: an increment of 5 with 3 clients)"),
            # A blocking lock the client polls for gives a few a second:
            # too few turns to see anything, which is no pass.
            ("never all three in turn", [[1, 2, 1], [2], [2]],
             "not judged (c1: the increment never reached 3 (at most 2); c2: the increment never reached 3 (at most 2);"
             " c3: the increment never reached 3 (at most 2); 120/120/120 locks/s)"),
            ("a client that printed nothing", [[3], [3], None], "not judged (c3: no increment seen; 120/120/0 locks/s)"),
            ("a dip before the climb ever reached 3 is still two holders", [[1, 2, 1, 2], [2], None],
             "broken (c1: the increment went 1 2 1 2)"),
        ]
        for what, clients, want in cases:
            with self.subTest(what):
                self.assertEqual(self.judge(*clients), want)


if __name__ == "__main__":
    unittest.main()
