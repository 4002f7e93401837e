#!/usr/bin/python3
"""A softphone that dies without a word (SIGKILL) while its call rings, or
while it holds the call, has quit all the same: its window has gone with it,
and the agent of QQ, EyeBeam and ThinkIt takes that as its quit.

Usage: stack_softphone_killed_check.py MIRELMONITOR VADOV MIREL-REG DEFAULT-SETTINGS
       MIREL-SOFTPHONE MIREL-MONITOR-CLI MIREL-PHONE

For each softphone, vadov and the monitor (which starts MirelAgent from its
own folder) run on a registry, pipe folder and drive C of their own, that
softphone chosen. Each case of the table starts the softphone's stand-in,
has the monitor restart its agent (MirelMonitor -reload) so that the agent
finds it, waits until the tray shows "<NAME> Connected", rings the
telephone with the stand-in's call (which holds the monitor's settings:
mirel-monitor-cli says why a setting is refused), and then:
- ringing: kills the stand-in (SIGKILL) while the telephone rings;
- held: lifts the handset, the stand-in takes the call and holds it; once
  the state machine holds it, the stand-in is killed and the handset hung
  up at once, before the agent can have seen the stand-in gone.
Then the tray shows "<NAME> Disconnected", the telephone is quiet and the
call holds the settings no longer (the configuration takes a setting, its
OK and softphone list are enabled), each within AFTER_KILL seconds (the
agent looks every 10 seconds), and the agent has logged that the
softphone's window has gone. Every wait has a limit; no case asserts a
duration.
"""
import signal
import sys

from mirel_check import eventually
from softphone_stack import CALL_HOLDS_SETTINGS, run_on_stacks

MONITOR, VADOV, MIREL_REG, DEFAULTS, SOFTPHONE, CLI, PHONE = sys.argv[1:8]
PROGRAMS = dict(monitor=MONITOR, vadov=VADOV, reg=MIREL_REG, defaults=DEFAULTS, cli=CLI,
                phone=PHONE, softphone=SOFTPHONE)
LIMIT = 60.0
# How long the agent may take to find a killed softphone gone, and the
# telephone and the tray to follow: its look every 10 s, and the word's way
# through vadov to the monitor.
AFTER_KILL = 30.0
HOLD_SEEN = "{MirelMonitor} IOMAN: 3: Event from Adapter: MSG_TYPE_CALL_EVENT: CALL_STATUS_LOCALHOLD"
GONE = "!!! Softphone window 0x%08x is gone: its program has ended"

# name: (SoftPhoneType index, the tray's name, the steps that ring the
# telephone with a call, the command the agent sends as the handset is
# lifted, the steps that take the call and hold it, as the stand-in prints
# them once the agent has taken them).
SOFTPHONES = {
    "qq": (1, "QQ", [r'send "19 [8:2] [9:7] [1:\"4930555\"]"'], "< 12 [7:145]",
           ["19 [8:4] [9:7]", "19 [8:8] [9:7]"]),
    "thinkit": (2, "THINKIT", ['send "PROTOCOL 1"', 'send "USERSTATUS ONLINE"',
                               'send "CALL 7 STATUS RINGING"',
                               'send "CALL 7 PARTNER_HANDLE 4930555"'],
                "< SET CALL 7 Status inprogress",
                ["CALL 7 STATUS INPROGRESS", "CALL 7 STATUS LOCALHOLD"]),
    "eyebeam": (4, "EYEBEAM", ['send "0 4"'], "< 0 5 0", ["0 5", "0 7"]),
}
CASES = [(name, way) for name in SOFTPHONES for way in ("ringing", "held")]


def run_case(stack, name, way, state):
    tray_name, ring, answered, held = SOFTPHONES[name][1:]
    standin, slog, window = stack.standin("the stand-in (%s, %s)" % (name, way), [name],
                                          ["discovered within=60000"])
    alive = [standin, stack.monitor, stack.vadov]
    stack.reload()
    stack.tray(tray_name + " Connected", alive)

    mark = len(state["mlog"])
    standin.stdin.write(("\n".join(ring) + "\n").encode())
    standin.stdin.flush()
    stack.phone("wait", "ringing", "30")
    said, _ = stack.configuration()
    assert said == CALL_HOLDS_SETTINGS, said
    if way == "held":
        stack.phone("hook", "off")
        assert slog.wait(answered), slog.tail()
        hmark = len(state["mlog"])
        standin.stdin.write(("\n".join('send "%s"' % step for step in held) + "\n").encode())
        standin.stdin.flush()
        assert slog.wait("> " + held[-1]), slog.tail()
        # The state machine holds the call as it passes the hold on to the
        # monitor.
        assert state["mlog"].wait_after(HOLD_SEEN, hmark - 1) >= 0, state["mlog"].tail()
    standin.kill()
    assert standin.wait(timeout=LIMIT) == -signal.SIGKILL, slog.tail()
    if way == "held":
        stack.phone("hook", "on")
    stack.tray(tray_name + " Disconnected", alive[1:], AFTER_KILL)
    stack.phone("wait", "quiet", "30")
    eventually("the configuration taking changes", lambda: not stack.locked(), alive=alive[1:],
               limit=AFTER_KILL, pause=0.5)
    assert state["mlog"].wait_after(GONE % window, mark - 1) >= 0, state["mlog"].tail()


def main():
    def run_cases(stack, name, mlog, run):
        state = {"mlog": mlog}
        for softphone, way in CASES:
            if softphone == name:
                run("%s: the stand-in killed while its call is %s" % (name, way),
                    lambda: run_case(stack, name, way, state))

    indices = {name: value[0] for name, value in SOFTPHONES.items()}
    return 1 if run_on_stacks(PROGRAMS, "stack-softphone-killed-", indices, LIMIT, run_cases) else 0


if __name__ == "__main__":
    sys.exit(main())
