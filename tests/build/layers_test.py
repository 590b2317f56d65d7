#!/usr/bin/env python3
"""Every include of the programs' own headers points down the layers, or
stays in the file's own folder: a layer that reaches up into what it serves
cannot be built or tested without it.

    layers_test.py SOURCE_DIR
"""
import pathlib
import re
import sys

# Lowest first. A folder not named here has the rank of its parent.
RANKS = {
    "os/host": 0,
    "os": 1,  # the stand-in systems and their shared tables (os/*.h)
    "platform": 2,
    "log": 3,
    "engine": 4,
    "console": 5,
    "windows": 5,
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer(path):
    """The folder of RANKS that holds `path` (longest match), or None."""
    parts = pathlib.PurePosixPath(path).parts
    for n in range(len(parts) - 1, 0, -1):
        key = "/".join(parts[:n])
        if key in RANKS:
            return key
    return None


def own_folder(path):
    return str(pathlib.PurePosixPath(path).parent)


def offences(root):
    found = []
    for layer_dir in RANKS:
        for f in sorted((root / layer_dir).rglob("*")):
            if f.suffix not in (".cpp", ".h"):
                continue
            rel = f.relative_to(root).as_posix()
            mine = layer(rel)
            if mine != layer_dir:
                continue  # seen under its own, deeper layer
            for target in INCLUDE.findall(f.read_text(encoding="utf-8", errors="replace")):
                theirs = layer(target)
                if theirs is None or own_folder(target) == own_folder(rel):
                    continue
                if theirs == mine and mine != "os":
                    continue
                if RANKS[theirs] < RANKS[mine]:
                    continue
                # The stand-in systems sit side by side: one may use the
                # tables in os/ itself, not another system.
                if mine == "os" and own_folder(target) == "os":
                    continue
                found.append(f"{rel}: includes {target} ({theirs} is not below {mine})")
    return found


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    found = offences(root)
    for line in found:
        print(line)
    if found:
        return 1
    print(f"layers: every include points down ({', '.join(RANKS)})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
