#!/usr/bin/python3
"""The local IVR on the whole stack through vadov's endpoint Wave2, judged by
numpy and soxi.

Usage: stack_ivr_wave2_check.py MIREL-SCENARIO IVR-LANGUAGE-FOLDER SCENARIO

The scenario enters the local IVR from the telephone, gives the PIN's keys
(which the IVR hears only through its Wave2 capture) and records the
greeting while the telephone says 600 Hz, from before the recording starts
until it has ended. The IVR gets a folder of its own (the shipped menus and
prompts linked into it) because it writes the greeting there. Then:
- the greeting soxi reads as 8000 Hz, 1 channel, 16 bits lasts at least
  AMGreetingDurationSec (3 s: the IVR stops it after that much captured
  audio, later when its thread was late) and holds the telephone's 600 Hz
  at 600 +- 2 Hz within 0.5 dB of its level; every 10 ms block of it is the
  tone or silence, the silence being the holes a capture that ran dry
  leaves (counted; at most a third of the greeting);
- the telephone heard the prompt's beep (played by the IVR into Wave2 at
  8000 Hz) at 1000 +- 2 Hz within 0.5 dB of the beep file's level.
"""
import os
import shutil
import sys
import tempfile

import numpy as np
from scipy.signal import resample_poly

from mirel_check import Failures, run_scenario, soxi
from wav_tone import judge_tone, peak_frequency, read_wav

RUNNER, LANGUAGE, SCENARIO = sys.argv[1:4]
LANGUAGE = os.path.abspath(LANGUAGE)
OUT = os.path.join(os.environ.get("MIREL_BINARY_DIR", tempfile.gettempdir()), "ivr-wave2")
fail = Failures()
GREETING_SECONDS = 3  # the scenario's AMGreetingDurationSec


def judge_greeting(path):
    if not os.path.exists(path):
        fail("the IVR wrote no greeting")
        return
    if soxi(path, "-c") != "1" or soxi(path, "-b") != "16":
        fail("greeting: soxi reads %s channels, %s bits" % (soxi(path, "-c"), soxi(path, "-b")))
    seconds = float(soxi(path, "-D"))
    if seconds < GREETING_SECONDS:
        fail("greeting: %.2f s, wanted at least %d" % (seconds, GREETING_SECONDS))
    # A loaded machine may leave holes in the IVR's capture (its reader ran
    # dry): the tone's blocks are judged without them, and counted.
    for problem in judge_tone("greeting", path, 8000, 600, 6000, inner=True):
        fail(problem)
    rate, x = read_wav(path)
    block = rate // 100
    n = len(x) // block
    rms = np.sqrt(np.mean(x[:n * block].reshape(n, block) ** 2, axis=1))
    loud = rms > 300
    silent = rms < 30
    holes = int(np.sum(np.diff(silent.astype(int)) == 1)) + int(silent[0]) if n else 0
    # A hole's two edges may each cut a block; anything else is neither.
    other = int(np.sum(~loud & ~silent))
    print("greeting: %.2f s, %.2f s of tone, %.2f s silent in %d holes, %d other blocks"
          % (seconds, np.sum(loud) / 100, np.sum(silent) / 100, holes, other))
    if other > 2 * holes + 2:
        fail("greeting: %d blocks neither tone nor silence" % other)
    if np.sum(silent) > n / 3:
        fail("greeting: %.2f s of holes" % (np.sum(silent) / 100))


def judge_beep(ear_path, beep_path):
    """Finds the beep in what the telephone heard by correlation with the
    beep file brought to the telephone's rate."""
    rate, ear = read_wav(ear_path)
    beep_rate, beep = read_wav(beep_path)
    if rate != 9600 or beep_rate != 8000:
        fail("beep: the telephone's %d Hz, the beep's %d Hz" % (rate, beep_rate))
        return
    ref = resample_poly(beep, 6, 5)
    energy = np.convolve(ear ** 2, np.ones(len(ref)), "valid")
    score = np.correlate(ear, ref, "valid") / np.sqrt(energy * np.sum(ref ** 2) + 1.0)
    at = int(np.argmax(score))
    print("beep: heard at %.2f s, correlation %.3f" % (at / rate, score[at]))
    if score[at] < 0.9:
        fail("beep: not heard (best correlation %.3f)" % score[at])
        return
    cut = len(ref) // 8
    seg = ear[at + cut:at + len(ref) - cut]
    want = ref[cut:len(ref) - cut]
    f = peak_frequency(rate, seg)
    db = 20 * np.log10(np.sqrt(np.mean(seg ** 2)) / np.sqrt(np.mean(want ** 2)))
    print("beep: %.2f Hz at %+.2f dB of the file's level" % (f, db))
    if abs(f - 1000) > 2:
        fail("beep: %.2f Hz, wanted 1000 +- 2" % f)
    if abs(db) > 0.5:
        fail("beep: %.2f dB off" % db)


def main():
    os.makedirs(OUT, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="mirel-ivr-wave2-")
    try:
        language = os.path.join(folder, "IVR", "English")
        os.makedirs(language)
        for name in os.listdir(LANGUAGE):
            os.symlink(os.path.join(LANGUAGE, name), os.path.join(language, name))
        text = open(SCENARIO).read().replace("SoftwareInstallationFolder IVR-FOLDER",
                                             "SoftwareInstallationFolder " + folder)
        path = os.path.join(OUT, "stack_ivr_wave2.scn")
        with open(path, "w") as f:
            f.write(text)
        if not run_scenario(RUNNER, OUT, path, fail):
            return
        judge_greeting(os.path.join(language, "UserAMGreeting.wav"))
        judge_beep(os.path.join(OUT, "stack_ivr_wave2_phone.wav"),
                   os.path.join(LANGUAGE, "beep.wav"))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


main()
fail.exit()
