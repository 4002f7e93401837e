#!/usr/bin/python3
"""The local IVR's render path in the kernel on the virtual clock, judged by
numpy (heard_in_order).

Usage: drivers_ivr_prompt_check.py MIREL-SCENARIO PROMPT.wav SCENARIO

The IVR's PIN prompt, brought to the stream's 16000 Hz by sox, plays into
Wave2 while the telephone is in the local IVR. On the virtual clock nothing
waits for a scheduler, so the telephone must hear the prompt whole, in
order and without a single delay inside it, within 0.5 dB of its level.
"""
import os
import subprocess
import sys
import tempfile

from heard_in_order import heard_in_order
from mirel_check import Failures, fresh_scenario, run_scenario
from wav_tone import read_wav

RUNNER, PROMPT, SCENARIO = sys.argv[1:4]
OUT = os.path.join(os.environ.get("MIREL_BINARY_DIR", tempfile.gettempdir()), "drivers-ivr-prompt")


def main():
    fail = Failures()
    prompt = os.path.join(OUT, "prompt_16000.wav")
    scenario = fresh_scenario(OUT, SCENARIO, {"PROMPT": prompt})
    # sox dithers what it resamples, from a seed of the time unless -R: every
    # run plays the same bytes.
    subprocess.run(["sox", "-R", PROMPT, "-r", "16000", prompt], check=True)
    if not run_scenario(RUNNER, OUT, scenario, fail):
        fail.exit()
    rate, ear = read_wav(os.path.join(OUT, "drivers_ivr_prompt.wav"))
    ref_rate, ref = read_wav(PROMPT)
    heard = heard_in_order(rate, ear, ref_rate, ref)
    print("heard from %.3f s to %.3f s, %+.2f dB; delays %s" %
          (heard.start, heard.end, heard.db,
           ", ".join("%.3f s at %.3f s" % (d, at) for at, d in heard.delays) or "none"))
    for problem in heard.problems:
        fail(problem)
    if heard.delays:
        fail("the prompt was delayed inside on the virtual clock")
    if not heard.problems and abs(heard.db) > 0.5:
        fail("heard at %+.2f dB of the file's level" % heard.db)
    fail.exit()


main()
