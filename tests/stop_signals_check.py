#!/usr/bin/python3
"""SIGTERM at any moment of the agent's and the monitor's life ends them.

Usage: stop_signals_check.py MIRELMONITOR MIRELAGENT VADOV MIREL-REG DEFAULT-SETTINGS

Each program, started again and again, gets SIGTERM after a delay that steps
from 0 through its whole start (up to its application manager's window, or
to its end where it ends by itself) and, once a first SIGTERM has asked it to
quit, a second one stepping through its end. Every run must end within the
limit, by itself (its exit status) or by the signal (-SIGTERM): a program
that took the signal is never left hanging. The moments the steps reached
are counted from the programs' logs (the window made before the signal or
not), so a sweep that missed the start or its end fails too.

The limit only turns a hang into a failure; no duration is asserted. The
delays are a stress, as the moments of a start are not the test's to choose;
common/stop_signals_test.cpp stops a program at each moment exactly.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

from mirel_check import Cases, Lines, end_processes

MONITOR, AGENT, VADOV, MIREL_REG, DEFAULTS = sys.argv[1:6]
LIMIT = 60.0
# Steps of a sweep: fine where a run is quick (a start that fails, a second
# instance), fewer where a run takes long (the monitor without vadov waits
# two seconds for the adapter before its message loop takes the quit).
FINE_STEPS = 48
STEPS = 12
END_STEPS = 4
WINDOW = "Sucessfully created hidden window"
ADAPTER = (r"HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Class"
           r"\{55280429-413E-460F-A31A-E19314823119}\0000")


def session(tmp, name, settings):
    """The environment of a session of its own below tmp: without a registry,
    or with the default settings, the log on standard error and an empty
    installation folder (the monitor finds no agent to start)."""
    d = os.path.join(tmp, name)
    os.makedirs(os.path.join(d, "bin"))
    env = dict(os.environ, MIREL_REGISTRY=os.path.join(d, "reg.db"),
               MIREL_PIPE_DIR=os.path.join(d, "pipes"), MIREL_DRIVE_C=os.path.join(d, "C"))
    if settings:
        subprocess.run([MIREL_REG, "import", DEFAULTS], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        text = ("Windows Registry Editor Version 5.00\n\n"
                "[HKEY_LOCAL_MACHINE\\Software\\Quarnel\\Ostrel]\n\"DebugType\"=dword:00000002\n\n"
                "[%s]\n\"SoftwareInstallationFolder\"=\"%s\"\n" % (ADAPTER, os.path.join(d, "bin")))
        subprocess.run([MIREL_REG, "import", "-"], env=env, check=True, input=text.encode(),
                       stdout=subprocess.DEVNULL)
    return env


class Run:
    """One start of a program, its standard error read as it comes."""

    def __init__(self, program, env):
        self.start = time.monotonic()
        self.proc = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.log = Lines(self.proc.stderr, LIMIT)

    def signal_at(self, delay, sig=signal.SIGTERM):
        """Sends sig delay seconds after the start, unless it has ended; whether
        the window had been made by then (as far as its log has been read)."""
        pause = self.start + delay - time.monotonic()
        if pause > 0:
            try:
                self.proc.wait(timeout=pause)
            except subprocess.TimeoutExpired:
                pass
        window = self.log.count(WINDOW) > 0
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return window

    def end(self):
        """Its exit status (-signal when one ended it), or None when it did not
        end within the limit (it is killed then)."""
        try:
            return self.proc.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None

    def took(self):
        """Seconds from its start until now."""
        return time.monotonic() - self.start


def span_of(what, program, env, statuses, until):
    """How long an unsignalled start takes until its log shows until (then
    SIGTERM ends it), or until it ends by itself."""
    probe = Run(program, env)
    if until is not None:
        assert probe.log.wait(until), "%s: never %r:\n%s" % (what, until, probe.log.tail())
        span = probe.took()
        probe.proc.send_signal(signal.SIGTERM)
    code = probe.end()
    assert code in statuses, "%s, not signalled: status %s:\n%s" % (what, code, probe.log.tail())
    return span if until is not None else probe.took()


def sweep(what, program, env, statuses, until=None, steps=STEPS):
    """Starts program once per step of its start, SIGTERM at that step: the
    span (span_of, the shorter of two starts: the first in a session may be
    slow) cut in steps. With until, the steps go on past the span until two
    runs were signalled after the window was made (a start slower than the
    first ones). Every run ends with one of statuses. The count of runs
    signalled before and after the window was made."""
    span = min(span_of(what, program, env, statuses, until) for _ in range(2))
    before = after = 0
    for step in range(4 * steps):
        if step > steps and (until is None or after >= 2):
            break
        delay = span * step / steps
        run = Run(program, env)
        window = run.signal_at(delay)
        code = run.end()
        assert code in statuses, "%s, SIGTERM after %.1f ms: status %s:\n%s" % (
            what, delay * 1000, code, run.log.tail())
        if window:
            after += 1
        else:
            before += 1
    return before, after


def second_signal(what, program, env):
    """Started to its window and asked to quit (SIGTERM), then a second SIGTERM
    at each of END_STEPS steps of the end that follows: it ends by itself or
    by that signal. How many runs ended each way."""
    probe = Run(program, env)
    assert probe.log.wait(WINDOW), "%s: no window:\n%s" % (what, probe.log.tail())
    asked = probe.took()
    probe.proc.send_signal(signal.SIGTERM)
    assert probe.end() == 0, "%s: did not end cleanly on SIGTERM:\n%s" % (what, probe.log.tail())
    span = probe.took() - asked
    by_itself = by_signal = 0
    for step in range(END_STEPS + 1):
        delay = span * step / END_STEPS
        run = Run(program, env)
        assert run.log.wait(WINDOW), "%s: no window:\n%s" % (what, run.log.tail())
        first = run.took()
        run.proc.send_signal(signal.SIGTERM)
        run.signal_at(first + delay)
        code = run.end()
        assert code in (0, -signal.SIGTERM), "%s, second SIGTERM after %.1f ms: status %s:\n%s" % (
            what, delay * 1000, code, run.log.tail())
        if code == 0:
            by_itself += 1
        else:
            by_signal += 1
    # The monitor without vadov waits two seconds for the adapter before its
    # message loop takes the quit: a second signal lands inside that end.
    return by_itself, by_signal, span


def main():
    tmp = tempfile.mkdtemp(prefix="stop-signals-")
    cases = Cases()
    programs = {"MirelMonitor": MONITOR, "MirelAgent": AGENT}
    # A session served by vadov, where the monitor is quick to its message
    # loop, for the starts; vadov and the first instances that the
    # second-instance cases need are ended at the end.
    served = session(tmp, "served", settings=True)
    vadov = subprocess.Popen([VADOV, "--trace", os.path.join(tmp, "vadov.trace")], env=served,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    others = [vadov]
    try:
        vlog = Lines(vadov.stderr, LIMIT)
        assert vlog.wait("VADOV: ready"), "vadov did not start:\n" + vlog.tail()
        for name, program in programs.items():
            bare = session(tmp, name + "-bare", settings=False)
            unserved = session(tmp, name + "-unserved", settings=True)
            second = session(tmp, name + "-second", settings=True)

            def failed_start(name=name, program=program, env=bare):
                # Its start-up check fails (no registry) and it returns 1.
                before, after = sweep(name + " without a registry", program, env,
                                      (1, -signal.SIGTERM), steps=FINE_STEPS)
                assert before > 0, "no run was signalled during the start"
            cases.run("%s: SIGTERM while a start that fails runs, or after" % name, failed_start)

            def start(name=name, program=program):
                before, after = sweep(name, program, served, (0, -signal.SIGTERM), until=WINDOW)
                assert before > 0 and after > 0, (
                    "the steps missed a moment: %d before the window, %d after" % (before, after))
            cases.run("%s: SIGTERM at each moment of its start ends it" % name, start)

            def second_instance(name=name, program=program, env=second):
                # A second instance finds the first, hands over and ends by
                # itself: the signal comes at its start, while its window is
                # there or after its manager has gone.
                run = Run(program, env)
                others.append(run.proc)
                assert run.log.wait(WINDOW), run.log.tail()
                before, after = sweep(name + ", a second instance", program, env,
                                      (0, -signal.SIGTERM), steps=FINE_STEPS)
                assert before > 0, "no run was signalled during the start"
            cases.run("%s: SIGTERM at each moment of a second instance's life" % name,
                      second_instance)

            def end(name=name, program=program, env=unserved):
                by_itself, by_signal, span = second_signal(name, program, env)
                assert by_signal > 0 or span < 0.5, "the second signal never came while it ended"
            cases.run("%s: a second SIGTERM while it ends ends it" % name, end)
    finally:
        end_processes(others, LIMIT)
    return cases.exit_code()


if __name__ == "__main__":
    sys.exit(main())
