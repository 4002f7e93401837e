#!/usr/bin/python3
"""The local IVR's spoken prompts on the whole stack, judged by numpy.

Usage: stack_local_ivr_check.py MIREL-SCENARIO IVR-LANGUAGE-FOLDER SCENARIO

The scenario enters the local IVR from the telephone and keys the PIN,
which the IVR hears through its Wave2 capture. What the telephone heard
must hold the PIN prompt, then, after it, the administrator menu's prompt
(its first 2 s), each found by correlation with the prompt file brought to
the telephone's 9600 Hz (at least 0.9) and within 1 dB of the file's level:
the IVR's 8000 Hz through the endpoint's 16000 Hz, the virtual audio
device and the state machine, spoken words and all.
"""
import os
import subprocess
import sys
import tempfile

from wav_tone import find_heard, read_wav

RUNNER, LANGUAGE, SCENARIO = sys.argv[1:4]
OUT = os.path.join(os.environ.get("MIREL_BINARY_DIR", tempfile.gettempdir()), "local-ivr")


def main():
    os.makedirs(OUT, exist_ok=True)
    run = subprocess.run([RUNNER, "--out", OUT, SCENARIO], capture_output=True, text=True,
                         timeout=240)
    print(run.stdout.strip())
    if run.returncode != 0:
        print("FAIL the scenario failed:\n" + run.stdout + run.stderr)
        return 1
    rate, ear = read_wav(os.path.join(OUT, "stack_local_ivr.wav"))
    failures = 0
    start = 0
    for name, seconds in (("enter_pin.wav", None), ("admin.wav", 2.0)):
        ref_rate, ref = read_wav(os.path.join(LANGUAGE, name))
        if seconds is not None:
            ref = ref[:int(seconds * ref_rate)]
        at, score, db = find_heard(rate, ear, ref_rate, ref, start)
        print("%s: heard at %.2f s, correlation %.3f, %+.2f dB" % (name, at / rate, score, db))
        if score < 0.9 or abs(db) > 1.0:
            print("FAIL %s not heard whole at its level" % name)
            failures += 1
        start = at + len(ref) * rate // ref_rate
    return 1 if failures else 0


sys.exit(main())
