"""Whether a recording holds a file's audio whole and in order (numpy, scipy).

On the real clock the telephone's ear may fall silent while the render path
waits for the scheduler: the audio comes later, after a gap of exact
silence. That is a delay, not a loss. What the check refuses is audio that
never comes (a part of the file missing), comes twice or out of order, or
is something else.

The heard audio is split at gaps (GAP seconds or more of exact silence) into
runs. A run no louder than the file's own pauses (a converter's dither
carried through them) is a pause too. Each run is audio the path carried
without a break, so it is found in the file as a whole (less its ends,
smeared by the converters) by normalised correlation, at or after where the
run before it ended. Both are compared at a rate that is a multiple of both
(for 9600 and 8000 Hz, 48000 Hz, a multiple of the endpoint's 16000 Hz
too), so that a gap of any whole number of samples of the path leaves the
audio after it on the comparison's grid. A run that does not match as a
whole may hold a delay of its own: the stream ran dry for a moment (a
catch-up after a stall drains it), and a hole that short leaves no gap of
exact silence after the converters, so the audio after it is that much
later within the run. Such a run is halved until its parts match, each
where the file continues without a loss; the audio between two parts of a
run may be longer than the file between them by at most what such a hole
hides (HIDDEN), more is something heard that is not the file's (repeated,
say); so may the audio not placed between any two places. What the runs cover of the file must be all of its sound: a part of
the file between two places that is louder than the file's own pauses and
longer than the audio heard there but not placed was lost."""
import math
from dataclasses import dataclass, field

import numpy as np
from scipy.signal import fftconvolve, resample_poly

SILENT = 1.0  # |sample| at most this is silence
GAP = 0.005  # seconds of silence that end a run
SHORT = 0.030  # runs shorter than this may fail to place (a converter's smear)
MATCH = 0.9  # normalised correlation a run needs to be the file's audio
EDGE = 0.003  # seconds at a run's ends that converters' filters smear
LOUD = 0.05  # a sample of the file louder than this (of its RMS) is sound
HIDDEN = GAP + 2 * EDGE  # seconds of silence a hole inside a run can hide
LONG = 0.1  # seconds of a part of a run that may be looked for after a loss


@dataclass
class Heard:
    """Where the file was heard (seconds of the recording), the delays
    inside it (silence longer than the file's own pause there, or put into
    its sound) and what was lost of the file ((at, seconds) each, the lost
    ones at seconds of the file), the level against the file's in dB, and
    the problems (empty when it was heard whole and in order)."""
    start: float = 0.0
    end: float = 0.0
    delays: list = field(default_factory=list)
    lost: list = field(default_factory=list)
    db: float = float("-inf")
    problems: list = field(default_factory=list)


def runs(x, rate, gap=GAP):
    """(start, end) of the stretches of x between gaps of exact silence (gap
    seconds or more)."""
    loud = np.abs(x) > SILENT
    edges = np.flatnonzero(np.diff(np.concatenate(([0], loud.astype(np.int8), [0]))))
    out = []
    for lo, hi in zip(edges[0::2], edges[1::2]):
        if out and lo - out[-1][1] < gap * rate:
            out[-1] = (out[-1][0], int(hi))
        else:
            out.append((int(lo), int(hi)))
    return out


def place(piece, ref, lo, hi=None):
    """Where piece is found in ref at or after lo (and at or before hi):
    (offset, correlation). The path delays audio but never plays it early,
    so the first place that matches is where the run continues the file: the
    best offset within the run's own length of the first at MATCH or more
    (offsets that close overlap it: a voiced sound matches itself shifted by
    its pitch period). A better score further on is a look-alike (a short
    quiet run matches a quiet stretch elsewhere about as well). Without a
    match, the best place at all."""
    lo = max(lo, 0)
    ref = ref[lo:] if hi is None else ref[lo:max(hi, lo) + len(piece)]
    if len(ref) < len(piece) or not np.any(piece):
        return lo, 0.0
    energy = fftconvolve(ref ** 2, np.ones(len(piece)), "valid").clip(1.0)
    score = fftconvolve(ref, piece[::-1], "valid") / np.sqrt(energy * np.sum(piece ** 2))
    good = np.flatnonzero(score >= MATCH)
    first = int(good[0]) if len(good) else 0
    last = first + len(piece) if len(good) else len(score)
    at = first + int(np.argmax(score[first:last]))
    return lo + at, float(score[at])


def lost_between(sound, lo, hi, edge):
    """The file's sound between offsets lo and hi, less edge at each end, as
    (offset, length) from its first to its last loud sample; None when it is
    silent there."""
    lo, hi = lo + edge, hi - edge
    if hi <= lo:
        return None
    loud = np.flatnonzero(sound[lo:hi])
    return (lo + int(loud[0]), int(loud[-1] - loud[0]) + 1) if len(loud) else None


