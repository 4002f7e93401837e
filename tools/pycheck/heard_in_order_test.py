#!/usr/bin/python3
"""heard_in_order on a spoken prompt sent through a model of the render path
(8000 Hz brought to 16000 Hz, changed there as each case says, then brought
to the telephone's 9600 Hz), a table of cases with a few random places
each: delays pass and are reported (also holes of a moment inside a run,
after a gap that falls in a pause of the file's own, or in a stutter),
dither in the pauses is no sound, a run that also matches a later
look-alike continues the file where it matches first, other audio before
the file is not taken for it; lost, skipped (with or without a gap or holes
around), silenced, swapped and repeated sound fails.

Usage: heard_in_order_test.py PROMPT.wav
"""
import sys

import numpy as np
from scipy.signal import resample_poly

from heard_in_order import heard_in_order
from mirel_check import Failures
from wav_tone import read_wav

RATE = 16000  # where the cases change the audio (the endpoint's stream)
SEEDS = 4


def sound_at(x, rng, n):
    """A random offset where each 10 ms of n samples of x is loud."""
    while True:
        at = int(rng.integers(RATE // 10, len(x) - n - RATE // 10))
        blocks = x[at:at + n - n % 160].reshape(-1, 160)
        if np.abs(blocks).max(axis=1).min() > 1000:
            return at


def delayed(x, rng):
    for _ in range(3):
        at = int(rng.integers(RATE // 10, len(x) - RATE // 10))
        x = np.concatenate([x[:at], np.zeros(int(rng.integers(1, RATE * 3 // 10))), x[at:]])
    return x


def holes(x, rng, lo, hi, count):
    """x with count holes of 1 to 48 samples (3 ms) at random places between
    lo and hi: the stream ran dry for a moment (the render path plays
    silence for the bytes missing and the rest comes next). After the
    converter such a hole is no gap of exact silence: the run it is in holds
    the file with a small delay inside."""
    for at in sorted(rng.integers(lo, hi, count))[::-1]:
        x = np.concatenate([x[:at], np.zeros(int(rng.integers(1, 49))), x[at:]])
    return x


def dry_for_moments(x, rng):
    return holes(x, rng, RATE // 10, len(x) - RATE // 10, 6)


def quiet_stretch(x, rng):
    """(start, end) of a random stretch of the file's own exact silence, 20
    ms or longer, between its sounds."""
    silent = np.concatenate(([0], (np.abs(x) <= 1).astype(np.int8), [0]))
    edges = np.flatnonzero(np.diff(silent)).reshape(-1, 2)
    inner = [(lo, hi) for lo, hi in edges
             if hi - lo >= RATE // 50 and np.any(x[:lo]) and np.any(x[hi:])]
    return inner[int(rng.integers(len(inner)))]


def dry_in_a_pause(x, rng):
    # The stream runs dry just after the file fell silent in a pause of its
    # own and resumes before the pause ends: one run played to the pause,
    # 0.28 s of silence, and the file from inside its pause on, the run
    # after the gap with holes of a moment in it (the chain refilling).
    lo, hi = quiet_stretch(x, rng)
    cut, resume = lo + RATE // 1000, hi - RATE // 250
    rest = holes(x[resume:], rng, hi - resume, min(len(x) - resume, RATE * 3 // 10), 2)
    return np.concatenate([x[:cut], np.zeros(RATE * 28 // 100), rest])


def stuttered(x, rng):
    # The stream runs dry in the sound; it resumes in a stutter (20 ms of
    # the file, 70 ms of silence, 30 ms of it), then the rest with holes of
    # a moment.
    at = sound_at(x, rng, RATE // 10)
    a, b = at + RATE // 50, at + RATE // 20
    rest = holes(x[b:], rng, 0, min(len(x) - b, RATE * 3 // 10), 2)
    return np.concatenate([x[:at], np.zeros(RATE * 3 // 10), x[at:a], np.zeros(RATE * 7 // 100),
                           x[a:b], rest])


def dithered(x, rng):
    # A converter's dither: a least significant bit or two of noise, in the
    # file's pauses too.
    return x + rng.triangular(-2, 0, 2, len(x))


def lost(x, rng):
    at = sound_at(x, rng, 320)
    return np.concatenate([x[:at], np.zeros(1600), x[at + 320:]])


def skipped(x, rng):
    # 50 to 300 ms of sound skipped, the audio on either side joined.
    n = int(rng.integers(RATE // 20, RATE * 3 // 10))
    at = sound_at(x, rng, n)
    return np.concatenate([x[:at], x[at + n:]])


def skipped_in_a_gap(x, rng):
    n = int(rng.integers(RATE // 20, RATE * 3 // 10))
    at = sound_at(x, rng, n)
    return np.concatenate([x[:at], np.zeros(RATE // 5), x[at + n:]])


def skipped_among_holes(x, rng):
    # Skipped where the stream also ran dry for moments: the holes' credit
    # must not hide the loss.
    n = int(rng.integers(RATE // 20, RATE * 3 // 10))
    at = sound_at(x, rng, n)
    x = np.concatenate([x[:at], x[at + n:]])
    return holes(x, rng, max(at - RATE // 10, 0), at + RATE // 10, 3)


def silenced(x, rng):
    at = sound_at(x, rng, 320)
    x[at:at + 320] = 0
    return x


def swapped(x, rng):
    at = sound_at(x, rng, 3200)
    return np.concatenate([x[:at], x[at + 1600:at + 3200], x[at:at + 1600], x[at + 3200:]])


def repeated(x, rng):
    at = sound_at(x, rng, 1600)
    return np.concatenate([x[:at + 1600], x[at:]])


def said_twice(x, rng):
    # A file that says a short sound twice, once between a pause and more
    # speech and once between pauses, delayed right after the first: the
    # 40 ms run before the delay matches the second place at least as well
    # (pauses on both sides, like the run); where it continues the file is
    # the first. Returns (what was heard, the file), both at 16000 Hz.
    at = sound_at(x, rng, 640)
    sound = x[at:at + 640]
    more = [x[i:i + 4000] for i in (sound_at(x, rng, 4000), sound_at(x, rng, 4000))]
    pause = np.zeros(RATE // 10)
    heard = np.concatenate([pause, sound, pause, more[0], pause, sound, pause, more[1], pause])
    return heard, np.round(np.concatenate([pause, sound, more[0], pause, sound, pause, more[1],
                                           pause]))


def other_audio_first(x, rng):
    # Before the file, 0.4 s of other audio made of the file's own sounds
    # (a start cut short, played out of order): a part of it matches some
    # place of the file, but the file starts after it. Returns (what was
    # heard, the file).
    bits = [x[i:i + RATE * 6 // 100] for i in (sound_at(x, rng, RATE * 6 // 100) for _ in range(7))]
    pause = np.zeros(RATE * 3 // 10)
    return np.concatenate(bits + [pause, x]), x


def repeated_after_a_gap(x, rng):
    # The stream resumes 100 ms back: the run after the gap starts with
    # audio heard before it.
    at = sound_at(x, rng, 1600)
    return np.concatenate([x[:at + 1600], np.zeros(RATE // 5), x[at:]])


CASES = [  # name, change at 16000 Hz, heard whole and in order, delayed, seeds
    ("as it is", lambda x, rng: x, True, False, SEEDS),
    ("delayed three times", delayed, True, True, SEEDS),
    # A few noise samples between two gaps, taken for the file's audio, were
    # placed anywhere in it: one pattern in three or four.
    ("dithered", dithered, True, False, 12),
    # Delays inside runs, no gap of exact silence around them (runs on the
    # whole stack after a stall: the resumed run did not match as a whole).
    ("dry for moments", dry_for_moments, True, True, 12),
    ("dry in a pause of the file's own", dry_in_a_pause, True, True, 12),
    ("resumed in a stutter", stuttered, True, True, 12),
    ("20 ms lost in a gap", lost, False, False, SEEDS),
    ("50-300 ms skipped", skipped, False, False, 8),
    ("50-300 ms skipped in a gap", skipped_in_a_gap, False, False, 8),
    ("50-300 ms skipped among holes", skipped_among_holes, False, False, 8),
    ("20 ms silenced", silenced, False, False, SEEDS),
    ("100 ms swapped", swapped, False, False, SEEDS),
    ("100 ms repeated", repeated, False, False, SEEDS),
    ("100 ms repeated after a gap", repeated_after_a_gap, False, False, SEEDS),
    # The run before the delay was placed at the look-alike: 6 of 12 patterns.
    ("a sound said twice, delayed after the first", said_twice, True, True, 12),
    ("other audio before the file", other_audio_first, True, False, 8),
]


def main():
    fail = Failures()
    rate, prompt = read_wav(sys.argv[1])
    stream = resample_poly(prompt, RATE // rate, 1)
    for name, change, whole, delayed_too, seeds in CASES:
        for seed in range(seeds):
            x = change(stream.copy(), np.random.default_rng(seed))
            # A case that makes its own file returns it beside what was heard.
            x, ref, ref_rate = (*x, RATE) if isinstance(x, tuple) else (x, prompt, rate)
            ear = np.round(resample_poly(np.concatenate([np.zeros(RATE), x, np.zeros(RATE)]), 3, 5))
            heard = heard_in_order(9600, ear, ref_rate, ref)
            print("%s, seed %d: delays %d, lost %s, %+.2f dB; %s" %
                  (name, seed, len(heard.delays), heard.lost, heard.db,
                   "; ".join(heard.problems) or "whole"))
            if (not heard.problems) != whole:
                fail("%s, seed %d: judged %s" % (name, seed, "not whole" if whole else "whole"))
            if whole and not delayed_too and heard.delays:
                fail("%s, seed %d: delays %s" % (name, seed, heard.delays))
            if whole and abs(heard.db) > 0.1:
                fail("%s, seed %d: level %+.2f dB" % (name, seed, heard.db))
    quiet = np.round(resample_poly(stream, 3, 5) * 10 ** (-3 / 20))
    heard = heard_in_order(9600, quiet, rate, prompt)
    print("3 dB quieter: %+.2f dB" % heard.db)
    if abs(heard.db + 3) > 0.1:
        fail("3 dB quieter heard at %+.2f dB" % heard.db)
    fail.exit()


main()
