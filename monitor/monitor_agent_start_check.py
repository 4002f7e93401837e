#!/usr/bin/env python3
"""The monitor ends while the agent it has just started has not yet made its
window: the monitor waits for the agent's window and stops the agent, so
that no agent goes on without a monitor.

The monitor starts the agent from a folder of the check's own, where
"MirelAgent" is a gate: it says its process number and waits on a FIFO
until the check lets it become the real agent. The monitor is told to end
while the gate is closed; the gate opens once the monitor has said that it
waits for the agent (or has ended). Every wait has a limit.
"""
import os
import signal
import subprocess
import sys

from mirel_check import Cases, eventually
from softphone_stack import SoftphoneStack

MONITOR, VADOV, MIREL_REG, DEFAULTS, CLI, AGENT = sys.argv[1:7]
PROGRAMS = dict(monitor=MONITOR, vadov=VADOV, reg=MIREL_REG, defaults=DEFAULTS, cli=CLI)
LIMIT = 60.0
TAM = 8

GATE = """#!/bin/sh
echo "agent gate: process $$" >&2
read go < "$MIREL_CHECK_GATE"
exec "$MIREL_CHECK_AGENT"
"""


def ended(pid):
    """The process has gone (or is a zombie nobody has reaped yet)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def main():
    stack = SoftphoneStack(PROGRAMS, "monitor-agent-start-", TAM, LIMIT)
    cases = Cases(stack.diagnose)
    agent = None
    try:
        folder = os.path.join(stack.tmp, "bin")
        os.mkdir(folder)
        gate = os.path.join(folder, "MirelAgent")
        with open(gate, "w") as f:
            f.write(GATE)
        os.chmod(gate, 0o755)
        fifo = os.path.join(stack.tmp, "gate")
        os.mkfifo(fifo)
        stack.env.update(MIREL_CHECK_GATE=fifo, MIREL_CHECK_AGENT=AGENT)
        stack.set_value("", '"SoftwareInstallationFolder"="%s"' % folder)
        stack.start_vadov()
        mlog = stack.start_monitor()

        def stops_the_agent_it_started():
            nonlocal agent
            assert mlog.wait("agent gate: process "), mlog.tail()
            agent = int(mlog.lines[mlog.index("agent gate: process ")].split()[-1])
            stack.monitor.send_signal(signal.SIGTERM)
            eventually("the monitor waiting for the agent, or ended",
                       lambda: stack.monitor.poll() is not None or
                       mlog.count("Waiting for the agent started") > 0,
                       alive=[stack.monitor], limit=LIMIT)
            with open(fifo, "w") as f:
                f.write("go\n")
            assert stack.monitor.wait(timeout=LIMIT) == 0, mlog.tail()
            eventually("the agent ended", lambda: ended(agent), alive=[], limit=LIMIT)
            assert mlog.count("Sending shutdown command to Mirel app ID 2") == 1, mlog.tail()

        cases.run("the monitor ends while its agent starts: the agent is stopped",
                  stops_the_agent_it_started)
    finally:
        if agent is not None and not ended(agent):
            os.kill(agent, signal.SIGKILL)
        stack.end()
    return cases.exit_code()


if __name__ == "__main__":
    sys.exit(main())
