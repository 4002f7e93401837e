#!/usr/bin/env python3
"""The README's two set-up commands, scripts/run and scripts/test, and
.ci/run, which calls scripts/test: --help says how they run without building
anything; MIREL_JOBS sets the jobs of the build (and of ctest), a value that
is not a count of jobs is refused before anything is installed or built; and
each stage is said as it starts.

The scripts run from a copy of the scripts folder, with cmake, ctest, nproc,
dpkg-query, mirel-scenario, scripts/run-by-hand and the benchmarks as
stand-ins that note how they were called: nothing is installed or built.

Usage: scripts_check.py SOURCE_DIR
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile

SOURCE = os.path.abspath(sys.argv[1])
LIMIT = 60.0
CORES = 5  # what the stand-in nproc says
COPIED = ["scripts/run", "scripts/test", "scripts/setup", "scripts/build-steps.sh", ".ci/run"]
# Stand-ins: (path in the copy, or in the PATH folder with "bin/"; what they print).
STAND_INS = {
    "bin/cmake": "",
    "bin/ctest": "",
    "bin/nproc": "echo %d" % CORES,
    "bin/dpkg-query": "echo 'install ok installed'",
    "build/bin/mirel-scenario": "echo 'PASS scenarios/a.scn (1 of 1 checks passed)'; "
                                "echo '1 passed, 0 failed, 0 skipped'",
    "scripts/run-by-hand": "echo 'PASS every command'",
    "bench/run-each-once": "",
}
SAYS_JOBS = ("MIREL_JOBS takes a whole number of jobs at once, from 1 to 9999, not '%s' "
             "(unset, every core: %d)\n" % ("{value}", CORES))

# (script, MIREL_JOBS or None, its words, exit status, the calls noted in
# order, the lines it prints in order (a line of stdout starts with each),
# what standard error is).
CASES = [
    ("scripts/run", None, ["--help"], 0, [],
     ["usage: scripts/run [-v]", "  MIREL_JOBS=N   N compilers at once (default: every core, "
      "here %d)" % CORES], ""),
    ("scripts/test", "3", ["-h"], 0, [],
     ["usage: scripts/test", "  MIREL_JOBS=N   N compilers, then N tests, at once"], ""),
    ("scripts/run", None, ["-v"], 0,
     ["cmake --preset default", "cmake --build --preset default -j %d" % CORES,
      "mirel-scenario --out build/scenario-out scenarios/a.scn -v",
      "mirel-scenario --target usb --out build/scenario-out/usb scenarios/a.scn -v",
      "run-by-hand --folder build/scenario-out/by-hand"],
     ["scripts/run: installing the Debian packages missing, if any (scripts/setup)",
      "scripts/run: configuring build/ (cmake --preset default)",
      "scripts/run: building with %d jobs at once (every core; MIREL_JOBS=N for fewer)"
      % CORES,
      "scripts/run: running the call flows of scenarios/ on the state machine",
      "scripts/run: running the same call flows on the whole driver",
      "scripts/run: following README.md's \"Run it by hand\"",
      "Summary:"], ""),
    # An empty MIREL_JOBS is taken as unset.
    ("scripts/test", "", ["-R", "foo"], 0,
     ["cmake --preset default", "cmake --build --preset default -j %d" % CORES,
      "ctest --preset default -j %d -R foo" % CORES], [], ""),
    ("scripts/test", "3", ["-R", "foo"], 0,
     ["cmake --preset default", "cmake --build --preset default -j 3",
      "ctest --preset default -j 3 -R foo"],
     ["scripts/test: installing the Debian packages missing",
      "scripts/test: configuring build/",
      "scripts/test: building with 3 jobs at once (MIREL_JOBS)",
      "scripts/test: a first build takes from 5 minutes to over an hour",
      "scripts/test: running the tests with 3 at once (ctest --preset default)"], ""),
    (".ci/run", "2", [], 0,
     ["cmake --preset default", "cmake --build --preset default -j 2",
      "ctest --preset default -j 2", "cmake --preset bench",
      "cmake --build --preset bench -j 2", "run-each-once build-bench/bin"],
     ["scripts/test: running the tests with 2 at once",
      ".ci/run: building the benchmarks with 2 jobs at once"], ""),
] + [
    # A value that is no count of jobs: refused at once, nothing called.
    (script, value, [], 2, [], [], script + ": " + SAYS_JOBS.format(value=value))
    for script in ("scripts/run", "scripts/test", ".ci/run")
    for value in ("0", "abc", "-2", "3x", "10000", " 4", "4 ")
]


def make_copy(root):
    """The copy of the scripts with the stand-ins; the folder of the notes."""
    for path in COPIED:
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        shutil.copy2(os.path.join(SOURCE, path), os.path.join(root, path))
    os.makedirs(os.path.join(root, "scenarios"), exist_ok=True)
    open(os.path.join(root, "scenarios", "a.scn"), "w").close()
    for path, text in STAND_INS.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write('#!/bin/sh\necho "${0##*/} $*" >> "$MIREL_CALLS"\n%s\n' % text)
        os.chmod(full, os.stat(full).st_mode | stat.S_IXUSR)


def run_case(root, case):
    """The case's failures."""
    script, jobs, words, status, calls, said, error = case
    what = "%s%s %s" % ("" if jobs is None else "MIREL_JOBS=%r " % jobs, script, " ".join(words))
    notes = os.path.join(root, "calls")
    if os.path.exists(notes):
        os.remove(notes)
    env = {k: v for k, v in os.environ.items() if k != "MIREL_JOBS"}
    env.update(PATH=os.path.join(root, "bin") + os.pathsep + env["PATH"], MIREL_CALLS=notes)
    if jobs is not None:
        env["MIREL_JOBS"] = jobs
    try:
        r = subprocess.run([os.path.join(root, script)] + words, capture_output=True, env=env,
                           timeout=LIMIT, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return ["%s: still running after %d s" % (what, LIMIT)]
    out, err = r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")
    failures = []
    if r.returncode != status:
        failures.append("%s: exit status %d, wanted %d" % (what, r.returncode, status))
    if err != error:
        failures.append("%s: standard error says %r, wanted %r" % (what, err, error))
    called = open(notes).read().splitlines() if os.path.exists(notes) else []
    called = [c for c in called if not c.startswith(("nproc", "dpkg-query"))]
    if called != calls:
        failures.append("%s: called %r, wanted %r" % (what, called, calls))
    lines = out.splitlines()
    at = 0
    for wanted in said:
        while at < len(lines) and not lines[at].startswith(wanted):
            at += 1
        if at == len(lines):
            failures.append("%s: standard output does not say %r in its place: %r"
                            % (what, wanted, out[-2000:]))
            break
    return failures


def main():
    root = tempfile.mkdtemp(prefix="scripts-check-")
    make_copy(root)
    failures = [f for case in CASES for f in run_case(root, case)]
    for f in failures:
        print("FAIL", f)
    print("%d cases, %d failures" % (len(CASES), len(failures)))
    shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
