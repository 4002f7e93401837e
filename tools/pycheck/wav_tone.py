"""A tone in a 16-bit mono WAV file, as the audio checks judge it: the file
read with Python's wave, its rate as soxi reads it, and the main frequency
and level of its loud part (numpy)."""
import subprocess
import wave

import numpy as np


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
    last, less 50 ms at each end, or with inner the loud blocks whose
    neighbours are loud too, joined (a tone with holes, as a capture that ran
    dry leaves it): its main frequency and its RMS; None when it is shorter
    than 0.3 s."""
    block = rate // 100
    loud = loud_blocks(rate, x, threshold)
    if inner:
        kept = set(int(b) for b in loud)
        keep = [b for b in loud if b - 1 in kept and b + 1 in kept]
        if len(keep) < 30:
            return None
        seg = np.concatenate([x[b * block:(b + 1) * block] for b in keep])
    else:
        if len(loud) < 30:
            return None
        seg = x[(loud[0] + 5) * block:(loud[-1] - 4) * block]
    return peak_frequency(rate, seg), np.sqrt(np.mean(seg ** 2))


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

