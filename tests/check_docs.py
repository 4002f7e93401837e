#!/usr/bin/env python3
"""The map names every part: docs/architecture.md against the tree and the build.

    check_docs.py SOURCE_DIR BINARY_DIR

1. Every folder of the tree with a CMakeLists.txt (but the top one) is named on the map
   as `FOLDER/`.
2. Every program and shared library of the build that lands in BINARY_DIR/bin (a target
   of the link map, BINARY_DIR/link-map.txt, whose file is there) is named on the map as
   `NAME` (a shared library as `libNAME.so` or `NAME.so`), or matches a name with a `*`
   the map gives in backticks (`bench_*`).
3. README.md reads in a terminal: no line of it, its code blocks (the commands as they are
   typed) among them, is longer than 80 characters.
4. The `wait_for FILE TEXT` its session defines, run as it stands in bash (its pauses
   made instant): on a file holding TEXT, in a folder whose name holds a blank, it succeeds
   without a word, TEXT taken as it is written (no pattern); on a file without it, or no
   file, it fails saying what it waited for and in which file.
"""

import fnmatch
import os
import re
import subprocess
import sys
import tempfile

SKIPPED_FOLDERS = {".git", "build"}
README_WIDTH = 80


def cmake_folders(source_dir):
    found = []
    for root, dirs, files in os.walk(source_dir):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_FOLDERS and not d.startswith(("build-", ".")))
        if root != source_dir and "CMakeLists.txt" in files:
            found.append(os.path.relpath(root, source_dir))
    return found


def built_programs(binary_dir):
    programs = []
    with open(os.path.join(binary_dir, "link-map.txt"), encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 2:
                continue
            name, kind = fields[0], fields[1]
            if kind == "EXECUTABLE":
                files = [name]
            elif kind == "SHARED_LIBRARY":
                files = ["lib%s.so" % name, "%s.so" % name]
            else:
                continue
            for file in files:
                if os.path.isfile(os.path.join(binary_dir, "bin", file)):
                    programs.append(file)
    return programs


def long_readme_lines(source_dir):
    """The README's lines longer than README_WIDTH: (number, length)."""
    with open(os.path.join(source_dir, "README.md"), encoding="utf-8") as f:
        lines = f.read().split("\n")
    return [(n, len(line)) for n, line in enumerate(lines, 1) if len(line) > README_WIDTH]


# (what the file holds, None for no file; the text waited for; whether it is found)
WAIT_FOR_CASES = [
    ("{Agent} InitializeSoftPhone: SP = 9: created\n", "InitializeSoftPhone: SP = 9:", True),
    # QQ's stand-in's line, read as a pattern, would not match itself.
    ("> 19 [8:4] [9:7]\n", "> 19 [8:4] [9:7]", True),
    ("> 19 8 9\n", "> 19 [8:4] [9:7]", False),
    ("-v\n", "-v", True),
    ("ready 65537\n", "answered with attach 0", False),
    (None, "ready", False),
]


def readme_function(source_dir, name):
    """The shell function name as README.md's code blocks define it, from its
    `name() {` line to the `}` under it, unindented; None when it is not there."""
    with open(os.path.join(source_dir, "README.md"), encoding="utf-8") as f:
        lines = f.read().split("\n")
    for start, line in enumerate(lines):
        if line.strip() == name + "() {":
            indent = line[:len(line) - len(line.lstrip())]
            for end in range(start + 1, len(lines)):
                if lines[end] == indent + "}":
                    return "\n".join(l[len(indent):] for l in lines[start:end + 1])
            return None
    return None


def wait_for_failures(source_dir):
    """What is wrong with the README's wait_for (point 4 above)."""
    function = readme_function(source_dir, "wait_for")
    if function is None:
        return ["README.md defines no wait_for() { ... } for its session to wait for a file's text"]
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        folder = os.path.join(scratch, "my run")
        os.makedirs(folder)
        for number, (content, text, found) in enumerate(WAIT_FOR_CASES):
            path = os.path.join(folder, "log %d.txt" % number)
            if content is not None:
                with open(path, "w") as f:
                    f.write(content)
            script = "sleep() { :; }\n%s\nwait_for \"$1\" \"$2\"\n" % function
            what = "wait_for %r %r (the file %s)" % (path, text, "holds %r" % content
                                                     if content is not None else "is not there")
            try:
                r = subprocess.run(["bash", "--noprofile", "--norc", "-c", script, "bash", path,
                                    text], capture_output=True, timeout=60,
                                   stdin=subprocess.DEVNULL)
            except subprocess.TimeoutExpired:
                failures.append("README.md's %s: still running after 60 s" % what)
                continue
            out, err = r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")
            if found and (r.returncode != 0 or out or err):
                failures.append("README.md's %s: exit status %d, said %r, wanted 0 and nothing"
                                % (what, r.returncode, out + err))
            if not found and (r.returncode == 0 or text not in err or path not in err):
                failures.append("README.md's %s: exit status %d, said %r; wanted a failure "
                                "that names what it waited for and the file"
                                % (what, r.returncode, out + err))
    return failures


def main(argv):
    if len(argv) != 3:
        print("usage: check_docs.py SOURCE_DIR BINARY_DIR", file=sys.stderr)
        return 2
    source_dir, binary_dir = argv[1], argv[2]
    with open(os.path.join(source_dir, "docs", "architecture.md"), encoding="utf-8") as f:
        page = f.read()
    named = set(re.findall(r"`([^`\s]+)`", page))
    patterns = [n for n in named if "*" in n]
    missing = []
    for folder in cmake_folders(source_dir):
        if "`%s/`" % folder not in page:
            missing.append("folder %s/" % folder)
    for program in built_programs(binary_dir):
        if program not in named and not any(fnmatch.fnmatchcase(program, p) for p in patterns):
            missing.append("program %s" % program)
    for m in missing:
        print("docs/architecture.md does not name the %s" % m)
    wide = long_readme_lines(source_dir)
    for number, length in wide:
        print("README.md:%d has %d characters, more than a terminal's %d"
              % (number, length, README_WIDTH))
    waits = wait_for_failures(source_dir)
    for failure in waits:
        print(failure)
    if missing or wide or waits:
        return 1
    print("docs/architecture.md names every CMake folder and every program in build/bin; "
          "every line of README.md fits a terminal; its wait_for says what it waited for")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
