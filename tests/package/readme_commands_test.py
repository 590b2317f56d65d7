"""Every command README.md shows works as shown once a fresh clone has run
./run demo and ./run test.

Each shell block of the README carries a marker on the line before it:
  <!-- readme-test: run -->    run here, in a temporary folder: build/ is
                               this build tree, /tmp/ the temporary folder,
                               --seconds short; every command must exit 0
  <!-- readme-test: check -->  cannot be run here (a user's own share, ssh
                               to their PCs, root, the package install, a
                               long run): the program must exist where the
                               set-up commands put it and every option it
                               uses must be one its --help names
A shell block without a marker, a fenced block without a language and a
command in an indented block fail the test, so that the next command
added is one or the other. Commands in inline code that start with one of
the project's programs are checked too. Every relative link of the README
and of the documents it sends readers to must reach a file, and its
#anchor a heading there.

    readme_commands_test.py BUILD SOURCE
"""
import os
import re
import shlex
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from tempdir import TempDir  # noqa: E402

build, source = (os.path.abspath(p) for p in sys.argv[1:3])
readme_path = os.path.join(source, "README.md")
readme = open(readme_path, encoding="utf-8").read().split("\n")
failures = []
done = []  # (kind, command) for the list printed at the end

MARKER = re.compile(r"^\s*<!-- readme-test: (run|check) -->\s*$")
FENCE = re.compile(r"^(\s*)```(.*)$")
OUR_PROGRAMS = {"tarvelrun", "tarvelfs", "TarvelD", "TarvelO", "TarvelW"}
# Folders the set-up commands and the commands in the README itself make,
# beside the tree: a check accepts a path under them.
MADE = {"build-win": "./run windows", "build/package": "./run package", "out": "./run demo"}


def blocks():
    """(line number, kind or None, language, [lines]) of each fenced block."""
    found, i = [], 0
    while i < len(readme):
        m = FENCE.match(readme[i])
        if not m:
            i += 1
            continue
        indent, lang = len(m.group(1)), m.group(2).strip()
        j = i - 1
        while j >= 0 and readme[j].strip() == "":
            j -= 1
        kind = MARKER.match(readme[j]).group(1) if j >= 0 and MARKER.match(readme[j]) else None
        body, i = [], i + 1
        while i < len(readme) and not readme[i].strip().startswith("```"):
            body.append(readme[i][indent:])
            i += 1
        found.append((i - len(body), kind, lang, body))
        i += 1
    return found


def logical_lines(body):
    """Joins lines continued with a backslash."""
    out, cur = [], ""
    for line in body:
        if line.rstrip().endswith("\\"):
            cur += line.rstrip()[:-1] + " "
        else:
            cur += line
            if cur.strip():
                out.append(cur.strip())
            cur = ""
    return out


def commands(line):
    """The simple commands of a line: split at ; && || | after quoting."""
    lex = shlex.shlex(line, posix=True, punctuation_chars=";&|")
    lex.whitespace_split = True
    lex.commenters = "#"
    cmds, cur = [], []
    for tok in lex:
        if tok and set(tok) <= set(";&|"):
            if cur:
                cmds.append(cur)
            cur = []
        else:
            cur.append(tok)
    if cur:
        cmds.append(cur)
    return cmds


help_cache = {}


def help_text(argv):
    key = tuple(argv)
    if key not in help_cache:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
        help_cache[key] = r.stdout + r.stderr
    return help_cache[key]


def run_cases():
    """The subcommands of ./run, from its case statement."""
    text = open(os.path.join(source, "run"), encoding="utf-8").read()
    body = text[text.index('case "$cmd" in'):]
    return {name for m in re.finditer(r"^    ([A-Za-z|]+)\)$", body, re.M) for name in m.group(1).split("|")}


def demo_targets():
    """What ./run demo builds: the targets of its build line."""
    text = open(os.path.join(source, "run"), encoding="utf-8").read()
    programs = re.search(r'^PROGRAMS="([^"]*)"', text, re.M).group(1)
    demo = text[text.index("    demo)"):]
    targets = re.search(r'build build "([^"]*)"', demo).group(1)
    return set(targets.replace("$PROGRAMS", programs).split())


def check_options(where, words, help_argv, text=None):
    text = help_text(help_argv) if text is None else text
    for w in words:
        if w.startswith("--"):
            name = w.split("=", 1)[0]
            if not re.search(re.escape(name) + r"(?![\w-])", text):
                failures.append(f"{where}: {os.path.basename(help_argv[-2])} --help names no {name}")


