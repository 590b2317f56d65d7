"""A fresh folder for one test under $TMPDIR (or /tmp), removed with all in
it at the end; with TARVEL_KEEP_TEST_DIRS=1 it is kept for a look and its
path printed on standard error.

    with TempDir("tarvel-tally") as path: ...
    d = TempDir("tarvel-faults-mx"); ...; d.cleanup()
"""
import os
import shutil
import sys
import tempfile


def keep_test_dirs():
    return os.environ.get("TARVEL_KEEP_TEST_DIRS", "") not in ("", "0")


class TempDir:
    def __init__(self, prefix):
        self.path = tempfile.mkdtemp(prefix=prefix + ".")
        self._done = False

    def cleanup(self):
        if self._done:
            return
        self._done = True
        if keep_test_dirs():
            print("kept test folder: " + self.path, file=sys.stderr)
            return
        # Whoever mounted something under it unmounts it first: rmtree
        # would go into a live mount and remove what is in it.
        shutil.rmtree(self.path, ignore_errors=True)

    def __enter__(self):
        return self.path

    def __exit__(self, *exc):
        self.cleanup()
        return False
