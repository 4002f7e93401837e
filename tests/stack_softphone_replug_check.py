#!/usr/bin/python3
"""A stand-in softphone answers every agent that attaches: after the adapter
is pulled out and put back, the monitor's new agent finds the softphone
connected, and the README's script goes on with its calls.

Usage: stack_softphone_replug_check.py MIRELMONITOR VADOV MIREL-REG DEFAULT-SETTINGS
       MIREL-SOFTPHONE MIREL-MONITOR-CLI MIREL-PHONE SCRIPTS-FOLDER

For Skype and TelTel, each on a stack of its own (vadov and the monitor,
which starts MirelAgent from its own folder, on a registry, pipe folder and
drive C of their own, the softphone chosen), the stand-in runs its README
script (SCRIPTS-FOLDER/NAME-calls.txt) and the tray shows "<NAME>
Connected". The adapter is pulled out (mirel-phone adapter unplug): the
tray shows "Device Not Present", and the monitor stops the agent. It is put
back (mirel-phone adapter plug): the monitor starts a new agent, and the
tray shows "<NAME> Connected" again within 30 s of the plug (the monitor
stops the agent 5 s after the adapter went, lets it end, starts the next,
which finds the softphone: on a loaded machine each takes its time). The
30 s bound the wait; no duration is measured or asserted.

Then for Skype, EyeBeam and TelTel, each on a stack of its own again, the
README's first call: the stand-in rings the telephone, the handset
is lifted (the stand-in says the call is answered) and, where the softphone
is given the telephone's keys, 5 is dialled. In that call the adapter is
pulled out and put back, and the handset goes down: the agent's going has
finished the call. The README's second call follows, and the stand-in
answers it (EyeBeam's script waited for the handset's on-hook event that
the agent's going does not send, one step behind) and ends its script
with 0 once the handset goes down.
"""
import os
import subprocess
import sys

from softphone_stack import SoftphoneStack

MONITOR, VADOV, MIREL_REG, DEFAULTS, SOFTPHONE, CLI, PHONE, SCRIPTS = sys.argv[1:9]
PROGRAMS = dict(monitor=MONITOR, vadov=VADOV, reg=MIREL_REG, defaults=DEFAULTS, cli=CLI,
                phone=PHONE)
LIMIT = 60.0
AFTER_PLUG = 30.0

# name: (SoftPhoneType index, the tray's name, what the stand-in prints once
# it is ready for the agent, what it prints as it answers a call, what it
# prints when it is given the telephone's key 5 (None: it is not given
# keys))
SOFTPHONES = {
    "skype": (0, "SKYPE", "ready ", " STATUS INPROGRESS", "< BTN_PRESSED 5"),
    "eyebeam": (4, "EYEBEAM", "> available", "> 0 5", "< 1 1 53"),
    "teltel": (10, "TelTel", "> install", "> call start", None),
}


# (softphone, whether the adapter goes in its first call), each on a stack
# of its own.
RUNS = [("skype", False), ("teltel", False), ("skype", True), ("eyebeam", True),
        ("teltel", True)]


def check(name, in_call):
    index, tray_name, started, answered, key = SOFTPHONES[name]
    stack = SoftphoneStack(PROGRAMS, "stack-softphone-replug-%s-" % name, index, LIMIT)
    cases = stack.cases()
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

        def replugged_in_a_call():
            stack.phone("wait", "ringing", "30")
            stack.phone("hook", "off")
            assert slog.wait(answered), slog.tail()
            if key is not None:
                stack.phone("dial", "5")
                assert slog.wait(key), slog.tail()
            replugged()
            stack.phone("hook", "on")
            stack.phone("hook", "off")
            stack.phone("dial", "##123*")
            assert slog.wait(answered, 2), slog.tail()
            stack.phone("hook", "on")
            assert standin.wait(timeout=LIMIT) == 0, slog.tail()

        cases.run("%s: the first agent finds it connected" % name, first_agent)
        if in_call:
            cases.run("%s: after the adapter came back in an answered call, the next call is "
                      "answered" % name, replugged_in_a_call)
        else:
            cases.run("%s: the agent started after the adapter came back finds it connected" %
                      name, replugged)
    finally:
        stack.end()
    return cases.failures


def main():
    failures = sum(check(name, in_call) for name, in_call in RUNS)
    print("%d failures" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
