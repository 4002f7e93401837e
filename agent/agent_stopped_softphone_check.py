#!/usr/bin/python3
"""A softphone that stops answering holds up neither the agent nor the
monitor's restart of it, and a softphone stopped while the agent looks for it
is found once it runs again.

Usage: agent_stopped_softphone_check.py MIRELMONITOR VADOV MIREL-REG DEFAULT-SETTINGS
       MIREL-SOFTPHONE MIREL-MONITOR-CLI

Each stack is vadov, the monitor (which starts MirelAgent from its own
folder) and scripted softphones, each a process of its own on a registry,
pipe folder and drive C of their own.

First Skype is chosen: the agent attaches to the scripted Skype and sends it
its start-up commands. Then the scripted Skype stops (SIGSTOP, as a shell
stops a program in the background that reads the terminal), the answering
machine is chosen and the monitor is told to reload (MirelMonitor -reload).
The agent, whose commands to Skype are no longer answered, ends; the monitor
starts a new one for the answering machine and its tray shows it.

Then for Skype, QQ and EyeBeam each: the scripted softphone is stopped
(SIGSTOP, or SIGTTIN as the shell sends it) before the monitor starts the
agent, so the agent looks for it while it cannot answer. A second scripted
softphone of the same kind, which answers no discover, shows that the agent
has looked. Once the stopped one runs again (SIGCONT) it takes the agent's
discover, the agent attaches, and the monitor's tray shows the softphone
connected within 10 s.

Last a scripted Skype stopped as Ctrl-Z stops it (SIGTSTP) while a step of
its script waits 2 s for the agent: its call rings the telephone, the
stand-in stops, the telephone rings on for more than those 2 s (a pause
between two rings), the handset is lifted and the agent sends its answer
to the stopped stand-in. Let go on (SIGCONT), the stand-in counts only the
time it ran, reads the answer and goes on with its script to its end.

Every wait has a limit; the limits only turn a fault into a failure, no case
asserts a duration.
"""
import os
import signal
import subprocess
import sys

from mirel_check import Cases, eventually, softphone_type
from softphone_stack import SoftphoneStack

MONITOR, VADOV, MIREL_REG, DEFAULTS, SOFTPHONE, CLI = sys.argv[1:7]
# mirel-phone is built beside the monitor.
PROGRAMS = dict(monitor=MONITOR, vadov=VADOV, reg=MIREL_REG, defaults=DEFAULTS, cli=CLI,
                softphone=SOFTPHONE,
                phone=os.path.join(os.path.dirname(os.path.abspath(MONITOR)), "mirel-phone"))
LIMIT = 60.0
# How long a softphone that runs again may take to show as connected.
CONNECTED_LIMIT = 10.0

# The softphone, its index in SoftPhoneType, its name in the tray, whether it
# announces itself as it starts, the signal that stops it, and the steps it
# is given to run once it goes on (Skype is connected once it says its user
# is online).
PAUSED = [
    ("skype", 0, "SKYPE", False, signal.SIGTTIN,
     ['expect "search friends" within=10000', 'send "USERSTATUS ONLINE"']),
    ("qq", 1, "QQ", True, signal.SIGSTOP, []),
    ("eyebeam", 4, "EYEBEAM", True, signal.SIGTTIN, []),
]


def stopped(pid):
    """Whether the child has stopped as a whole (its threads run on for a
    moment after the signal, until the one that takes it stops them)."""
    info = os.waitid(os.P_PID, pid, os.WSTOPPED | os.WNOHANG)
    return info is not None and info.si_code == os.CLD_STOPPED


def stopped_skype_holds_up_nothing(cases):
    stack = SoftphoneStack(PROGRAMS, "agent-stopped-softphone-", 0, LIMIT)
    cases.diagnose = stack.diagnose
    try:
        stack.start_vadov()
        skype, slog = stack.softphone("the scripted Skype", ["skype"])
        # The agents the monitor starts write here too.
        monitor, mlog = stack.start("the monitor and its agents", [MONITOR])

        def skype_attached():
            assert mlog.wait("InitializeSoftPhone: SP = 0:  created"), mlog.tail()
            assert slog.wait("< search friends"), slog.tail()

        def stopped_skype_holds_up_nothing():
            os.kill(skype.pid, signal.SIGSTOP)
            stack.set_value("\\Config\\General",
                            '"SoftPhoneType"=hex:' + ",".join("%02x" % b for b in softphone_type(8)))
            start_at = len(mlog)
            second = subprocess.Popen([MONITOR, "-reload"], env=stack.env,
                                      stderr=subprocess.DEVNULL)
            assert second.wait(timeout=LIMIT) == 0
            asked = mlog.wait_after("Sending shutdown command to Mirel app ID 2", start_at - 1)
            assert asked >= 0, mlog.tail()
            ended = mlog.wait_after("MirelAgent Application InitInstance() Finished!", asked)
            assert ended >= 0, ("the agent did not end", mlog.tail())
            started = mlog.wait_after("Started by Monitor", ended)
            assert started >= 0, mlog.tail()
            assert mlog.wait_after("InitializeSoftPhone: SP = 8:  created", started) >= 0, \
                mlog.tail()
            assert mlog.count("Failed to kill app", after=start_at) == 0, mlog.tail()
            assert mlog.count("An instance of MirelAgent is already running", after=start_at) == 0

        def tray_answers():
            eventually(("tooltip", mlog.tail()), lambda: "TAM Connected" in stack.tray_text(),
                       alive=[monitor], limit=LIMIT)

        cases.run("the agent attaches to the scripted Skype", skype_attached)
        cases.run("a stopped Skype holds up neither the agent's end nor its restart",
                  stopped_skype_holds_up_nothing)
        cases.run("the monitor's tray shows the new agent", tray_answers)
    finally:
        stack.end()


