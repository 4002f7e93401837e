#!/usr/bin/python3
"""A stand-in softphone that ends tells the agent that its softphone quits,
and the monitor's tray stops showing it connected; a killed one says nothing.

Usage: stack_softphone_quits_check.py MIRELMONITOR VADOV MIREL-REG DEFAULT-SETTINGS
       MIREL-SOFTPHONE MIREL-MONITOR-CLI MIREL-PHONE

For each softphone, vadov and the monitor (which starts MirelAgent from its
own folder) run on a registry, pipe folder and drive C of their own, that
softphone chosen. Each case of the table starts the softphone's stand-in,
has the monitor restart its agent (MirelMonitor -reload) so that the agent
finds it, waits until the tray shows "<NAME> Connected", ends the stand-in
its way, and waits until the stand-in has printed its quit word as taken,
the agent has logged what it does on that word, and the tray shows "<NAME>
Disconnected" (within 10 s, well before Skype's agent would find a silent
Skype gone by its pings):
- script: the script's last step waits for the telephone's call of 123,
  which the check dials, and the script ends there (exit status 0);
- input: its standard input ends (exit status 0);
- SIGTERM, SIGINT: the stand-in ends by that signal.
SIGKILL says nothing: the tray still shows TelTel connected after the agent
has found TelTel's library ready again. Without -v the TelTel stand-in
prints none of the agent's readiness polls, with -v it does. Every wait has
a limit; no case asserts a duration.
"""
import os
import signal
import subprocess
import sys

from mirel_check import Cases
from softphone_stack import SoftphoneStack

MONITOR, VADOV, MIREL_REG, DEFAULTS, SOFTPHONE, CLI, PHONE = sys.argv[1:8]
PROGRAMS = dict(monitor=MONITOR, vadov=VADOV, reg=MIREL_REG, defaults=DEFAULTS, cli=CLI,
                phone=PHONE)
LIMIT = 60.0
# How long the tray may take to show a softphone that quit disconnected.
AFTER_QUIT = 10.0
INSTALL = r'send "install C:\\WINDOWS\\SYSTEM32"'

# name: (SoftPhoneType index, the tray's name, the steps that let the agent
# in, the step that waits for the telephone's call of 123, the quit word as
# the stand-in prints it once taken, what the agent logs on it).
SOFTPHONES = {
    "skype": (0, "SKYPE", ["discovered within=60000"], 'expect "CALL 123" within=60000',
              "> attach 3", "!!! Skype API not available"),
    "qq": (1, "QQ", ["discovered within=60000"], r'expect "13 [1:\"123\"]" within=60000',
           "> 18", "Message From QQ: Type = EVENT_QQAPI_SHUTDOWN"),
    "thinkit": (2, "THINKIT", ["discovered within=60000"], 'expect "CALL 123" within=60000',
                "> attach 3", "!!! THINKIT API not available"),
    "eyebeam": (4, "EYEBEAM", ["discovered within=60000"], 'expect "1 13 16" within=60000',
                "> attach 0", "CEyebeamApiClient::OnApiServerDisconnect()"),
    "teltel": (10, "TelTel", ['expect "TelTel_Register *" within=60000', 'send "ready 1"'],
               'expect "TelTel_AnswerOrCall" within=60000', "> ready 0",
               "TelTel Client is NOT READY"),
}

# (softphone, how its stand-in ends, -v), in the order they run on the
# softphone's stack.
CASES = [
    ("skype", "script", False),
    ("skype", "SIGTERM", False),
    ("qq", "script", False),
    ("qq", "SIGTERM", False),
    ("qq", "input", False),
    ("thinkit", "script", False),
    ("thinkit", "SIGTERM", False),
    ("thinkit", "SIGINT", False),
    ("eyebeam", "script", False),
    ("eyebeam", "SIGTERM", False),
    ("teltel", "script", False),
    ("teltel", "SIGTERM", True),
    ("teltel", "SIGKILL", False),
]


def run_case(stack, name, way, verbose, state):
    tray_name, head, call, word, detach = SOFTPHONES[name][1:]
    # The scripted library goes where the agent looks for it once: a copy
    # over the one a running agent has loaded would change it under that
    # agent.
    if name == "teltel" and not state.get("installed"):
        head = [INSTALL] + head
        state["installed"] = True
    args = [SOFTPHONE, name] + (["-v"] if verbose else [])
    if way == "script":
        script = os.path.join(stack.tmp, "%s-%d.txt" % (name, len(stack.procs)))
        with open(script, "w") as f:
            f.write("\n".join(head + [call]) + "\n")
        args += ["--script", script]
    standin, slog = stack.start("the stand-in (%s, %s)" % (name, way), args,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
    if way != "script":
        standin.stdin.write(("\n".join(head) + "\n").encode())
        standin.stdin.flush()
    assert slog.wait("ready "), slog.tail()
    if head[0] == INSTALL:
        assert slog.wait("> install"), slog.tail()
    alive = [standin, stack.monitor, stack.vadov]
    stack.reload()
    stack.tray(tray_name + " Connected", alive)

    mark = len(state["mlog"])
    if way == "script":
        stack.phone("hook", "off")
        stack.phone("dial", "##123*")
        assert standin.wait(timeout=LIMIT) == 0, slog.tail()
        stack.phone("hook", "on")
    elif way == "input":
        standin.stdin.close()
        assert standin.wait(timeout=LIMIT) == 0, slog.tail()
    else:
        sig = getattr(signal, way)
        standin.send_signal(sig)
        assert standin.wait(timeout=LIMIT) == -sig, slog.tail()
        if sig == signal.SIGKILL:
            # The agent asks TelTel again and hears it is still ready.
            assert state["mlog"].wait_after("TelTel Client is READY", mark) >= 0, \
                state["mlog"].tail()
            stack.tray(tray_name + " Connected", alive[1:])
    if way != "SIGKILL":
        assert slog.wait(word), slog.tail()
        assert state["mlog"].wait_after(detach, mark - 1) >= 0, state["mlog"].tail()
        stack.tray(tray_name + " Disconnected", alive[1:], AFTER_QUIT)
    if name == "teltel":
        polls = slog.count("TelTel_IsTelTelReady")
        assert (polls > 0) == verbose, ("%d readiness polls shown" % polls, slog.tail())


def main():
    failures = 0
    for name in SOFTPHONES:
        stack = SoftphoneStack(PROGRAMS, "stack-softphone-quits-%s-" % name, SOFTPHONES[name][0],
                               LIMIT)
        cases = Cases(stack.diagnose)
        try:
            stack.start_vadov()
            state = {"mlog": stack.start_monitor()}
            for softphone, way, verbose in CASES:
                if softphone == name:
                    cases.run("%s: the stand-in ends by %s%s" %
                              (name, way, " (-v)" if verbose else ""),
                              lambda: run_case(stack, name, way, verbose, state))
        finally:
            stack.end()
        failures += cases.failures
    print("%d failures" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
