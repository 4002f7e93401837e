#!/usr/bin/python3
"""The recorder agent device on the whole stack, read by mirel-recagent as
another program and decoded by the struct reader of tools/pycheck.

Usage: stack_recagent_check.py MIREL-SCENARIO SCENARIO

The scenario (an active VoIP call; the softphone plays a 1000 Hz sine made by
sox into Wave1, the telephone says 600 Hz, the recorder is started and
stopped from the keypad) runs with a reading client writing its raw file and
a stalled client. The raw file must decode whole; numpy finds both tones in
the call's audio ("VCLOG"); the call's control events ("VCLCTRL") are the
local call's start, the recording's start and stop and the call's end; the
virtual audio driver's trace ("TRACE") holds its "AUDIO: " lines of the new
stream; the stalled client's overruns reach the reader as "MDMEVT" notices,
byte for byte. A client of every channel gives the records per second of
the call with every tap (the figure the recorder's benchmark is set against).
"""
import os
import sys
import tempfile

from mirel_check import fresh_scenario, run_scenario
from rec_agent_judge import judge_reader
from rec_agent_records import read_file
from wav_tone import sox_sine

RUNNER, SCENARIO = sys.argv[1:3]
OUT = os.path.join(os.environ.get("MIREL_BINARY_DIR", tempfile.gettempdir()), "recagent")
failures = []


def fail(message):
    print("FAIL " + message)
    failures.append(message)


def main():
    scenario = fresh_scenario(OUT, SCENARIO)
    sox_sine(os.path.join(OUT, "sine1000_48000.wav"))
    if not run_scenario(RUNNER, OUT, scenario, fail):
        return
    try:
        records = read_file(os.path.join(OUT, "stack_recagent.raw"))
    except ValueError as e:
        fail("the raw file does not decode: %s" % e)
        return
    for problem in judge_reader(records):
        fail(problem)

    # Every tap during the call: from the local call's start to its end.
    try:
        every = read_file(os.path.join(OUT, "stack_recagent_every.raw"))
    except ValueError as e:
        fail("the raw file of every channel does not decode: %s" % e)
        return
    marks = [r.time_ms for r in every if r.name == "VCLCTRL"]
    if len(marks) < 2 or marks[-1] <= marks[0]:
        fail("the client of every channel saw no call")
        return
    during = [r for r in every
              if marks[0] <= r.time_ms <= marks[-1] and r.name != "MDMEVT"]
    seconds = (marks[-1] - marks[0]) / 1000.0
    # (The stalled client's overrun notices are left out: they are no tap.)
    print("every tap during the call: %d records in %.2f s, %.0f records per second on %d "
          "channels" % (len(during), seconds, len(during) / seconds,
                        len({r.name for r in during})))


main()
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
