#!/usr/bin/env python3
"""The README's two set-up commands, scripts/run and scripts/test, and
.ci/run, which calls scripts/test: --help says how they run without building
anything; MIREL_JOBS sets the jobs of the build (and of ctest), a value that
is not a count of jobs is refused before anything is installed or built, and
so is a word scripts/run does not take or ctest would pass over; and each
stage is said as it starts.

The scripts run from a copy of the scripts folder, with cmake, ctest, nproc,
dpkg-query, mirel-scenario, scripts/run-by-hand and the benchmarks as
stand-ins that note how they were called: nothing is installed or built.

Then scripts/run-by-hand itself, on a README of its own whose session starts
a program that starts another and then waits on the telephone, with
stand-ins for them: a build folder without them is refused before anything
is made, and so is a README that does not say where a reader in a new
terminal begins, or says a line after the one that sets $run; Ctrl-C (SIGINT to the process group, as a terminal sends it),
SIGTERM and SIGHUP while the telephone waits, to run-by-hand or to the
scripts/run that follows it, end the session and all it started, say so in
a line and end the run with 128 plus the signal's number, without a
traceback.

Usage: scripts_check.py SOURCE_DIR
"""
import os
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

from mirel_check import Lines

SOURCE = os.path.abspath(sys.argv[1])
LIMIT = 60.0
CORES = 5  # what the stand-in nproc says
COPIED = ["scripts/run", "scripts/test", "scripts/setup", "scripts/build-steps.sh", ".ci/run"]
# Stand-ins: (path in the copy, or in the PATH folder with "bin/"; what they print).
# ctest lists 3 tests with -N, none for -R none.
STAND_INS = {
    "bin/cmake": "",
    "bin/ctest": 'case "$*" in *"-N -R none"*) echo "Total Tests: 0" ;; *-N*) echo "Total Tests: 3" '
                 ";; esac",
    "bin/nproc": "echo %d" % CORES,
    "bin/dpkg-query": "echo 'install ok installed'",
    "build/bin/mirel-scenario": "echo 'PASS scenarios/a.scn (1 of 1 checks passed)'; "
                                "echo '1 passed, 0 failed, 0 skipped'",
    "scripts/run-by-hand": "echo 'PASS every command'",
    "bench/run-each-once": "",
}
# The real ctest: the stand-in hands it, unnoted, what scripts/test asks of
# a list of tests of its own (--test-dir), whether it can read a pattern.
REAL_CTEST = shutil.which("ctest")
BEFORE = {"bin/ctest": '[ "$1" != --test-dir ] || exec "$MIREL_REAL_CTEST" "$@"\n'}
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
    # The words that choose tests are tried first (-N); no test found fails.
    ("scripts/test", "", ["-R", "foo"], 0,
     ["cmake --preset default", "cmake --build --preset default -j %d" % CORES,
      "ctest --preset default -N -R foo",
      "ctest --preset default -j %d --no-tests=error -R foo" % CORES], [], ""),
    ("scripts/test", "3", ["-R", "foo"], 0,
     ["cmake --preset default", "cmake --build --preset default -j 3",
      "ctest --preset default -N -R foo", "ctest --preset default -j 3 --no-tests=error -R foo"],
     ["scripts/test: installing the Debian packages missing",
      "scripts/test: configuring build/",
      "scripts/test: building with 3 jobs at once (MIREL_JOBS)",
      "scripts/test: a first build takes from 5 minutes to over an hour",
      "scripts/test: running the tests with 3 at once (ctest --preset default)"], ""),
    (".ci/run", "2", [], 0,
     ["cmake --preset default", "cmake --build --preset default -j 2",
      "ctest --preset default -j 2 --no-tests=error", "cmake --preset bench",
      "cmake --build --preset bench -j 2", "run-each-once build-bench/bin"],
     ["scripts/test: running the tests with 2 at once",
      ".ci/run: building the benchmarks with 2 jobs at once"], ""),
    # ctest's words, each alone or with its value, go to it as they are.
    ("scripts/test", "3", ["-R", "a b", "-N", "-j2", "--output-on-failure", "--repeat",
                           "until-fail:3", "-j", "4", "--preset=default", "-E", "-x"], 0,
     ["cmake --preset default", "cmake --build --preset default -j 3",
      "ctest --preset default -N -R a b --preset=default -E -x",
      "ctest --preset default -j 3 --no-tests=error -R a b -N -j2 --output-on-failure --repeat "
      "until-fail:3 -j 4 --preset=default -E -x"], [], ""),
    # Words that choose no test: said, nothing run; --no-tests= is ctest's own.
    ("scripts/test", "3", ["-R", "none"], 1,
     ["cmake --preset default", "cmake --build --preset default -j 3",
      "ctest --preset default -N -R none"], [],
     "scripts/test: no test is chosen by '-R none': nothing was run (ctest --preset default -N "
     "lists the tests' names)\n"),
    ("scripts/test", "3", ["--no-tests=ignore", "-U"], 0,
     ["cmake --preset default", "cmake --build --preset default -j 3",
      "ctest --preset default -N -U", "ctest --preset default -j 3 --no-tests=ignore -U"], [], ""),
] + [
    # A pattern ctest cannot read (ctest itself says why): refused before
    # anything is built.
    (script, "3", words, 2, [], [],
     "scripts/test: ctest's %s takes a regular expression, and it cannot read '%s' (%s): a ( ) "
     "[ ] . * + ? or \\ that stands for itself takes a \\ before it\n"
     "usage: scripts/test [ctest's options: -R NAME, -N, -L LABEL ...] (ctest --help lists "
     "them)\n" % (words[-2], words[-1], why))
    for script in ("scripts/test", ".ci/run")
    for words, why in ((["-R", "("], "Unmatched parentheses"),
                       (["-N", "-E", "a**"], "Nested *?+"),
                       (["-R", "ok", "-L", "["], "Unmatched []"))
] + [
    # A value that is no count of jobs: refused at once, nothing called.
    (script, value, [], 2, [], [], script + ": " + SAYS_JOBS.format(value=value))
    for script in ("scripts/run", "scripts/test", ".ci/run")
    for value in ("0", "abc", "-2", "3x", "10000", " 4", "4 ")
] + [
    # A word it does not take: refused at once, before MIREL_JOBS, with the
    # usage; nothing called.
    ("scripts/run", "x", words, 2, [], [],
     "scripts/run: it takes no word '%s'%s\n"
     "usage: scripts/run [-v] (scripts/run --help says more)\n" % (word, hint))
    for words, word, hint in (
        (["--jobs", "3"], "--jobs", " (the compilers at once: MIREL_JOBS=N scripts/run)"),
        (["-j3"], "-j3", " (the compilers at once: MIREL_JOBS=N scripts/run)"),
        (["-v", "stack_skype"], "stack_skype", ""),
        (["-vv"], "-vv", ""))
] + [
    # A word ctest would pass over, running every test without a word:
    # refused at once, with a hint; nothing called.
    (script, "x" if script == "scripts/test" else None, words, 2, [], [],
     "scripts/test: %s\nusage: scripts/test [ctest's options: "
     "-R NAME, -N, -L LABEL ...] (ctest --help lists them)\n" % says)
    for script in ("scripts/test", ".ci/run")
    for words, says in (
        (["--bogus"], "ctest has no option '--bogus', and would run every test without a "
         "word (-R NAME: the tests whose names match NAME)"),
        (["stack_skype"], "'stack_skype' is not one of ctest's options, and ctest would run "
         "every test without a word: -R stack_skype runs the tests whose names match it"),
        (["-N", "-R"], "ctest's -R takes a value after it, and without one ctest would run "
         "every test without a word (-R NAME: the tests whose names match NAME)"),
        (["-Rstack"], "ctest has no option '-Rstack', and would run every test without a "
         "word: -R stack, with a blank, is the option and its value"),
        (["--tests-regex=stack"], "ctest has no option '--tests-regex=stack', and would run "
         "every test without a word: --tests-regex stack, with a blank, is the option and its "
         "value"),
        (["-R", "a", "-N x"], "'-N x' holds a blank: ctest takes each option as a word"),
        (["--build-and-test"], "it runs the tests; for ctest's --build-and-test, run ctest "
         "itself"),
        # -j without its number: ctest would take the next word for it.
        (["-j"], "ctest's -j takes the number of tests at once after it (-j 4; MIREL_JOBS=4 sets "
         "the compilers and the tests at once)"),
        (["--parallel", "-R", "foo"], "ctest's --parallel takes the number of tests at once "
         "after it (--parallel 4; MIREL_JOBS=4 sets the compilers and the tests at once)"))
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
            f.write('#!/bin/sh\n%secho "${0##*/} $*" >> "$MIREL_CALLS"\n%s\n'
                    % (BEFORE.get(path, ""), text))
        os.chmod(full, os.stat(full).st_mode | stat.S_IXUSR)


def run_case(root, case):
    """The case's failures."""
    script, jobs, words, status, calls, said, error = case
    what = "%s%s %s" % ("" if jobs is None else "MIREL_JOBS=%r " % jobs, script, " ".join(words))
    notes = os.path.join(root, "calls")
    if os.path.exists(notes):
        os.remove(notes)
    env = {k: v for k, v in os.environ.items() if k != "MIREL_JOBS"}
    env.update(PATH=os.path.join(root, "bin") + os.pathsep + env["PATH"], MIREL_CALLS=notes,
               MIREL_REAL_CTEST=REAL_CTEST or "false")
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


# The README of the run-by-hand cases: its session starts a program that
# starts another (as the monitor starts the agent), then the telephone
# waits. HELD is a FIFO each of them holds open for writing while it runs,
# LIFE one each reads until the check ends (the programs run until stopped,
# and end with the check at the latest).
BY_HAND_README = """# The adapter

## Run it by hand

    run="$HOME/mirel-by-hand"
    mkdir -p "$run"
    build/bin/mirel-daemon &
    # it shows "daemon ready"
    build/bin/mirel-phone wait ringing

Next time, in a new terminal, at `run=`; to begin again, remove `$run`.

## Programs
"""
# The same, saying that a new terminal begins where it would have no $run,
# or not saying where it begins, or saying it only after a use of $run.
AFTER_RUN = BY_HAND_README.replace("at `run=`", 'at `mkdir -p "$run"`')
UNSAID = BY_HAND_README.replace("Next time, in a new terminal, at `run=`; to", "To")
RUN_FIRST = BY_HAND_README.replace("Next time, in a new terminal, at `run=`; to begin again, "
                                   "remove `$run`.", "To begin again, remove `$run`; in a new "
                                   "terminal, at `run=`.")
# A stand-in that runs until stopped, with a program it started (which, as
# sh starts it, ignores SIGINT): what it says once both run.
RUNS = 'exec 3>"{held}"\ncat "{life}" &\necho "%s"\nexec cat "{life}"\n'
# One without a program of its own.
RUNS_ALONE = 'exec 3>"{held}"\necho "%s"\nexec cat "{life}"\n'
BY_HAND_STAND_INS = {
    "build/bin/mirel-daemon": RUNS % "daemon ready",
    "build/bin/mirel-phone": RUNS % "waiting for the ring",
    # run-by-hand's python3: this check's, whatever else the PATH holds.
    "bin/python3": 'exec "%s" "$@"\n' % sys.executable,
}
# What scripts/run calls before the session runs until stopped when
# CHECK_STOPS names it (cmake: as it builds; the build's programs all run in
# the foreground).
for path, when, runs in (
        ("bin/cmake", '"$CHECK_STOPS $1" = "cmake --build"', RUNS_ALONE),
        ("build/bin/mirel-scenario", '"$CHECK_STOPS" = mirel-scenario', RUNS)):
    BY_HAND_STAND_INS[path] = "if [ %s ]; then\n%sfi\n%s\n" % (
        when, runs % "${{0##*/}} runs", STAND_INS[path])
WAITING = "waiting for the ring"
BY_HAND_USAGE = ("usage: scripts/run-by-hand [--build DIR] [--folder DIR] [--softphone NAME] "
                 "[--to-end] (scripts/run-by-hand --help says more)")
RUN_BY_HAND_STOPPED = ("run-by-hand: stopped by %s: the session and all it started have "
                       "ended (the session's files: %s)")

# (what runs: run-by-hand or scripts/run, its words (FOLDER: the session's
# folder), how it is stopped once the telephone waits (or what CHECK_STOPS
# names runs): (signal, to its process group or to it alone) or None, exit
# status, lines it prints (FOLDER, BUILD: the copy's build folder), whether
# programs ran until stopped (then they must have ended), CHECK_STOPS[, the
# README when not BY_HAND_README]).
BY_HAND_CASES = [
    # A build folder without the section's programs: refused before any
    # folder is made (TMPDIR stays empty).
    ("scripts/run-by-hand", ["--build", "/nonexistent"], None, 2,
     ["run-by-hand: --build /nonexistent holds no build: it has no bin/mirel-daemon (name a "
      "build folder, such as build/)"], False, None),
    ("scripts/run-by-hand", ["--build", "BUILD/lib"], None, 2,
     ["run-by-hand: --build BUILD/lib holds no build: it has no bin/mirel-daemon (name a "
      "build folder, such as build/)"], False, None),
    # A README whose reader in a new terminal would begin without $run, or
    # is not told where to begin: refused before anything is made.
    ("scripts/run-by-hand", [], None, 1,
     ['FAIL the section says a new terminal begins at `mkdir -p "$run"`, after the command '
      "that sets run=: a new terminal has nothing of what comes before it"], False, None,
     AFTER_RUN),
    ("scripts/run-by-hand", [], None, 1,
     ["FAIL the section does not say where a reader in a new terminal begins (\"in a new "
      "terminal, at `COMMAND`\")"], False, None, UNSAID),
    ("scripts/run-by-hand", [], None, 1,
     ["FAIL the section says where a new terminal begins after \"To begin again, remove "
      "`$run`;\", which uses $run: a reader in a new terminal meets $run before it is set; say "
      "where a new terminal begins first"], False, None, RUN_FIRST),
    # An option without its value, a word it does not take: the first said
    # first, then the usage's line; nothing is made.
    ("scripts/run-by-hand", ["--softphone"], None, 2,
     ["run-by-hand: --softphone needs a value after it: a softphone's stand-in of the section's "
      "table, such as qq", BY_HAND_USAGE], False, None),
    ("scripts/run-by-hand", ["--folder", "--to-end"], None, 2,
     ["run-by-hand: --folder needs a value after it: a folder for the session's files",
      BY_HAND_USAGE], False, None),
    ("scripts/run-by-hand", ["--folder", "FOLDER", "extra", "--bogus"], None, 2,
     ["run-by-hand: it takes no word 'extra' (its options are --build, --folder, --softphone "
      "and --to-end)", BY_HAND_USAGE], False, None),
    ("scripts/run-by-hand", ["--folder", "FOLDER"], (signal.SIGINT, "group"), 130,
     [RUN_BY_HAND_STOPPED % ("SIGINT (Ctrl-C)", "FOLDER")], True, None),
    ("scripts/run-by-hand", ["--folder", "FOLDER"], (signal.SIGTERM, "alone"), 143,
     [RUN_BY_HAND_STOPPED % ("SIGTERM", "FOLDER")], True, None),
    ("scripts/run-by-hand", ["--folder", "FOLDER"], (signal.SIGHUP, "group"), 129,
     [RUN_BY_HAND_STOPPED % ("SIGHUP", "FOLDER")], True, None),
    # scripts/run follows the section last; what it is sent is handed on to
    # run-by-hand as Ctrl-C.
    ("scripts/run", [], (signal.SIGINT, "group"), 130,
     [RUN_BY_HAND_STOPPED % ("SIGINT (Ctrl-C)", "FOLDER"),
      'scripts/run: stopped by SIGINT at "Run it by hand": it and all it started have ended'],
     True, None),
    ("scripts/run", [], (signal.SIGTERM, "alone"), 143,
     [RUN_BY_HAND_STOPPED % ("SIGINT (Ctrl-C)", "FOLDER"),
      'scripts/run: stopped by SIGTERM at "Run it by hand": it and all it started have ended'],
     True, None),
    # Its earlier stages: the build (in the foreground: Ctrl-C reaches it
    # from the terminal) and the call flows.
    ("scripts/run", [], (signal.SIGINT, "group"), 130,
     ["scripts/run: stopped by SIGINT: it and all it started have ended"], True, "cmake"),
    ("scripts/run", [], (signal.SIGTERM, "alone"), 143,
     ['scripts/run: stopped by SIGTERM at "call flows on the state machine": it and all it '
      "started have ended"], True, "mirel-scenario"),
]


def all_ended(held, limit):
    """Whether every writer of the FIFO held (a reading end, not blocking)
    has closed it within limit seconds."""
    deadline = time.monotonic() + limit
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        select.select([held], [], [], left)
        try:
            if os.read(held, 4096) == b"":
                return True
        except BlockingIOError:
            pass


def make_by_hand_copy(root, readme):
    """A copy for the run-by-hand cases: the scripts with the real
    run-by-hand, the README readme, stand-ins for its programs and for what
    scripts/run calls before it; (the FIFO's reading end, the FIFO's writing
    end that keeps the stand-ins running)."""
    make_copy(root)
    shutil.copy2(os.path.join(SOURCE, "scripts/run-by-hand"),
                 os.path.join(root, "scripts/run-by-hand"))
    with open(os.path.join(root, "README.md"), "w") as f:
        f.write(readme)
    os.makedirs(os.path.join(root, "build/lib"))
    held, life = os.path.join(root, "held"), os.path.join(root, "life")
    os.mkfifo(held)
    os.mkfifo(life)
    for path, text in BY_HAND_STAND_INS.items():
        full = os.path.join(root, path)
        with open(full, "w") as f:
            f.write("#!/bin/sh\n" + text.format(held=held, life=life))
        os.chmod(full, 0o755)
    return (os.open(held, os.O_RDONLY | os.O_NONBLOCK), os.open(life, os.O_RDWR))


def run_by_hand_case(root, case):
    """The case's failures."""
    program, words, stop, status, said, ran, stops = case[:7]
    readme = case[7] if len(case) > 7 else BY_HAND_README
    folder = os.path.join(root, "by hand")
    build = os.path.join(root, "build")
    fill = lambda text: text.replace("FOLDER", folder).replace("BUILD", build)
    words = [fill(w) for w in words]
    what = " ".join([program] + words) + ("" if stop is None else ", %s to its %s%s" % (
        signal.Signals(stop[0]).name, "process group" if stop[1] == "group" else "process",
        "" if stops is None else " as %s runs" % stops))
    if program == "scripts/run":
        folder = os.path.join(root, "build/scenario-out/by-hand")
    said = [fill(line) for line in said]
    temporary = os.path.join(root, "tmp")
    os.makedirs(temporary)
    held, life = make_by_hand_copy(root, readme)
    env = {k: v for k, v in os.environ.items() if not k.startswith("MIREL_")}
    env.update(PATH=os.path.join(root, "bin") + os.pathsep + env["PATH"], TMPDIR=temporary,
               MIREL_CALLS=os.path.join(root, "calls"))
    if stops is not None:
        env["CHECK_STOPS"] = stops
    failures = []
    # Its own process group, as a terminal's foreground job has.
    proc = subprocess.Popen([os.path.join(root, program)] + words, cwd=root,
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    out, err = Lines(proc.stdout, LIMIT), Lines(proc.stderr, LIMIT)
    try:
        if stop is not None:
            waiting = WAITING if stops is None else stops + " runs"
            if not out.wait(waiting):
                failures.append("%s: no %r within %d s" % (what, waiting, LIMIT))
            elif stop[1] == "group":
                os.killpg(proc.pid, stop[0])
            else:
                proc.send_signal(stop[0])
        try:
            proc.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            failures.append("%s: still running %d s later" % (what, LIMIT))
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        out.ended.wait(LIMIT)
        err.ended.wait(LIMIT)
        if proc.returncode != status:
            failures.append("%s: exit status %d, wanted %d" % (what, proc.returncode, status))
        printed = "\n".join(out.lines + err.lines)
        for line in said:
            if line not in out.lines + err.lines:
                failures.append("%s: it does not say %r: %r" % (what, line, printed[-2000:]))
        if "Traceback" in printed:
            failures.append("%s: a traceback: %r" % (what, printed[-2000:]))
        if ran and not all_ended(held, LIMIT):
            failures.append("%s: the programs the session started still run" % what)
        if ran and stops is None and not os.path.isdir(folder):
            failures.append("%s: the session's folder %s is gone" % (what, folder))
        if not ran and os.listdir(temporary):
            failures.append("%s: it left %s in TMPDIR" % (what, ", ".join(os.listdir(temporary))))
    finally:
        os.close(life)  # whatever of the session is left ends now
        os.close(held)
    return failures


def main():
    root = tempfile.mkdtemp(prefix="scripts-check-")
    make_copy(root)
    failures = [f for case in CASES for f in run_case(root, case)]
    for number, case in enumerate(BY_HAND_CASES):
        failures += run_by_hand_case(os.path.join(root, "by-hand-%d" % number), case)
    for f in failures:
        print("FAIL", f)
    print("%d cases, %d failures" % (len(CASES) + len(BY_HAND_CASES), len(failures)))
    shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
