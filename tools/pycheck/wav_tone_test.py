#!/usr/bin/python3
"""judge_tone with inner on a 1000 Hz sine sent through a model of the
render path (made at 16000 Hz, held up there as each case says, brought to
the telephone's 9600 Hz), a table of cases with a few random places each:
holes of any length pass at the tone's level; a tone that is quieter or off
frequency where it was carried fails as it does without holes.

Usage: wav_tone_test.py
"""
import os
import tempfile
import wave

import numpy as np
from scipy.signal import resample_poly

from mirel_check import Failures
from wav_tone import judge_tone

RATE = 16000  # where the cases hold the tone up (the endpoint's stream)
PEAK = 8000
SEEDS = 4


def sine(hz=1000, db=0.0):
    t = np.arange(2 * RATE) / RATE
    return PEAK * 10 ** (db / 20) * np.sin(2 * np.pi * hz * t)


def held_up(x, rng, count, longest):
    """count holes of exact silence, 5 ms (the path moves its audio in
    pieces of a few ms) to longest seconds each, put into the tone at random
    places (nothing of it lost)."""
    for at in sorted(rng.integers(RATE // 10, len(x) - RATE // 10, count))[::-1]:
        x = np.concatenate([x[:at], np.zeros(int(rng.integers(0.005 * RATE, longest * RATE))), x[at:]])
    return x


CASES = [  # name, the tone at 16000 Hz, judged right
    ("as it is", lambda rng: sine(), True),
    ("held up 40 times, up to 15 ms", lambda rng: held_up(sine(), rng, 40, 0.015), True),
    ("held up 5 times, up to 300 ms", lambda rng: held_up(sine(), rng, 5, 0.3), True),
    ("0.7 dB quieter", lambda rng: sine(db=-0.7), False),
    ("0.7 dB quieter, held up", lambda rng: held_up(sine(db=-0.7), rng, 40, 0.015), False),
    ("at 1003 Hz, held up", lambda rng: held_up(sine(hz=1003), rng, 40, 0.015), False),
]


def main():
    fail = Failures()
    path = os.path.join(tempfile.mkdtemp(prefix="wav-tone-"), "ear.wav")
    for name, make, right in CASES:
        for seed in range(SEEDS):
            x = make(np.random.default_rng(seed))
            ear = np.round(resample_poly(np.concatenate([np.zeros(RATE), x, np.zeros(RATE)]), 3, 5))
            with wave.open(path, "wb") as w:
                w.setnchannels(1)
                w.setsampwidth(2)
                w.setframerate(9600)
                w.writeframes(ear.astype("<i2").tobytes())
            problems = judge_tone("%s, seed %d" % (name, seed), path, 9600, 1000, PEAK, inner=True)
            if (not problems) != right:
                fail("%s, seed %d: judged %s" % (name, seed, "; ".join(problems) or "right"))
    os.remove(path)
    os.rmdir(os.path.dirname(path))
    fail.exit()


main()
