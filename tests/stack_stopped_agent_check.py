#!/usr/bin/python3
"""An agent that is stopped (SIGSTOP, as a debugger or a frozen session
stops it) is still the monitor's agent: the monitor finds its window, and
the quit request it posts there waits until the agent goes on. The monitor
waits a few seconds at most for the agent's answer to a message it sends,
and the message still reaches the agent when it goes on.

Usage: stack_stopped_agent_check.py MIRELMONITOR VADOV MIREL-REG DEFAULT-SETTINGS
       MIREL-SOFTPHONE MIREL-MONITOR-CLI MIREL-PHONE

Each case runs vadov and the monitor (which starts MirelAgent from its own
folder) on a registry, pipe folder and drive C of its own, QQ chosen, waits
until the agent has announced itself to the monitor and stops the agent:
- chosen: an EyeBeam stand-in waits to be found, and EyeBeam is chosen as a
  user does (Configure, "Soft phone type", OK). Once the monitor has sent
  its quit request (or OK has returned without one), the agent is let go
  on: OK says ok, the stopped agent ends, the tray shows "EYEBEAM
  Connected" and the stand-in's call rings the telephone;
- chosen and held: the same, but the agent is let go on only once OK has
  said that the monitor is still busy waiting for its agent, and a tray
  menu asked for meanwhile has said so too (the tool's patience is shorter
  than the monitor's wait for its agent's end); the change is applied all
  the same;
- customer: the customer configuration (MonitorCustomerGUI) applied three
  times while the agent is stopped: each Apply is over while the agent is
  still stopped (the first once the monitor has given up waiting, the
  others at once), and the tray menu opens after each; let go on, the agent
  takes all three settings changes;
- exit, SIGTERM: the monitor is ended (its tray menu's Exit, or SIGTERM).
  Once it has sent its quit request (or has ended without one), the agent
  is let go on: the agent ends within AFTER_GOING_ON seconds, and so does
  the monitor.
Every wait has a limit and gives up once what it waits on has ended; no
case asserts a duration.
"""
import os
import signal
import subprocess
import sys

from mirel_check import SHIPPED_SOFTPHONES, Cases, end_stopped as end_agent, eventually, let_go_on
from mirel_check import process_runs as runs, process_state as state, softphone_type, stop_child
from softphone_stack import SoftphoneStack

MONITOR, VADOV, MIREL_REG, DEFAULTS, SOFTPHONE, CLI, PHONE = sys.argv[1:8]
PROGRAMS = dict(monitor=MONITOR, vadov=VADOV, reg=MIREL_REG, defaults=DEFAULTS, cli=CLI,
                phone=PHONE)
LIMIT = 60.0
# How long an agent let go on may take to end: its quit taken from its
# queue, its softphone client and IVR ended.
AFTER_GOING_ON = 20.0
QQ = 1
ALIVE = "Message From Agent -- Is alive"
SHUTDOWN = "Sending shutdown command to Mirel app ID 2"
RELOAD = "MonitorNotifyRegistryChanges"
# What mirel-monitor-cli says while the monitor waits for its stopped agent.
BUSY = ("error: the monitor is still busy (it waits for its agent, which does not answer: "
        "stopped or hung) after 20 s: ")
OK_BUSY = BUSY + ("it has what was asked and may still do it (a change may still be applied) "
                  "once it is free\n")
MENU_BUSY = BUSY + "its tray menu was not opened; try again once it is free\n"


def stopped_agent(stack, mlog):
    """Waits until the monitor's agent has announced itself, stops it
    (SIGSTOP) and waits until it has stopped; its pid."""
    assert mlog.wait(ALIVE), mlog.tail()
    return stop_child(stack.monitor.pid, "MirelAgent", [stack.monitor, stack.vadov], LIMIT)


def sent_or_over(mlog, mark, proc):
    """True once the monitor has logged its quit request after line mark,
    or proc has ended without one having been sent."""
    return mlog.index(SHUTDOWN, mark) >= 0 or proc.poll() is not None


