"""A tone in a 16-bit mono WAV file, as the audio checks judge it: the file
read with Python's wave, its rate as soxi reads it, and the main frequency
and level of its loud part (numpy)."""
import subprocess
import wave

import numpy as np

from heard_in_order import EDGE, runs

TONE_GAP = 0.001  # seconds of exact silence that end a run of a tone
TONE_RUN = 0.05  # seconds a run needs to tell the tone's frequency


def read_wav(path):
    """(rate, samples as floats) of a 16-bit mono WAV file."""
    with wave.open(path) as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1, path
        return w.getframerate(), np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(float)


def sox_sine(path, hz=1000, rate=48000, seconds=2, peak=8000):
    """A 16-bit mono sine file made by sox (the checks' softphone audio)."""
    subprocess.run(["sox", "-n", "-r", str(rate), "-c", "1", "-b", "16", path, "synth",
                    str(seconds), "sine", str(hz), "vol", str(peak / 32767)], check=True)


def soxi_rate(path):
    return int(subprocess.run(["soxi", "-r", path], check=True, capture_output=True,
                              text=True).stdout.strip())


def loud_blocks(rate, x, threshold=300):
    """Indexes of the 10 ms blocks whose RMS is above threshold."""
    block = rate // 100
    n = len(x) // block
    rms = np.sqrt(np.mean(x[:n * block].reshape(n, block) ** 2, axis=1))
    return np.where(rms > threshold)[0]


def tone(rate, x, threshold=300, inner=False):
    """The loud part (10 ms blocks above RMS threshold) from the first to the
    last, less 50 ms at each end: its main frequency and its RMS; None when
    it is shorter than 0.3 s. With inner the loud part may have holes, as a
    player or a capture held up on the real clock leaves them: it is split at
    gaps of exact silence (TONE_GAP or more; a tone has no such pause of its
    own) into the runs the path carried without a break (heard_in_order's
    runs), each less the converters' smear at its ends. The level is that of
    the runs; the frequency the runs' own, weighted by their lengths (joined,
    the jumps of phase between them would pull it)."""
    block = rate // 100
    loud = loud_blocks(rate, x, threshold)
    if len(loud) < 30:
        return None
    seg = x[(loud[0] + 5) * block:(loud[-1] - 4) * block]
    if not inner:
        return peak_frequency(rate, seg), np.sqrt(np.mean(seg ** 2))
    edge = int(EDGE * rate)
    pieces = [seg[lo + edge:hi - edge] for lo, hi in runs(seg, rate, TONE_GAP)
              if hi - lo > 2 * edge]
    heard = np.concatenate(pieces) if pieces else seg[:0]
    timed = [p for p in pieces if len(p) >= TONE_RUN * rate]
    if len(heard) < 30 * block or not timed:
        return None
    f = sum(len(p) * peak_frequency(rate, p) for p in timed) / sum(len(p) for p in timed)
    return f, np.sqrt(np.mean(heard ** 2))


def peak_frequency(rate, seg):
    """The spectrum's peak (Hann window), interpolated on the log magnitudes."""
    spectrum = np.abs(np.fft.rfft(seg * np.hanning(len(seg))))
    k = int(np.argmax(spectrum[1:-1])) + 1
    a, b, c = np.log(spectrum[k - 1:k + 2])
    return (k + 0.5 * (a - c) / (a - 2 * b + c)) * rate / len(seg)


def judge_tone(label, path, rate, hz, peak, hz_tolerance=2, db_tolerance=0.5, inner=False):
    """The file's rate (soxi), then its tone (see tone for inner): at hz within
    hz_tolerance, its RMS within db_tolerance of a sine of that peak. Prints
    what it found; returns the problems (empty when it passes)."""
    problems = []
    got_rate = soxi_rate(path)
    if got_rate != rate:
        problems.append("%s: soxi reads %d Hz, wanted %d" % (label, got_rate, rate))
    r, x = read_wav(path)
    t = tone(r, x, inner=inner)
    if t is None:
        return problems + ["%s: no tone in %s" % (label, path)]
    f, rms = t
    db = 20 * np.log10(rms / (peak / np.sqrt(2)))
    print("%s: %.2f Hz at %+.2f dB (%d Hz file)" % (label, f, db, got_rate))
    if abs(f - hz) > hz_tolerance:
        problems.append("%s: %.2f Hz, wanted %d +- %g" % (label, f, hz, hz_tolerance))
    if abs(db) > db_tolerance:
        problems.append("%s: %.2f dB off" % (label, db))
    return problems
