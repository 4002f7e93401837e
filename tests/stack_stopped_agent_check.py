#!/usr/bin/python3
"""An agent that is stopped (SIGSTOP, as a debugger or a frozen session
stops it) is still the monitor's agent: the monitor finds its window, and
the quit request it posts there waits until the agent goes on.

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

from mirel_check import SHIPPED_SOFTPHONES, Cases, eventually, softphone_type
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


def state(pid):
    """The state letter of a process (R, S, T, Z ...), None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def runs(pid):
    return state(pid) not in (None, "Z", "X")


def children(pid):
    """The processes whose parent is pid, with their names."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.find("(") + 1:stat.rfind(")")]
        fields = stat.rsplit(")", 1)[1].split()
        if int(fields[1]) == pid:
            found.append((int(entry), name))
    return found


def stopped_agent(stack, mlog):
    """Waits until the monitor's agent has announced itself, stops it
    (SIGSTOP) and waits until it has stopped; its pid."""
    alive = [stack.monitor, stack.vadov]
    assert mlog.wait(ALIVE), mlog.tail()
    agents = eventually("the monitor's agent", lambda: [p for p, name in children(
        stack.monitor.pid) if name == "MirelAgent"], alive=alive, limit=LIMIT)
    assert len(agents) == 1, agents
    agent = agents[0]
    os.kill(agent, signal.SIGSTOP)
    eventually("the agent stopped", lambda: state(agent) in ("T", "t", None), alive=alive,
               limit=LIMIT)
    assert runs(agent), "the agent ended instead of stopping"
    return agent


def end_agent(agent):
    """Ends an agent that outlived its case (its monitor, which would end
    it, may have gone): let go on and killed."""
    if runs(agent):
        os.kill(agent, signal.SIGCONT)
        os.kill(agent, signal.SIGKILL)


def sent_or_over(mlog, mark, proc):
    """True once the monitor has logged its quit request after line mark,
    or proc has ended without one having been sent."""
    return mlog.index(SHUTDOWN, mark) >= 0 or proc.poll() is not None


def chosen(stack, mlog, agent):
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
    ok = subprocess.Popen([CLI, "ok"], env=stack.env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    try:
        eventually("the quit request sent, or OK over", lambda: sent_or_over(mlog, mark, ok),
                   alive=alive, limit=LIMIT)
        os.kill(agent, signal.SIGCONT)
        said = ok.communicate(timeout=LIMIT)[0].decode()
    finally:
        if ok.poll() is None:
            ok.kill()
            ok.wait()
    assert (ok.returncode, said) == (0, "ok\n"), (ok.returncode, said)
    eventually("the stopped agent ended", lambda: not runs(agent), alive=alive, limit=LIMIT)
    stack.tray("EYEBEAM Connected", [standin] + alive)
    standin.stdin.write(b'send "0 4"\n')
    standin.stdin.flush()
    stack.phone("wait", "ringing", "30")


def ended(stack, mlog, agent, way):
    mark = len(mlog)
    if way == "exit":
        said = stack.cli("menu", "Exit")
        assert said == (0, "ok\n"), said
    else:
        stack.monitor.send_signal(signal.SIGTERM)
    eventually("the quit request sent, or the monitor over",
               lambda: sent_or_over(mlog, mark, stack.monitor), alive=[stack.vadov], limit=LIMIT)
    os.kill(agent, signal.SIGCONT)
    eventually("the agent let go on ended", lambda: not runs(agent), alive=[stack.vadov],
               limit=AFTER_GOING_ON)
    stack.monitor.wait(timeout=LIMIT)


CASES = [
    ("a softphone chosen while the agent is stopped", chosen),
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
            stack.start_vadov()
            mlog = stack.start_monitor()

            def run(case=case):
                agents.append(stopped_agent(stack, mlog))
                case(stack, mlog, agents[0])

            cases.run(title, run)
        finally:
            # A stopped agent is let go on first: its monitor ends it.
            for agent in agents:
                if runs(agent):
                    os.kill(agent, signal.SIGCONT)
            stack.end()
            for agent in agents:
                end_agent(agent)
        failures += cases.failures
    print("%d failures" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
