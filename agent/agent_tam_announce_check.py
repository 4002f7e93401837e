#!/usr/bin/python3
"""The answering machine chosen in the monitor: the new agent announces
itself, so the monitor's choices go to the agent that runs it.

Usage: agent_tam_announce_check.py MIRELMONITOR VADOV MIREL-REG DEFAULT-SETTINGS
       MIREL-MONITOR-CLI

vadov and the monitor (which starts MirelAgent from its own folder) run on a
registry, pipe folder and drive C of their own, QQ chosen (its agent
announces itself to the monitor). "TAM" is chosen as a user does
(Configure, "Soft phone type", OK): the monitor starts the TAM agent, which
announces itself too. The answering machine's own dialog (Configure once
TAM is chosen) is changed and applied: the agent that runs it takes the
settings change. Every wait has a limit and gives up once what it waits on
has ended; no case asserts a duration.
"""
import sys

from mirel_check import SHIPPED_SOFTPHONES, Cases, softphone_type
from softphone_stack import SoftphoneStack

MONITOR, VADOV, MIREL_REG, DEFAULTS, CLI = sys.argv[1:6]
PROGRAMS = dict(monitor=MONITOR, vadov=VADOV, reg=MIREL_REG, defaults=DEFAULTS, cli=CLI)
LIMIT = 60.0
QQ = 1
ALIVE = "Message From Agent -- Is alive"
TAM_MADE = "InitializeSoftPhone: SP = 8:  created"
RELOAD = "MonitorNotifyRegistryChanges"
# The answering machine's dialog: its remote access check box and Apply.
REMOTE = "2190"
APPLY = "2143"


def said_ok(stack, *words):
    said = stack.cli(*words)
    assert said == (0, "ok\n"), (words, said)


def tam_chosen(stack, mlog):
    assert mlog.wait(ALIVE), mlog.tail()
    mark = len(mlog)
    said_ok(stack, "menu", "Configure")
    said_ok(stack, "set", "Soft phone type", "TAM")
    said_ok(stack, "ok")
    assert mlog.wait(TAM_MADE, after=mark), mlog.tail()
    made = mlog.index(TAM_MADE, mark)
    assert mlog.wait(ALIVE, after=made), mlog.tail()
    # The answering machine's settings applied reach the TAM agent.
    mark = len(mlog)
    said_ok(stack, "menu", "Configure")
    said_ok(stack, "set", REMOTE, "on")
    said_ok(stack, "click", APPLY)
    assert mlog.wait(RELOAD, after=mark), mlog.tail()
    said_ok(stack, "cancel")


def main():
    stack = SoftphoneStack(PROGRAMS, "agent-tam-announce-", QQ, LIMIT)
    cases = Cases(stack.diagnose)
    try:
        stack.set_value("\\Config\\General", '"SoftPhoneType"=hex:' + ",".join(
            "%02x" % b for b in softphone_type(QQ, SHIPPED_SOFTPHONES)))
        stack.start_vadov()
        mlog = stack.start_monitor()
        cases.run("TAM chosen after QQ: the new agent announces itself and takes the "
                  "answering machine's Apply", lambda: tam_chosen(stack, mlog))
    finally:
        stack.end()
    return cases.exit_code()


if __name__ == "__main__":
    sys.exit(main())
