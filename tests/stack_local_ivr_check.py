#!/usr/bin/python3
"""The local IVR's spoken prompts on the whole stack, judged by numpy.

Usage: stack_local_ivr_check.py MIREL-SCENARIO IVR-LANGUAGE-FOLDER SCENARIO

The scenario enters the local IVR from the telephone and keys the PIN,
which the IVR hears through its Wave2 capture. What the telephone heard
must hold the PIN prompt, then, after it, the administrator menu's prompt
(its first 2 s): each whole and in order (heard_in_order: every part of
the file's sound once, in its order, at the file's level within 1 dB),
through the IVR's 8000 Hz, the endpoint's 16000 Hz, the virtual audio
device and the state machine to the telephone's 9600 Hz. On the real clock
a busy machine may delay the audio (a gap of silence): the delays are
printed, not judged.

No line that vadov or the agent wrote from the IVR's start on, and no
record of the recorder agent's trace channel (a client's raw file: the
only digits keyed in the run are the PIN's), shows a digit in any of the
forms lines give a telephone key (the character, its code in decimal or
hexadecimal): the PIN stays out of every log. Each form must have shown a
key somewhere in the run (the "##" before the IVR, the '*' after the PIN),
and the trace channel some key, so a form or a log that no longer shows
keys is noticed.
"""
import os
import re
import sys
import tempfile

from heard_in_order import heard_in_order
from mirel_check import Failures, run_scenario
from rec_agent_records import read_file
from wav_tone import read_wav

RUNNER, LANGUAGE, SCENARIO = sys.argv[1:4]
OUT = os.path.join(os.environ.get("MIREL_BINARY_DIR", tempfile.gettempdir()), "local-ivr")


# The forms in which lines show a telephone key: the driver's detector and
# state machine, its queues, the agent's I/O manager and client, the IVR.
KEY_FORMS = (
    r"DTMF detected in the current block: (\S)",
    r"Full DTMF detected: (\S),",
    r"P2SM_DTMF_Detected: (\S)$",
    r"DTMF sequence detected: (\S+)",
    r"T=1 M=(?:1|14) I=(\S+)",
    r"DTMF_KEY, Info = (\S+)",
    r"DTMF_KEY, (\S+)$",
    r"CIvrStateMachine DTMF detected: (\S)",
    r"InterpretControl dtmf = (\S)",
)


def shown_keys(value):
    """The keys a form's value shows: characters, or one key's code."""
    if re.fullmatch(r"0x[0-9a-f]+", value):
        return chr(int(value, 16))
    if re.fullmatch(r"\d{2,3}", value):
        return chr(int(value))
    return value


def digit_shown(text, seen):
    """Whether a line shows a digit as a key; the forms it shows keys in
    are added to seen."""
    digit = False
    for form in KEY_FORMS:
        m = re.search(form, text)
        if m:
            seen.add(form)
            digit = digit or any(k.isdigit() for k in shown_keys(m.group(1)))
    return digit


def judge_pin_lines(events, channel, fail):
    seen = set()
    ivr = False
    for tick, kind, text in events:
        if kind != "trace":
            continue
        ivr = ivr or "IvrManager::ReceiveControlMsg IVR_START" in text
        if digit_shown(text, seen) and ivr:
            fail("tick %d: a digit keyed during the IVR in the line \"%s\"" % (tick, text))
    for form in KEY_FORMS:
        if form not in seen:
            fail("no line showed a key as %s" % form)
    shown = set()
    for text in channel:
        if digit_shown(text, shown):
            fail("the recorder agent's trace channel: a digit in \"%s\"" % text)
    if not shown:
        fail("no record of the recorder agent's trace channel showed a key")


def main():
    fail = Failures()
    os.makedirs(OUT, exist_ok=True)
    events = []
    if not run_scenario(RUNNER, OUT, SCENARIO, fail, timeout=240, events=events):
        fail.exit()
    channel = [r.data.decode("latin-1").rstrip("\r\n\0")
               for r in read_file(os.path.join(OUT, "stack_local_ivr_trace.raw"))
               if r.name == "TRACE"]
    judge_pin_lines(events, channel, fail)
    rate, ear = read_wav(os.path.join(OUT, "stack_local_ivr.wav"))
    start = 0
    for name, seconds in (("enter_pin.wav", None), ("admin.wav", 2.0)):
        ref_rate, ref = read_wav(os.path.join(LANGUAGE, name))
        if seconds is not None:
            ref = ref[:int(seconds * ref_rate)]
        heard = heard_in_order(rate, ear, ref_rate, ref, start)
        print("%s: heard from %.3f s to %.3f s, %+.2f dB; delays %s" %
              (name, heard.start, heard.end, heard.db,
               ", ".join("%.3f s at %.3f s" % (d, at) for at, d in heard.delays) or "none"))
        for problem in heard.problems:
            fail("%s: %s" % (name, problem))
        if not heard.problems and abs(heard.db) > 1.0:
            fail("%s: heard at %+.2f dB of the file's level" % (name, heard.db))
        start = int(heard.end * rate)
    fail.exit()


main()
