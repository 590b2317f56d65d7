#!/usr/bin/env python3
"""The version is written once, in project(VERSION) of CMakeLists.txt; the
programs take it from there. What cannot (the manual pages, the Debian
changelog) must agree with it, and so must what the programs say.
  version_test.py BUILD_DIR SOURCE_DIR"""
import glob
import os
import re
import subprocess
import sys

build, source = sys.argv[1], sys.argv[2]
failures = []

cmake = open(f"{source}/CMakeLists.txt", encoding="utf-8").read()
m = re.search(r"^project\(\w+ VERSION ([0-9.]+)\b", cmake, re.M)
if not m:
    sys.exit("FAIL: no project(... VERSION ...) in CMakeLists.txt")
version = m.group(1)

for page in sorted(glob.glob(f"{source}/packaging/man/*.1")):
    name = os.path.basename(page)
    text = open(page, encoding="utf-8").read()
    th = next((line for line in text.splitlines() if line.startswith(".TH ")), "")
    if f'"Tarvel {version}"' not in th:
        failures.append(f"{name}: .TH line {th!r} does not name Tarvel {version}")
    # The test file's version record, quoted in the pages as \(dqv1.10\ \(dq.
    for said in sorted(set(re.findall(r"\\\(dqv([0-9.]+)", text)) - {version}):
        failures.append(f"{name}: quotes the version text v{said}, the project is {version}")

first = open(f"{source}/debian/changelog", encoding="utf-8").readline()
m = re.match(r"tarvel \(([^)-]+)(?:-[^)]*)?\)", first)
if not m or m.group(1) != version:
    failures.append(f"debian/changelog: its latest entry {first.strip()!r} is not version {version}")

for program in (f"{build}/tools/tarvelrun", f"{build}/tools/tarvelfs/tarvelfs"):
    if not os.path.exists(program):
        continue
    r = subprocess.run([program, "--version"], capture_output=True, text=True, timeout=30)
    want = f"{os.path.basename(program)} (Tarvel) {version}\n"
    if r.returncode != 0 or r.stdout != want:
        failures.append(f"{program} --version: status {r.returncode}, {r.stdout!r}, not {want!r}")

for f in failures:
    print("FAIL:", f)
if not failures:
    print(f"ok: the manual pages, debian/changelog, tarvelrun and tarvelfs all say {version}")
sys.exit(1 if failures else 0)
