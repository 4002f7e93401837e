#!/usr/bin/python3
"""A softphone chosen while the agent is stopped for longer than the monitor
waits for its end: let go on, the agent takes the monitor's quit and ends,
and the monitor then starts one agent, for the softphone chosen.

Usage: monitor_agent_restart_check.py MIRELMONITOR VADOV MIREL-REG DEFAULT-SETTINGS
       MIREL-SOFTPHONE MIREL-MONITOR-CLI MIREL-PHONE

vadov and the monitor (which starts MirelAgent from its own folder) run on a
registry, pipe folder and drive C of their own, QQ chosen. Once the agent
has announced itself it is stopped (SIGSTOP) and EyeBeam is chosen as a user
chooses it (Configure, "Soft phone type", OK). The monitor asks the agent to
quit, waits 81 pauses of 500 ms for its end, gives up and goes on: its tray
answers again and names EyeBeam. The agent stays stopped STOPPED_FOR seconds
in all; let go on, it ends, and within AFTER_GOING_ON seconds one agent runs,
for EyeBeam: the tray shows "EYEBEAM Connected" and an EyeBeam stand-in's
call rings the telephone.

The case lasts about a minute: the monitor's wait runs on the real clock, in
a real process. The limits only turn a fault into a failure; no duration is
asserted.
"""
import os
import subprocess
import sys
import time

from mirel_check import (SHIPPED_SOFTPHONES, Cases, child_processes, end_stopped, eventually,
                         let_go_on, process_runs, softphone_type, stop_child)
from softphone_stack import SoftphoneStack

MONITOR, VADOV, MIREL_REG, DEFAULTS, SOFTPHONE, CLI, PHONE = sys.argv[1:8]
PROGRAMS = dict(monitor=MONITOR, vadov=VADOV, reg=MIREL_REG, defaults=DEFAULTS, cli=CLI,
                phone=PHONE)
# Longer than the monitor's wait for the agent's end (about 41.5 s).
LIMIT = 90.0
STOPPED_FOR = 50.0
AFTER_GOING_ON = 30.0
QQ = 1


def main():
    stack = SoftphoneStack(PROGRAMS, "monitor-agent-restart-", QQ, LIMIT)
    cases = Cases(stack.diagnose)
    old = None
    try:
        stack.set_value("\\Config\\General", '"SoftPhoneType"=hex:' + ",".join(
            "%02x" % b for b in softphone_type(QQ, SHIPPED_SOFTPHONES)))
        stack.start_vadov()
        mlog = stack.start_monitor()
        alive = [stack.monitor, stack.vadov]

        def agents():
            return child_processes(stack.monitor.pid, "MirelAgent")

        def restarted_for_the_softphone_chosen():
            nonlocal old
            assert mlog.wait("Message From Agent -- Is alive"), mlog.tail()
            stopped_at = time.monotonic()
            old = stop_child(stack.monitor.pid, "MirelAgent", alive, LIMIT)
            for words in (["menu", "Configure"], ["set", "Soft phone type", "EYEBEAM"]):
                said = stack.cli(*words)
                assert said == (0, "ok\n"), (words, said)
            mark = len(mlog)
            # OK returns once the monitor has restarted the agent, or says
            # that the monitor is busy: either is no part of this case.
            stack.start("OK", [CLI, "ok"], stdout=subprocess.DEVNULL)
            assert mlog.wait_after("Failed to kill app 02", mark - 1) >= 0, mlog.tail()
            # The monitor has gone on past its wait: its tray answers again.
            stack.tray("EYEBEAM", alive)
            assert agents() == [old], agents()
            # The stop lasts STOPPED_FOR seconds: the length of the stop is
            # what this case is about, nothing waits on it.
            time.sleep(max(0.0, STOPPED_FOR - (time.monotonic() - stopped_at)))
            standin, slog = stack.start("the EyeBeam stand-in", [SOFTPHONE, "eyebeam"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
            standin.stdin.write(b"discovered within=60000\n")
            standin.stdin.flush()
            assert slog.wait("ready "), slog.tail()
            let_go_on(old)
            eventually("the stopped agent ended", lambda: not process_runs(old), alive=alive,
                       limit=AFTER_GOING_ON)
            eventually("an agent started again", agents, alive=alive, limit=AFTER_GOING_ON)
            stack.tray("EYEBEAM Connected", [standin] + alive, AFTER_GOING_ON)
            assert len(agents()) == 1, agents()
            assert mlog.count("InitializeSoftPhone: SP = 4:  created", after=mark) == 1, \
                mlog.tail()
            assert mlog.count("An instance of MirelAgent is already running", after=mark) == 0
            standin.stdin.write(b'send "0 4"\n')
            standin.stdin.flush()
            stack.phone("wait", "ringing", "30")

        cases.run("a softphone chosen while the agent is stopped past the monitor's wait: one "
                  "agent for it once the stopped one ends", restarted_for_the_softphone_chosen)
    finally:
        # A stopped agent is let go on first: its monitor ends it.
        if old is not None:
            let_go_on(old, ended_too=True)
        stack.end()
        if old is not None:
            end_stopped(old)
    return cases.exit_code()


if __name__ == "__main__":
    sys.exit(main())