def parts(piece, lo, ref, after, lag, quiet, edge, shortest, longest):
    """The parts of a run that does not match the file as a whole, placed:
    (file offset, length, recording offset) each, in order. The stream ran
    dry for a moment inside it: a hole too short to leave a gap of exact
    silence after the converters, and the audio after it comes that much
    later within the run. The run (heard at lo) is halved until its parts
    match, down to shortest; each part continues the file at or after where
    the part before it ended (after) and, lag being the recording offset
    less the file offset of the part placed before (None before any),
    without losing any of it: a delay makes the lag grow, only a loss makes
    it shrink. A part of longest or more that matches nowhere so may follow
    a loss: it is looked for further on too, so that what was lost is
    measured. Before any part is placed nothing bounds where a part may
    be, and a short part of other audio matches a look-alike somewhere in
    the file (the file's own start may follow it): such parts are longest
    or more. A part no louder than the file's pauses is not placed."""
    out = []

    def place_part(a, b):
        nonlocal after, lag
        inner = piece[a + edge:b - edge]
        if lag is None and b - a < longest or np.abs(inner).max() <= quiet:
            return
        at, score = place(inner, ref, after + edge, None if lag is None else lo + a - lag + edge)
        if score < MATCH and b - a >= longest and lag is not None:
            at, score = place(inner, ref, after + edge)
        if score >= MATCH:
            at -= edge
            out.append((at, b - a, lo + a))
            after, lag = at + b - a - 2 * edge, lo + a - at
        elif b - a >= 2 * (shortest if lag is not None else longest):
            place_part(a, (a + b) // 2)
            place_part((a + b) // 2, b)

    place_part(0, len(piece))
    return out


def heard_in_order(ear_rate, ear, ref_rate, ref, start=0):
    """Whether ear (at ear_rate), from sample start on, holds ref (at
    ref_rate) whole and in order, gaps allowed (see the module's text)."""
    rate = math.lcm(ear_rate, ref_rate)
    up = rate // ear_rate
    ref = resample_poly(ref, rate // ref_rate, 1)
    quiet = LOUD * np.sqrt(np.mean(ref ** 2))
    sound = np.abs(ref) > quiet
    edge = int(EDGE * rate)
    heard = Heard()
    # (file offset, length, recording offset, unplaced before) of each run
    # or part of a run placed, at the common rate.
    placed = []
    unplaced = 0  # of audio heard since the last place, not placed itself
    for lo, hi in runs(ear[start:], ear_rate):
        # A few samples of such noise correlate with any place of the file.
        if np.abs(ear[start + lo:start + hi]).max() <= quiet:
            continue
        piece = resample_poly(ear[start + lo:start + hi], up, 1)
        lo, hi = (start + lo) * up, (start + hi) * up
        after = placed[-1][0] + placed[-1][1] - 2 * edge if placed else 0
        # A run's ends are the converters' smear of a gap's edges: its inner
        # part is the file's audio as it was.
        at, score = place(piece[edge:len(piece) - edge], ref, after + edge)
        at -= edge
        found = [(at, hi - lo, lo)] if score >= MATCH else []
        if not found and hi - lo >= 2 * SHORT * rate:
            lag = placed[-1][2] - placed[-1][0] if placed else None
            found = parts(piece, lo, ref, after, lag, quiet, edge, int(SHORT * rate),
                          int(LONG * rate))
        if not found:
            if hi - lo < SHORT * rate:
                # It may stand for as much of the file's sound as it lasts.
                unplaced += hi - lo if placed else 0
                continue
            if not placed:
                continue  # before the file's audio
            if not lost_between(sound, after + edge, len(ref), edge):
                break  # the file was heard to its end; this is what follows
            heard.problems.append("%.3f s heard is not the file's audio after %.3f s of it "
                                  "(correlation %.2f)" % (lo / rate, after / rate, score))
            break
        for n, (at, length, heard_at) in enumerate(found):
            # What the run holds before the part, not placed, stands for the
            # file as well.
            unplaced += heard_at - (found[n - 1][2] + found[n - 1][1] if n else lo)
            file_end = placed[-1][0] + placed[-1][1] if placed else 0
            if unplaced > max(at - file_end, 0) + HIDDEN * rate:
                # More audio than the file has there, by more than holes
                # inside runs can hide: something else, or the file again.
                heard.problems.append(
                    "audio heard before %.3f s is not the file's: %.3f s not placed for %.3f s "
                    "of the file (from %.3f s of it)" % (heard_at / rate, unplaced / rate,
                                                         max(at - file_end, 0) / rate,
                                                         file_end / rate))
            if placed:
                heard_end = placed[-1][2] + placed[-1][1]
                delay = (heard_at - heard_end) - (at - file_end)
                if delay > edge:
                    heard.delays.append((heard_end / rate, delay / rate))
            placed.append((at, length, heard_at, unplaced))
            unplaced = 0
        unplaced = hi - found[-1][2] - found[-1][1]
    if not placed:
        heard.problems.append("the file's audio was not heard")
        return heard
    # What the runs leave out of the file must be the file's own silence.
    ends = [0] + [a + n for a, n, _, _ in placed]
    starts = [a for a, _, _, _ in placed] + [len(ref)]
    credits = [c for _, _, _, c in placed] + [unplaced]
    for gap_lo, gap_hi, credit in zip(ends, starts, credits):
        lost = lost_between(sound, gap_lo, gap_hi, edge)
        if lost and lost[1] > credit:
            heard.lost.append((lost[0] / rate, (lost[1] - credit) / rate))
            if credit:
                heard.problems.append(
                    "%.3f s of the file lost between %.3f s and %.3f s of it (%.3f s of its sound "
                    "there, %.3f s of audio heard for it not placed)" %
                    ((lost[1] - credit) / rate, lost[0] / rate, (lost[0] + lost[1]) / rate,
                     lost[1] / rate, credit / rate))
            else:
                heard.problems.append("%.3f s of the file lost at %.3f s of it" %
                                      (lost[1] / rate, lost[0] / rate))
    heard.start = (placed[0][2] - placed[0][0]) / rate
    heard.end = (placed[-1][2] + placed[-1][1]) / rate
    got = np.concatenate([ear[r // up:(r + n) // up] for _, n, r, _ in placed])
    want = np.concatenate([ref[a:a + n:up] for a, n, _, _ in placed])
    heard.db = float(20 * np.log10(np.sqrt(np.mean(got ** 2)) / np.sqrt(np.mean(want ** 2))))
    return heard
