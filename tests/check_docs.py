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
"""

import fnmatch
import os
import re
import sys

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
    if missing or wide:
        return 1
    print("docs/architecture.md names every CMake folder and every program in build/bin; "
          "every line of README.md fits a terminal")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
