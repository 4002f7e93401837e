#!/usr/bin/python3
"""TelTel started again while the agent runs: its script installs TelTel's
library again over the one the agent has loaded, and the agent, the same one,
finds the new TelTel through the library it has and rings the telephone.

Usage: stack_teltel_again_check.py MIRELMONITOR VADOV MIREL-REG DEFAULT-SETTINGS
       MIREL-SOFTPHONE MIREL-MONITOR-CLI MIREL-PHONE SCRIPTS-FOLDER

vadov and the monitor (which starts MirelAgent from its own folder) run on a
registry, pipe folder and drive C of their own, TelTel chosen, as the README
sets them up. A first TelTel stand-in installs the library and makes TelTel
ready: the tray shows "TelTel Connected". Its input ends: it says "ready 0"
and the tray shows "TelTel Disconnected". A second stand-in runs the
README's TelTel script (SCRIPTS-FOLDER/teltel-calls.txt), whose first step
installs the library again: the agent that has the first copy loaded goes
on, learns of the new TelTel at its next question, registers with it (the
script's wait for TelTel_Register), and the tray shows "TelTel Connected"
again; the script's ring rings the telephone, and the handset lifted has the
agent answer. No second agent was started. Every wait has a limit; no case
asserts a duration.
"""
import os
import subprocess
import sys

from softphone_stack import SoftphoneStack

MONITOR, VADOV, MIREL_REG, DEFAULTS, SOFTPHONE, CLI, PHONE, SCRIPTS = sys.argv[1:9]
PROGRAMS = dict(monitor=MONITOR, vadov=VADOV, reg=MIREL_REG, defaults=DEFAULTS, cli=CLI,
                phone=PHONE)
LIMIT = 60.0
# How long the tray may take to follow TelTel: the agent asks every 2 s.
AFTER_CHANGE = 10.0
TELTEL = 10  # SoftPhoneType
FIRST = [r'send "install C:\\WINDOWS\\SYSTEM32"', 'expect "TelTel_Register *" within=60000',
         'send "ready 1"']
# What each agent logs as its TelTel client is made.
NEW_CLIENT = "CTelTelApiClient::CTelTelApiClient()"


def main():
    stack = SoftphoneStack(PROGRAMS, "stack-teltel-again-", TELTEL, LIMIT)
    cases = stack.cases()
    try:
        stack.start_vadov()
        first, flog = stack.start("the first stand-in", [SOFTPHONE, "teltel"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
        first.stdin.write(("\n".join(FIRST) + "\n").encode())
        first.stdin.flush()
        assert flog.wait("> install"), flog.tail()
        mlog = stack.start_monitor()
        state = {}

        def first_teltel():
            stack.tray("TelTel Connected", [first, stack.monitor, stack.vadov])
            first.stdin.close()
            assert first.wait(timeout=LIMIT) == 0, flog.tail()
            assert flog.wait("> ready 0"), flog.tail()
            stack.tray("TelTel Disconnected", [stack.monitor, stack.vadov], AFTER_CHANGE)
            state["agents"] = mlog.count(NEW_CLIENT)
            assert state["agents"] == 1, mlog.tail()

        def second_teltel():
            second, slog = stack.start("the second stand-in (the README's script)", [
                SOFTPHONE, "teltel", "--script", os.path.join(SCRIPTS, "teltel-calls.txt")
            ], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            alive = [second, stack.monitor, stack.vadov]
            assert slog.wait("> install"), slog.tail()
            assert slog.wait("< TelTel_Register "), slog.tail()
            stack.tray("TelTel Connected", alive, AFTER_CHANGE)
            assert slog.wait("> ring start"), slog.tail()
            stack.phone("wait", "ringing", str(int(LIMIT)))
            stack.phone("hook", "off")
            assert slog.wait("< TelTel_AnswerOrCall"), slog.tail()
            stack.phone("hook", "on")
            assert slog.wait("< TelTel_HangupOrReject"), slog.tail()
            assert mlog.count(NEW_CLIENT) == state["agents"], "another agent: " + mlog.tail()

        cases.run("teltel: the first stand-in connects and ends", first_teltel)
        cases.run("teltel: a second stand-in, its library installed again, rings through the "
                  "same agent", second_teltel)
    finally:
        stack.end()
    print("%d failures" % cases.failures)
    return 1 if cases.failures else 0


if __name__ == "__main__":
    sys.exit(main())
