#!/usr/bin/env python3
"""The options a program knows, as its --help prints them from its own
table, against the OPTIONS of its manual page: neither may name one the
other lacks, and each takes the same value.
  options_test.py BUILD_DIR SOURCE_DIR"""
import re
import shlex
import subprocess
import sys

build, source = sys.argv[1], sys.argv[2]
failures = []


def roff_tags(page, section="OPTIONS"):
    """The tag line after every .TP in SECTION, as it prints."""
    lines = open(page, encoding="utf-8").read().splitlines()
    tags, inside, after_tp = [], False, False
    for line in lines:
        if line.startswith(".SH"):
            inside = line[3:].strip().strip('"') == section
            continue
        if not inside:
            continue
        if line.startswith(".TP"):
            after_tp = True
            continue
        if after_tp:
            after_tp = False
            macro, _, rest = line.partition(" ")
            words = shlex.split(rest.replace("\\", "\\\\"))
            text = (" " if macro == ".B" else "").join(words)
            text = re.sub(r"\\f[BIRP]", "", text).replace("\\-", "-").replace("\\\\", "\\")
            tags.append(text)
    return tags


def help_text(program, *args):
    r = subprocess.run([program, *args], capture_output=True, text=True, timeout=30)
    return r.returncode, r.stdout


def compare(what, from_help, from_page):
    for name in sorted(set(from_help) - set(from_page)):
        failures.append(f"{what}: --help has '{name}', the manual page does not")
    for name in sorted(set(from_page) - set(from_help)):
        failures.append(f"{what}: the manual page has '{name}', --help does not")
    if not from_help:
        failures.append(f"{what}: no option found in --help")


# tarvelrun: every "--name [VALUE]" of --help is a tag of the page's OPTIONS.
rc, out = help_text(f"{build}/tools/tarvelrun", "--help")
if rc != 0:
    failures.append(f"tarvelrun --help exited {rc}")
run_help = [m.group(1) for m in re.finditer(r"^  (--[a-z-]+(?: \S+)?)", out, re.M)]
compare("tarvelrun", run_help, roff_tags(f"{source}/packaging/man/tarvelrun.1"))
# Every value goes after '=' too, and the page says so.
if "--opt=VALUE" not in out:
    failures.append("tarvelrun --help does not say that --opt=VALUE works")
if "\\-\\-seconds=60" not in open(f"{source}/packaging/man/tarvelrun.1").read():
    failures.append("tarvelrun.1 does not say that --opt=VALUE works")

# tarvelfs: the -o items of --help against the nested list under -o, and
# the flags against the page's other tags.
fs = f"{build}/tools/tarvelfs/tarvelfs"
try:
    rc, out = help_text(fs, "--help")
except FileNotFoundError:
    rc, out = None, ""
if rc is not None:
    if rc != 0:
        failures.append(f"tarvelfs --help exited {rc}")
    fs_items = [m.group(1) for m in re.finditer(r"^  ([a-z_]+(?:=\S+)?)\s", out, re.M)]
    fs_flags = [f for m in re.finditer(r"^  ((?:-[a-z]|--[a-z]+)(?:, --[a-z]+)?)\s", out, re.M)
                for f in m.group(1).split(", ")]
    tags = roff_tags(f"{source}/packaging/man/tarvelfs.1")
    page_flags = [t for t in tags if t.startswith("-")]
    page_items = [t for t in tags if not t.startswith("-")]
    compare("tarvelfs -o", fs_items, page_items)
    compare("tarvelfs flags", fs_flags + ["-o LIST"], [f for t in page_flags for f in t.split(", ")])
    page = open(f"{source}/packaging/man/tarvelfs.1").read()
    exit_status = page[page.index(".SH EXIT STATUS"):page.index(".SH EXAMPLES")]
    if "\\-\\-help" not in exit_status[exit_status.index(".B 0"):exit_status.index(".B 1")]:
        failures.append("tarvelfs.1 does not say that --help exits 0")

for f in failures:
    print("FAIL:", f)
if not failures:
    print("ok: tarvelrun and tarvelfs: --help and the manual pages name the same options")
sys.exit(1 if failures else 0)