def check_tarvelfs_faults(where, words):
    text = help_text([os.path.join(build, "tools/tarvelfs/tarvelfs"), "--help"])
    for k, w in enumerate(words):
        if w == "-o" and k + 1 < len(words):
            for item in words[k + 1].split(","):
                name = item.split("=", 1)[0]
                if not re.search(r"^\s+" + re.escape(name) + r"\b", text, re.M):
                    failures.append(f"{where}: tarvelfs --help names no fault {name}")


def check_built(where, path):
    """A build/ path: there in this tree, and made by ./run demo."""
    full = os.path.join(build, path[len("build/"):])
    if not os.access(full, os.X_OK):
        failures.append(f"{where}: {path} is not in the build tree")
    if os.path.basename(path) not in demo_targets():
        failures.append(f"{where}: ./run demo does not build {path} (its targets: {' '.join(sorted(demo_targets()))})")


def check_command(where, argv, made_here):
    while argv and re.match(r"^[A-Z_]+=", argv[0]):
        argv = argv[1:]
    if argv and argv[0] == "sudo":
        argv = argv[1:]
    if not argv:
        return
    prog, args = argv[0], argv[1:]
    if prog == "./run":
        sub = args[0] if args else ""
        if sub not in run_cases():
            failures.append(f"{where}: ./run has no command {sub!r}")
            return
        rest = args[1:]
        if sub == "demo":
            check_options(where, rest, [os.path.join(build, "tools/tarvelrun"), "--help"])
        elif sub == "faults":
            check_options(where, rest, [sys.executable, os.path.join(source, "tests/faults/matrix.py"), "--help"])
        elif sub == "lab":
            # ./run lab reads --kernel itself and hands the rest to lab/lab.sh,
            # whose usage is its head comment.
            run_text = open(os.path.join(source, "run"), encoding="utf-8").read()
            lab_case = run_text[run_text.index("    lab)"):run_text.index("    package)")]
            lab_head = "".join(open(os.path.join(source, "lab/lab.sh"), encoding="utf-8").readlines()[:30])
            check_options(where, rest, ["lab/lab.sh", "--help"], lab_case + lab_head)
        elif rest:
            failures.append(f"{where}: ./run {sub} takes no arguments in the README")
        return
    if prog.startswith("build/"):
        check_built(where, prog)
        exe = os.path.join(build, prog[len("build/"):])
    elif prog in OUR_PROGRAMS:
        exe = os.path.join(build, {"tarvelrun": "tools/tarvelrun", "tarvelfs": "tools/tarvelfs/tarvelfs",
                                   "TarvelD": "console/TarvelD", "TarvelO": "console/TarvelO",
                                   "TarvelW": "windows/TarvelW"}[prog])
    else:
        if shutil.which(prog) is None:
            failures.append(f"{where}: {prog} is not installed by ./run test")
        return
    if os.path.basename(exe) in ("tarvelrun", "tarvelfs"):
        check_options(where, args, [exe, "--help"])
    if os.path.basename(exe) == "tarvelfs":
        check_tarvelfs_faults(where, args)
    # A folder named for --win-bin, --bin and the like is the tree's or made
    # by a command before it.
    for k, w in enumerate(args):
        if w in ("--win-bin", "--bin") and k + 1 < len(args):
            folder = args[k + 1]
            if not (os.path.isdir(os.path.join(source, folder)) or folder in made_here):
                failures.append(f"{where}: {w} {folder}: no command before it makes it")


def mounts_under(folder):
    with open("/proc/self/mounts") as f:
        points = [line.split()[1].replace("\\040", " ") for line in f]
    return [p for p in points if p.startswith(folder + "/")]


def run_block(where, lines, tmp):
    env = dict(os.environ, TMPDIR=tmp)
    for line in lines:
        shown = line
        # /tmp/ first: the build tree itself may sit under /tmp (a fresh clone there).
        line = re.sub(r"(^|[\s;&|=:])/tmp/", lambda m: m.group(1) + tmp + "/", line)
        line = re.sub(r"(^|[\s;&|])build/", lambda m: m.group(1) + build + "/", line)
        line = re.sub(r"--seconds[ =]\d+", "--seconds 3", line)
        try:
            r = subprocess.run(["bash", "-c", line], cwd=tmp, env=env, capture_output=True, text=True, timeout=120)
        except subprocess.TimeoutExpired:
            failures.append(f"{where}: {shown}: did not end within 120 s")
            return
        if r.returncode != 0:
            tail = "\n".join((r.stdout + r.stderr).strip().split("\n")[-8:])
            failures.append(f"{where}: {shown}: exit status {r.returncode}\n{tail}")
            return
        done.append(("run", shown))


def fuse_usable():
    return os.path.exists("/dev/fuse") and shutil.which("fusermount3") is not None