def finished(proc):
    """A tool's exit status and what it said (on stdout), once it has ended;
    killed when it has not within LIMIT."""
    try:
        said = proc.communicate(timeout=LIMIT)[0].decode()
        return proc.returncode, said
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def chosen(stack, mlog, agent, held=False):
    alive = [stack.monitor, stack.vadov]
    standin, slog = stack.start("the EyeBeam stand-in", [SOFTPHONE, "eyebeam"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
    standin.stdin.write(b"discovered within=60000\n")
    standin.stdin.flush()
    assert slog.wait("ready "), slog.tail()
    for words in (["menu", "Configure"], ["set", "Soft phone type", "EYEBEAM"]):
        said = stack.cli(*words)
        assert said == (0, "ok\n"), (words, said)
    mark = len(mlog)
    tool = dict(env=stack.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    ok = subprocess.Popen([CLI, "ok"], **tool)
    try:
        eventually("the quit request sent, or OK over", lambda: sent_or_over(mlog, mark, ok),
                   alive=alive, limit=LIMIT)
        if held:
            # The monitor waits for the stopped agent's end.
            said = finished(subprocess.Popen([CLI, "menu"], **tool))
            assert said == (1, MENU_BUSY), said
            said = finished(ok)
            assert said == (1, OK_BUSY), said
            let_go_on(agent)
        else:
            let_go_on(agent)
            said = finished(ok)
            assert said == (0, "ok\n"), said
    finally:
        if ok.poll() is None:
            ok.kill()
            ok.wait()
    eventually("the stopped agent ended", lambda: not runs(agent), alive=alive, limit=LIMIT)
    stack.tray("EYEBEAM Connected", [standin] + alive)
    standin.stdin.write(b'send "0 4"\n')
    standin.stdin.flush()
    stack.phone("wait", "ringing", "30")


def customer(stack, mlog, agent):
    alive = [stack.monitor, stack.vadov]
    assert stack.cli("menu", "Configure") == (0, "ok\n")
    mark = len(mlog)
    for key in ("#", "*", "#"):
        # The send key changed enables Apply.
        for words in (["set", "2121", key], ["click", "2143"]):
            said = stack.cli(*words)
            assert said == (0, "ok\n"), (words, said)
        rc, said = stack.cli("menu")
        assert rc == 0 and "Exit" in said.replace("&", ""), said
    assert runs(agent) and state(agent) in ("T", "t"), "the agent went on meanwhile"
    assert mlog.count(RELOAD, mark) == 0, mlog.tail()
    let_go_on(agent)
    assert mlog.wait(RELOAD, times=3, after=mark), mlog.tail()
    assert all(p.poll() is None for p in alive)


def ended(stack, mlog, agent, way):
    mark = len(mlog)
    if way == "exit":
        said = stack.cli("menu", "Exit")
        assert said == (0, "ok\n"), said
    else:
        stack.monitor.send_signal(signal.SIGTERM)
    eventually("the quit request sent, or the monitor over",
               lambda: sent_or_over(mlog, mark, stack.monitor), alive=[stack.vadov], limit=LIMIT)
    let_go_on(agent)
    eventually("the agent let go on ended", lambda: not runs(agent), alive=[stack.vadov],
               limit=AFTER_GOING_ON)
    stack.monitor.wait(timeout=LIMIT)


CASES = [
    ("a softphone chosen while the agent is stopped", chosen),
    ("a softphone chosen while the agent is stopped past the tool's patience",
     lambda stack, mlog, agent: chosen(stack, mlog, agent, held=True)),
    ("the customer configuration applied while the agent is stopped", customer),
    ("the monitor quits from its tray menu while the agent is stopped",
     lambda stack, mlog, agent: ended(stack, mlog, agent, "exit")),
    ("the monitor ends by SIGTERM while the agent is stopped",
     lambda stack, mlog, agent: ended(stack, mlog, agent, "SIGTERM")),
]


def main():
    failures = 0
    for number, (title, case) in enumerate(CASES):
        stack = SoftphoneStack(PROGRAMS, "stack-stopped-agent-%d-" % number, QQ, LIMIT)
        cases = Cases(stack.diagnose)
        agents = []
        try:
            stack.set_value("\\Config\\General", '"SoftPhoneType"=hex:' + ",".join(
                "%02x" % b for b in softphone_type(QQ, SHIPPED_SOFTPHONES)))
            if case is customer:
                # Numbers to forward to, which its Apply asks for.
                stack.set_value("", '"MonitorCustomerGUI"=dword:00000001')
                for side in ("Voip", "Pstn"):
                    stack.set_value("\\Config\\IVR\\" + side, '"PhoneNumber"="5550100"')
            stack.start_vadov()
            mlog = stack.start_monitor()

            def run(case=case):
                agents.append(stopped_agent(stack, mlog))
                case(stack, mlog, agents[0])

            cases.run(title, run)
        finally:
            # A stopped agent is let go on first: its monitor ends it.
            for agent in agents:
                let_go_on(agent, ended_too=True)
            stack.end()
            for agent in agents:
                end_agent(agent)
        failures += cases.failures
    print("%d failures" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
