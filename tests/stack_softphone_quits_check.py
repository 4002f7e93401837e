#!/usr/bin/python3
"""A stand-in softphone that ends tells the agent that its softphone quits,
and the monitor's tray stops showing it connected; a killed one says nothing,
and only TelTel, whose library finds its program gone, is then disconnected.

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
- ringing: the stand-in, its steps typed, rings the telephone with a call,
  which holds the monitor's settings (mirel-monitor-cli says why a setting
  is refused), and ends by SIGTERM while it rings: besides the above, the
  telephone goes quiet and the call no longer holds the settings (the
  configuration takes a setting, its OK and softphone list are enabled);
  another softphone is chosen (Configure, "Soft phone type", OK) and the
  tray names it, not connected, and so again with this one.
SIGKILL says nothing: TelTel's library finds its program gone, the agent's
next question finds TelTel not ready, and the tray shows "TelTel
Disconnected" (within the same 10 s). TelTel's stand-in installs its
library each time, over the one the agent before has loaded. Without -v the
TelTel stand-in prints none of the agent's readiness polls, with -v it does.
Every wait has a limit; no case asserts a duration.
"""
import os
import signal
import sys

from softphone_stack import CALL_HOLDS_SETTINGS, run_on_stacks

MONITOR, VADOV, MIREL_REG, DEFAULTS, SOFTPHONE, CLI, PHONE = sys.argv[1:8]
PROGRAMS = dict(monitor=MONITOR, vadov=VADOV, reg=MIREL_REG, defaults=DEFAULTS, cli=CLI,
                phone=PHONE, softphone=SOFTPHONE)
LIMIT = 60.0
# How long the tray may take to show a softphone that quit disconnected.
AFTER_QUIT = 10.0
INSTALL = r'send "install C:\\WINDOWS\\SYSTEM32"'

# name: (SoftPhoneType index, the tray's name, the steps that let the agent
# in, the step that waits for the telephone's call of 123, the quit word as
# the stand-in prints it once taken, what the agent logs on it, the steps
# that ring the telephone with a call).
SOFTPHONES = {
    "skype": (0, "SKYPE", ["discovered within=60000"], 'expect "CALL 123" within=60000',
              "> attach 3", "!!! Skype API not available",
              ['send "CALL 7 STATUS RINGING"', 'expect "get call 7 type"',
               'send "CALL 7 TYPE INCOMING_PSTN"', 'expect "get call 7 partner_handle"',
               'send "CALL 7 PARTNER_HANDLE +4930555"', 'expect "get call 7 pstn_number"',
               'send "CALL 7 PSTN_NUMBER +4930555"']),
    "qq": (1, "QQ", ["discovered within=60000"], r'expect "13 [1:\"123\"]" within=60000',
           "> 18", "Message From QQ: Type = EVENT_QQAPI_SHUTDOWN",
           [r'send "19 [8:2] [9:7] [1:\"4930555\"]"']),
    "thinkit": (2, "THINKIT", ["discovered within=60000"], 'expect "CALL 123" within=60000',
                "> attach 3", "!!! THINKIT API not available",
                ['send "PROTOCOL 1"', 'send "USERSTATUS ONLINE"', 'send "CALL 7 STATUS RINGING"',
                 'send "CALL 7 PARTNER_HANDLE 4930555"']),
    "eyebeam": (4, "EYEBEAM", ["discovered within=60000"], 'expect "1 13 16" within=60000',
                "> attach 0", "CEyebeamApiClient::OnApiServerDisconnect()", ['send "0 4"']),
    "teltel": (10, "TelTel", ['expect "TelTel_Register *" within=60000', 'send "ready 1"'],
               'expect "TelTel_AnswerOrCall" within=60000', "> ready 0",
               "TelTel Client is NOT READY", ['send "ring start"']),
}

# (softphone, how its stand-in ends, -v), in the order they run on the
# softphone's stack.
CASES = [
    ("skype", "script", False),
    ("skype", "SIGTERM", False),
    ("skype", "ringing", False),
    ("qq", "script", False),
    ("qq", "SIGTERM", False),
    ("qq", "input", False),
    ("qq", "ringing", False),
    ("thinkit", "script", False),
    ("thinkit", "SIGTERM", False),
    ("thinkit", "SIGINT", False),
    ("thinkit", "ringing", False),
    ("eyebeam", "script", False),
    ("eyebeam", "SIGTERM", False),
    ("eyebeam", "ringing", False),
    ("teltel", "script", False),
    ("teltel", "SIGTERM", True),
    ("teltel", "ringing", False),
    ("teltel", "SIGKILL", False),
]


def choose(stack, choice, alive):
    """Chooses a softphone as a user does, and waits until the tray names it."""
    for words in (["menu", "Configure"], ["set", "Soft phone type", choice], ["ok"]):
        said = stack.cli(*words)
        assert said == (0, "ok\n"), (words, said)
    stack.tray(choice + " Disconnected", alive)


def run_case(stack, name, way, verbose, state):
    tray_name, head, call, word, detach, ring = SOFTPHONES[name][1:]
    if name == "teltel":
        head = [INSTALL] + head
    args = [name] + (["-v"] if verbose else [])
    if way == "script":
        script = os.path.join(stack.tmp, "%s-%d.txt" % (name, len(stack.procs)))
        with open(script, "w") as f:
            f.write("\n".join(head + [call]) + "\n")
        args += ["--script", script]
    standin, slog, _ = stack.standin("the stand-in (%s, %s)" % (name, way), args,
                                     head if way != "script" else ())
    if head[0] == INSTALL:
        assert slog.wait("> install"), slog.tail()
    alive = [standin, stack.monitor, stack.vadov]
    stack.reload()
    stack.tray(tray_name + " Connected", alive)

    mark = len(state["mlog"])
    if way == "ringing":
        standin.stdin.write(("\n".join(ring) + "\n").encode())
        standin.stdin.flush()
        stack.phone("wait", "ringing", "30")
        # The ringing call holds the settings, and the tool says so.
        said, _ = stack.configuration()
        assert said == CALL_HOLDS_SETTINGS, said
        standin.send_signal(signal.SIGTERM)
        assert standin.wait(timeout=LIMIT) == -signal.SIGTERM, slog.tail()
    elif way == "script":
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
    if way != "SIGKILL":
        assert slog.wait(word), slog.tail()
    assert state["mlog"].wait_after(detach, mark - 1) >= 0, state["mlog"].tail()
    stack.tray(tray_name + " Disconnected", alive[1:], AFTER_QUIT)
    if way == "ringing":
        stack.phone("wait", "quiet", "30")
        # The call has gone with the softphone: it holds them no longer.
        why = stack.locked()
        assert not why, why
        other = "SKYPE" if tray_name == "QQ" else "QQ"
        choose(stack, other, alive[1:])
        choose(stack, tray_name, alive[1:])
    if name == "teltel":
        polls = slog.count("TelTel_IsTelTelReady")
        assert (polls > 0) == verbose, ("%d readiness polls shown" % polls, slog.tail())


def main():
    def run_cases(stack, name, mlog, run):
        state = {"mlog": mlog}
        for softphone, way, verbose in CASES:
            if softphone == name:
                run("%s: the stand-in ends by %s%s" % (name, way, " (-v)" if verbose else ""),
                    lambda: run_case(stack, name, way, verbose, state))

    indices = {name: value[0] for name, value in SOFTPHONES.items()}
    return 1 if run_on_stacks(PROGRAMS, "stack-softphone-quits-", indices, LIMIT, run_cases) else 0


if __name__ == "__main__":
    sys.exit(main())