# The blocks.
not_run = []
for start, kind, lang, body in blocks():
    where = f"README.md:{start}"
    if not lang:
        failures.append(f"{where}: a fenced block without a language (sh for commands, text for output)")
        continue
    if lang != "sh":
        continue
    if kind is None:
        failures.append(f"{where}: a shell block without a <!-- readme-test: run --> or check marker")
        continue
    lines = logical_lines(body)
    made_here = set()
    for line in lines:
        for argv in commands(line):
            args = [a for a in argv if not re.match(r"^[A-Z_]+=", a)]
            if args[:1] == ["./run"] and len(args) > 1:
                made_here |= {folder for folder, by in MADE.items() if by == "./run " + args[1]}
            check_command(where, argv, made_here)
    if kind == "check":
        done.extend(("checked", line) for line in lines)
        continue
    uses_fuse = any("tarvelfs" in line for line in lines)
    if uses_fuse and not fuse_usable():
        not_run.append(f"{where}: needs /dev/fuse and fusermount3")
        done.extend(("checked (no FUSE here)", line) for line in lines)
        continue
    with TempDir("tarvel-readme") as tmp:
        try:
            run_block(where, lines, tmp)
        finally:
            # A block that failed half-way leaves its mounts: unmount them
            # before the folder goes.
            for point in reversed(mounts_under(tmp)):
                subprocess.run(["fusermount3", "-u", "-z", point], capture_output=True, timeout=30)

# Commands outside a fenced block: in an indented block (not marked), or
# inline code that starts with one of our programs (checked), also where
# the span goes on in the next line.
in_fence = False
prose = []  # (line number, text) outside the fences
for n, line in enumerate(readme, 1):
    if line.strip().startswith("```"):
        in_fence = not in_fence
        continue
    if in_fence:
        continue
    prose.append((n, line))
    if re.match(r"^ {4,}(\./run|build/|sudo |tarvelrun |tarvelfs )", line) and (n < 2 or readme[n - 2].strip() == ""):
        failures.append(f"README.md:{n}: a command in an indented block: put it in a marked ```sh block")
text = "\n".join(line for _, line in prose)
for m in re.finditer(r"`([^`]+)`", text):
    n = prose[text.count("\n", 0, m.start())][0]
    span = " ".join(m.group(1).split())
    words = span.split()
    first = next((w for w in words if not re.match(r"^[A-Z_]+=", w)), "")
    if len(words) > 1 and (first == "./run" or first.startswith("build/") or first in OUR_PROGRAMS):
        try:
            for argv in commands(span):
                check_command(f"README.md:{n}", argv, set())
            done.append(("checked", span))
        except ValueError:
            failures.append(f"README.md:{n}: cannot read {span!r} as a command")

# The version named in file names is the project's.
version = re.search(r"project\([^)]*VERSION\s+([0-9.]+)", open(os.path.join(source, "CMakeLists.txt")).read()).group(1)
for n, line in enumerate(readme, 1):
    for v in re.findall(r"tarvel[_-]([0-9][0-9.]*[0-9])[_-](?:amd64|win64)", line):
        if v != version:
            failures.append(f"README.md:{n}: names version {v}, the project is {version}")


# Links: the README's, and those of the documents it links to.
def slug(heading):
    s = heading.strip().lower()
    s = re.sub(r"[^\w\- ]", "", s)
    return s.replace(" ", "-")


def anchors(path):
    with open(path, encoding="utf-8") as f:
        return {slug(m.group(1)) for m in re.finditer(r"^#+\s+(.*)$", f.read(), re.M)}


def check_links(doc):
    text = open(doc, encoding="utf-8").read()
    text = re.sub(r"```.*?```", "", text, flags=re.S)
    linked = []
    for n, line in enumerate(text.split("\n"), 1):
        for target in re.findall(r"\]\(([^)\s]+)\)", line):
            if re.match(r"^[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            full = os.path.normpath(os.path.join(os.path.dirname(doc), path)) if path else doc
            name = os.path.relpath(doc, source)
            if not os.path.exists(full):
                failures.append(f"{name}:{n}: links to {target}, which is not there")
                continue
            if anchor and full.endswith(".md") and anchor not in anchors(full):
                failures.append(f"{name}:{n}: links to {target}: no such heading")
            if full.endswith(".md"):
                linked.append(full)
    return linked


for doc in set(check_links(readme_path)) - {readme_path}:
    check_links(doc)

for kind, command in done:
    print(f"{kind}: {command}")
for why in not_run:
    print(f"not run: {why}")
if failures:
    print("\n".join("FAIL: " + f for f in failures))
    sys.exit(1)
print(f"ok: {sum(1 for k, _ in done if k == 'run')} commands run, {sum(1 for k, _ in done if k != 'run')} checked")
sys.exit(77 if not_run else 0)
