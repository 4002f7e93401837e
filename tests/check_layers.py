#!/usr/bin/env python3
"""The dependency rule of docs/architecture.md, held against the build and the sources.

    check_layers.py SOURCE_DIR LINK_MAP

LINK_MAP is the build's link-map.txt, which cmake/Mirel.cmake writes at configure time:
one line per target, its name, type, folder, what it links and its sources, tab-separated.

1. A file that is not a test includes files of the tree only from its own library or
   from a library that library links (directly or through another).
2. Nothing of the system links a library of the simulated world (sim/). Only sim/ itself,
   tools/, tests/, bench/, fuzz/ and the one seam may: SEAM below.
3. No file of the system includes sim/ except the seam's files.

Tests may use more than their library: a test file is a *_test.cpp, a *_test_support.h
or a file under a testing/ folder, and a test target is one whose name ends in _test.
"""

import os
import re
import sys
from collections import deque

# vadov is the one place where the simulated world is wired into the system: its host
# library plugs the simulated adapter (with the telephone and the line at its jacks) into
# the USB bus and serves the world's control socket.
SEAM = {"vadov_host": ("host/usb_adapter_host.cpp", "host/world_control.cpp")}

OUTSIDE_THE_SYSTEM = ("sim", "tools", "tests", "bench", "fuzz")

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.M)
WHOLE_ARCHIVE = re.compile(r"^\$<LINK_LIBRARY:[^,]*,(.*)>$")


def read_link_map(path):
    targets = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 5:
                raise SystemExit(f"{path}: not a link map line: {line!r}")
            name, kind, folder, links, sources = fields
            targets[name] = {
                "kind": kind,
                "folder": folder,
                "links": [WHOLE_ARCHIVE.sub(r"\1", x) for x in links.split()],
                "sources": sources.split(),
            }
    return targets


def is_test_file(path):
    base = os.path.basename(path)
    return (base.endswith("_test.cpp") or base.endswith("_test_support.h")
            or "/testing/" in "/" + path)


def in_system(folder):
    return folder.split("/")[0] not in OUTSIDE_THE_SYSTEM


def source_files(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith((".", "build")))
        for name in sorted(files):
            if name.endswith((".cpp", ".h")):
                yield os.path.relpath(os.path.join(folder, name), root)


def reach(targets, start, stop=()):
    """Every target that start links, directly or not, each with the chain that reaches it;
    the targets in stop are reached but not followed."""
    chain = {start: [start]}
    todo = deque([start])
    while todo:
        name = todo.popleft()
        if name in stop and name != start:
            continue
        for dep in targets.get(name, {}).get("links", []):
            if dep in targets and dep not in chain:
                chain[dep] = chain[name] + [dep]
                todo.append(dep)
    return chain


def violations(root, targets):
    found = []
    by_folder = {}
    for name, t in targets.items():
        by_folder.setdefault(t["folder"], []).append(name)
    owner_of_source = {}
    for name, t in targets.items():
        for s in t["sources"]:
            owner_of_source.setdefault(s, []).append(name)

    def folder_of(path):
        d = os.path.dirname(path)
        while d and d not in by_folder:
            d = os.path.dirname(d)
        return d

    def libraries_in(folder):
        return [n for n in by_folder.get(folder, [])
                if targets[n]["kind"].endswith("LIBRARY") and not n.endswith("_test")]

    def owners(path):
        if path in owner_of_source:
            return owner_of_source[path]
        folder = folder_of(path)
        return libraries_in(folder) or [n for n in by_folder.get(folder, [])
                                        if not n.endswith("_test")]

    sim_libraries = {n for n, t in targets.items() if t["folder"].split("/")[0] == "sim"}
    seam_files = {f for files in SEAM.values() for f in files}

    # 2. What the system's targets link.
    for name in sorted(targets):
        t = targets[name]
        if name.endswith("_test") or not in_system(t["folder"]) or name in SEAM:
            continue
        chain = reach(targets, name, stop=SEAM)
        for lib in sorted(sim_libraries & chain.keys()):
            found.append(f"{name} ({t['folder']}) links the simulated world: "
                         + " -> ".join(chain[lib]))

    # 1 and 3. What the files include.
    for path in source_files(root):
        if is_test_file(path):
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            includes = INCLUDE.findall(f.read())
        mine = owners(path)
        usable = set()
        for name in mine:
            usable |= reach(targets, name).keys()
        system = in_system(folder_of(path))
        for inc in includes:
            if not os.path.isfile(os.path.join(root, inc)):
                continue  # a system header, or one the build makes
            if system and inc.startswith("sim/") and path not in seam_files:
                found.append(f"{path} includes {inc}: the system never includes the "
                             "simulated world")
                continue
            folder = folder_of(inc)
            libs = libraries_in(folder)
            if not libs:
                if folder != folder_of(path):
                    found.append(f"{path} includes {inc}, which belongs to no library")
                continue
            if not usable & set(libs):
                found.append(f"{path} includes {inc}, but {' or '.join(mine) or 'nothing'} "
                             f"does not link {' or '.join(libs)}")
    return found


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: check_layers.py SOURCE_DIR LINK_MAP")
    root, link_map = sys.argv[1], sys.argv[2]
    targets = read_link_map(link_map)
    for seam, files in SEAM.items():
        if seam not in targets:
            raise SystemExit(f"the seam {seam} is not a target of the build")
        for f in files:
            if not os.path.isfile(os.path.join(root, f)):
                raise SystemExit(f"the seam's file {f} is gone: say where the seam is now")
    found = violations(root, targets)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} breaks of the dependency rule")
        return 1
    for seam, files in SEAM.items():
        print(f"the simulated world enters the system only at {seam} ({', '.join(files)})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