def paused_softphone_is_found(cases, protocol, index, tray_name, announces, stop, steps):
    stack = SoftphoneStack(PROGRAMS, "agent-paused-%s-" % protocol, index, LIMIT)
    cases.diagnose = stack.diagnose
    try:
        stack.start_vadov()
        # In a process group of its own, as a shell's background job: the
        # shell's SIGTTIN stops it there. Its announcement is out before it
        # stops, while no agent runs.
        paused, plog = stack.softphone("the scripted softphone", [protocol], announces,
                                       process_group=0)
        os.kill(paused.pid, stop)
        eventually("the softphone stopped", lambda: stopped(paused.pid), alive=[paused],
                   limit=LIMIT)
        witness, wlog = stack.softphone("the softphone that answers nothing",
                                        [protocol, "--answer", "no"], announces)
        monitor, mlog = stack.start("the monitor and its agent", [MONITOR])
        assert wlog.wait("discover "), ("the agent never looked", wlog.tail(), mlog.tail())
        for step in steps:
            paused.stdin.write(step.encode() + b"\n")
        paused.stdin.flush()
        os.kill(paused.pid, signal.SIGCONT)
        eventually(("%s connected" % tray_name, mlog.tail()),
                   lambda: "%s Connected" % tray_name in stack.tray_text(),
                   alive=[monitor, paused], limit=CONNECTED_LIMIT)
        # Every look of the agent reached the stopped softphone too, the one
        # sent while it was stopped among them: it saw as many as the witness
        # (on a busy machine the agent looks more than once before it runs).
        eventually(("each look reached the stopped softphone", plog.tail(), wlog.tail()),
                   lambda: plog.count("discover ") == wlog.count("discover "),
                   alive=[monitor, paused, witness], limit=LIMIT)
        assert plog.count("! ") == 0, ("the softphone saw a fault", plog.tail())
    finally:
        stack.end()


# Skype's side of a call that rings the telephone; the step after the ring
# waits 2 s for the agent's answer, while the stand-in is stopped.
RINGS_THEN_WAITS = """discovered within=60000
expect "search friends" within=10000
send "CALL 7 STATUS RINGING"
expect "get call 7 type"
send "CALL 7 TYPE INCOMING_PSTN"
expect "get call 7 partner_handle"
send "CALL 7 PARTNER_HANDLE +4930555"
expect "get call 7 pstn_number"
send "CALL 7 PSTN_NUMBER +4930555"
expect "SET CALL 7 Status inprogress" within=2000
send "CALL 7 STATUS INPROGRESS"
expect "SET CALL 7 Status finished" within=60000
send "CALL 7 STATUS FINISHED"
"""


def stand_in_stopped_by_ctrl_z(cases):
    stack = SoftphoneStack(PROGRAMS, "agent-ctrl-z-", 0, LIMIT)
    cases.diagnose = stack.diagnose
    try:
        stack.start_vadov()
        script = os.path.join(stack.tmp, "rings.txt")
        with open(script, "w") as f:
            f.write(RINGS_THEN_WAITS)
        # In a process group of its own, as a shell's job that Ctrl-Z stops.
        skype, slog = stack.start("the scripted Skype", [SOFTPHONE, "skype", "--script", script],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, process_group=0)
        mlog = stack.start_monitor()
        assert slog.wait("> CALL 7 PSTN_NUMBER +4930555"), slog.tail()
        os.kill(skype.pid, signal.SIGTSTP)
        eventually("the stand-in stopped", lambda: stopped(skype.pid), alive=[skype],
                   limit=LIMIT)
        # More than the step's 2 s pass: the pause between two rings.
        stack.phone("wait", "quiet", "30")
        stack.phone("wait", "ringing", "30")
        stack.phone("hook", "off")
        assert mlog.wait("SET CALL 7 Status inprogress"), mlog.tail()
        os.kill(skype.pid, signal.SIGCONT)
        assert slog.wait("> CALL 7 STATUS INPROGRESS"), slog.tail()
        stack.phone("hook", "on")
        assert skype.wait(timeout=LIMIT) == 0, slog.tail()
        assert slog.count("FAILED") == 0, slog.tail()
    finally:
        stack.end()


def main():
    # The softphones take the shell's stop signal as it comes, whatever this
    # process was started with.
    signal.signal(signal.SIGTTIN, signal.SIG_DFL)
    cases = Cases()
    stopped_skype_holds_up_nothing(cases)
    for protocol, index, tray_name, announces, stop, steps in PAUSED:
        cases.run("%s stopped by %s while the agent looks for it is found once it goes on" %
                  (tray_name, signal.Signals(stop).name),
                  lambda: paused_softphone_is_found(cases, protocol, index, tray_name, announces,
                                                    stop, steps))
    cases.run("a stand-in stopped by Ctrl-Z while a step waits for the agent goes on with its "
              "script once it runs again", lambda: stand_in_stopped_by_ctrl_z(cases))
    return cases.exit_code()


if __name__ == "__main__":
    sys.exit(main())
