#!/usr/bin/python3
"""A stand-in softphone answers every agent that attaches: after the adapter
is pulled out and put back, the monitor's new agent finds Skype and TelTel
connected.

Usage: stack_softphone_replug_check.py MIRELMONITOR VADOV MIREL-REG DEFAULT-SETTINGS
       MIREL-SOFTPHONE MIREL-MONITOR-CLI MIREL-PHONE SCRIPTS-FOLDER

For Skype and TelTel, each on a stack of its own (vadov and the monitor,
which starts MirelAgent from its own folder, on a registry, pipe folder and
drive C of their own, the softphone chosen), the stand-in runs its README
script (SCRIPTS-FOLDER/NAME-calls.txt) and the tray shows "<NAME>
Connected". The adapter is pulled out (mirel-phone adapter unplug): the
tray shows "Device Not Present", and the monitor stops the agent. It is put
back (mirel-phone adapter plug): the monitor starts a new agent, and the
tray shows "<NAME> Connected" again within 10 s of the plug. The 10 s bound
the wait; no duration is measured or asserted.
"""
import os
import subprocess
import sys

from mirel_check import Cases
from softphone_stack import SoftphoneStack

MONITOR, VADOV, MIREL_REG, DEFAULTS, SOFTPHONE, CLI, PHONE, SCRIPTS = sys.argv[1:9]
PROGRAMS = dict(monitor=MONITOR, vadov=VADOV, reg=MIREL_REG, defaults=DEFAULTS, cli=CLI,
                phone=PHONE)
LIMIT = 60.0
AFTER_PLUG = 10.0

# name: (SoftPhoneType index, the tray's name, what the stand-in prints once
# it is ready for the agent)
SOFTPHONES = {
    "skype": (0, "SKYPE", "ready "),
    "teltel": (10, "TelTel", "> install"),
}


def check(name):
    index, tray_name, started = SOFTPHONES[name]
    stack = SoftphoneStack(PROGRAMS, "stack-softphone-replug-%s-" % name, index, LIMIT)
    cases = Cases(stack.diagnose)
    try:
        stack.start_vadov()
        # The stand-in first, as the README has it: TelTel's script places
        # the library before the agent looks for it.
        standin, slog = stack.start("the stand-in", [SOFTPHONE, name, "--script",
                                                     os.path.join(SCRIPTS, name + "-calls.txt")],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT)
        assert slog.wait(started), slog.tail()
        stack.start_monitor()
        alive = [standin, stack.monitor, stack.vadov]

        def first_agent():
            stack.tray(tray_name + " Connected", alive)

        def replugged():
            stack.phone("adapter", "unplug")
            stack.tray("Device Not Present", alive)
            stack.phone("adapter", "plug")
            stack.tray(tray_name + " Connected", alive, AFTER_PLUG)

        cases.run("%s: the first agent finds it connected" % name, first_agent)
        cases.run("%s: the agent started after the adapter came back finds it connected" % name,
                  replugged)
    finally:
        stack.end()
    return cases.failures


def main():
    failures = sum(check(name) for name in SOFTPHONES)
    print("%d failures" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
