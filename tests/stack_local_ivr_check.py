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
"""
import os
import sys
import tempfile

from heard_in_order import heard_in_order
from mirel_check import Failures, run_scenario
from wav_tone import read_wav

RUNNER, LANGUAGE, SCENARIO = sys.argv[1:4]
OUT = os.path.join(os.environ.get("MIREL_BINARY_DIR", tempfile.gettempdir()), "local-ivr")


def main():
    fail = Failures()
    os.makedirs(OUT, exist_ok=True)
    if not run_scenario(RUNNER, OUT, SCENARIO, fail, timeout=240):
        fail.exit()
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
