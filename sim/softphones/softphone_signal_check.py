#!/usr/bin/python3
"""A stand-in that an ending signal ends leaves nothing of its own in the pipe
folder: TelTel's stand-in takes its socket TELTEL.CONTROL away before the
signal ends it, as it does when its script ends.

Usage: softphone_signal_check.py MIREL-SOFTPHONE

For each case a TelTel stand-in runs on a pipe folder of its own with a
script whose step waits an hour; once it is ready and its socket is there,
the case ends it: by SIGTERM, SIGINT or SIGHUP (it ends by that signal), or
by its script's end (a script of one step that passes at once). Then a
stand-in fed by hand, its steps typed on a terminal of its own, whose
terminal closes: its input ends and SIGHUP comes at once, so its end by the
signal races the end of its input; run many times, it leaves its socket
never. Every wait has a limit; no case asserts a duration.
"""
import os
import pty
import signal
import subprocess
import sys
import tempfile

from mirel_check import Lines, end_processes

SOFTPHONE = sys.argv[1]
LIMIT = 60.0
WAITS = 'expect "never sent" within=3600000\n'
ENDS = 'send "ready 0"\n'

# How often a stand-in on a terminal has it closed.
TERMINAL_RUNS = 20

# (how the stand-in ends, its script, the exit status wanted)
CASES = [
    ("SIGTERM", WAITS, -signal.SIGTERM),
    ("SIGINT", WAITS, -signal.SIGINT),
    ("SIGHUP", WAITS, -signal.SIGHUP),
    ("its script ends", ENDS, 1),  # no library to take "ready 0": the step fails
]


def run_case(tmp, how, script, wanted):
    d = tempfile.mkdtemp(dir=tmp)
    pipes = os.path.join(d, "p")
    env = dict(os.environ, MIREL_PIPE_DIR=pipes, MIREL_REGISTRY=os.path.join(d, "registry.db"),
               MIREL_DRIVE_C=os.path.join(d, "C"))
    with open(os.path.join(d, "steps.txt"), "w") as f:
        f.write(script)
    socket = os.path.join(pipes, "TELTEL.CONTROL")
    proc = subprocess.Popen([SOFTPHONE, "teltel", "--script", os.path.join(d, "steps.txt")],
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    out = Lines(proc.stdout, LIMIT)
    failures = []
    if not out.wait("ready "):
        failures.append("%s: the stand-in did not start: %s" % (how, out.tail()))
    elif not os.path.exists(socket) and script == WAITS:
        failures.append("%s: no socket %s once ready" % (how, socket))
    elif script == WAITS:
        proc.send_signal(getattr(signal, how))
    try:
        code = proc.wait(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        code = end_processes([proc], LIMIT)[0]
        failures.append("%s: still running after %d s" % (how, LIMIT))
    if not failures and code != wanted:
        failures.append("%s: exit status %s, wanted %d: %s" % (how, code, wanted, out.tail()))
    if os.path.lexists(socket):
        failures.append("%s: %s is left in the pipe folder" % (how, socket))
    return failures


def terminal_closes(tmp, run):
    """A stand-in whose steps come from a terminal that is its controlling
    one (setsid -c), started without --script; once it is ready the
    terminal closes. It ends (by SIGHUP, or by the end of its input if that
    came first) and takes its socket away."""
    how = "its terminal closes (run %d)" % run
    d = tempfile.mkdtemp(dir=tmp)
    pipes = os.path.join(d, "p")
    env = dict(os.environ, MIREL_PIPE_DIR=pipes, MIREL_REGISTRY=os.path.join(d, "registry.db"),
               MIREL_DRIVE_C=os.path.join(d, "C"))
    socket = os.path.join(pipes, "TELTEL.CONTROL")
    master, slave = pty.openpty()
    proc = subprocess.Popen(["setsid", "-c", SOFTPHONE, "teltel"], env=env, stdin=slave,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    os.close(slave)
    out = Lines(proc.stdout, LIMIT)
    failures = []
    if not out.wait("ready "):
        failures.append("%s: the stand-in did not start: %s" % (how, out.tail()))
    elif not os.path.exists(socket):
        failures.append("%s: no socket %s once ready" % (how, socket))
    os.close(master)
    try:
        code = proc.wait(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        code = end_processes([proc], LIMIT)[0]
        failures.append("%s: still running after %d s" % (how, LIMIT))
    if not failures and code not in (-signal.SIGHUP, 0):
        failures.append("%s: exit status %s: %s" % (how, code, out.tail()))
    if os.path.lexists(socket):
        failures.append("%s: %s is left in the pipe folder" % (how, socket))
    return failures


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        for how, script, wanted in CASES:
            failures += run_case(tmp, how, script, wanted)
        for run in range(TERMINAL_RUNS):
            failures += terminal_closes(tmp, run + 1)
    for f in failures:
        print("FAIL", f)
    print("%d cases, %d failures" % (len(CASES) + TERMINAL_RUNS, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
