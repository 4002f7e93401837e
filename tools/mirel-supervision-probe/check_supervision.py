#!/usr/bin/python3
"""Line supervision against independent peers.

Busy and dial-tone detector: cadences and tones made by sox, 10 minutes of
espeak-ng speech, sox-made chords, a 1 kHz cadence and noise; detection
times and false alarms are printed as a table. Energy detector: a block's
level against sox's "RMS lev dB". Hybrid measurements: AC energy and
harmonic level against numpy. Test signals: the sine's frequency and level
and the chirp's limits by numpy, the DTMF digit by multimon-ng, the noise's
statistics by scipy.

usage: check_supervision.py PATH/TO/mirel-supervision-probe
"""
import os
import re
import subprocess
import sys
import tempfile

import numpy as np
from scipy import signal, stats

PROBE = sys.argv[1]
RATE = 9600
FAILS = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what)
    if not ok:
        FAILS.append(what)


def run(*args):
    return subprocess.run(list(args), check=True, capture_output=True, text=True).stdout


def sox_raw(out, *effects, inputs=("-n",)):
    run("sox", *inputs, "-r", str(RATE), "-b", "16", "-c", "1", "-e", "signed", "-t", "raw", out,
        *effects)


def probe(*args):
    text = run(PROBE, *args)
    return {k: float(v) for k, v in re.findall(r"(\w+)=(\S+)", text)}


def read(path):
    return np.fromfile(path, dtype="<i2").astype(float)


def busy_detector(tmp):
    # (name, sox effects or file maker, expected busy s, expected dial tone s)
    amp = "0.0305"  # peak 1000 of 32768 for each tone
    cases = [
        ("busy 425 Hz 500/500", ["synth", "0.5", "sin", "425", "vol", amp, "pad", "0", "0.5",
                                 "repeat", "19"], (3.4, 3.7), None),
        ("busy 480+620 Hz 250/250", ["synth", "0.25", "sin", "480", "sin", "620", "remix", "1,2",
                                     "vol", amp, "pad", "0", "0.25", "repeat", "39"],
         (1.7, 2.0), None),
        ("congestion 425 Hz 250/250", ["synth", "0.25", "sin", "425", "vol", amp, "pad", "0",
                                       "0.25", "repeat", "39"], (1.7, 2.0), None),
        ("dial tone 425 Hz", ["synth", "10", "sin", "425", "vol", amp], None, (6.0, 6.2)),
        ("dial tone 350+440 Hz", ["synth", "10", "sin", "350", "sin", "440", "remix", "1,2",
                                  "vol", amp], None, (6.0, 6.2)),
        ("1 kHz 500/500", ["synth", "0.5", "sin", "1000", "vol", "0.5", "pad", "0", "0.5",
                           "repeat", "59"], None, None),
        ("white noise 60 s", ["synth", "60", "whitenoise", "vol", "0.3"], None, None),
        ("pink noise 60 s", ["synth", "60", "pinknoise", "vol", "0.3"], None, None),
    ]
    rows = []
    for name, effects, busy, dial in cases:
        path = os.path.join(tmp, "case.s16")
        sox_raw(path, *effects)
        r = probe("busy", path)
        seconds = len(read(path)) / RATE
        b = r["busy_at"] / RATE if r["busy_at"] >= 0 else None
        d = r["dialtone_at"] / RATE if r["dialtone_at"] >= 0 else None
        rows.append((name, seconds, b, d, int(r["busy_count"]), int(r["dialtone_count"])))
        if busy:
            check(b is not None and busy[0] <= b <= busy[1], f"{name}: busy at {b} s")
        if dial:
            check(d is not None and dial[0] <= d <= dial[1], f"{name}: dial tone at {d} s")
        if not busy:
            check(r["busy_count"] == 0, f"{name}: no busy")
        if not dial:
            check(r["dialtone_count"] == 0, f"{name}: no dial tone")

    # Ten minutes of speech.
    text = ("The quick brown fox jumps over the lazy dog. Please leave a message after the "
            "tone, and we will call you back as soon as possible. Press one for sales, two for "
            "support, or stay on the line. ") * 6
    wav = os.path.join(tmp, "speech.wav")
    run("espeak-ng", "-w", wav, "-v", "en", "-s", "150", text)
    once = os.path.join(tmp, "speech1.s16")
    sox_raw(once, "gain", "-n", "-12", inputs=(wav,))
    reps = int(np.ceil(600 / (len(read(once)) / RATE)))
    speech = os.path.join(tmp, "speech.s16")
    sox_raw(speech, "gain", "-n", "-12", "repeat", str(reps - 1), inputs=(wav,))
    # Music-like chords: four plucked triads, each 0.6 s, for two minutes.
    chords = []
    for i, notes in enumerate([("C4", "E4", "G4"), ("F4", "A4", "C5"), ("G3", "B3", "D4"),
                               ("A3", "C4", "E4")]):
        c = os.path.join(tmp, f"chord{i}.wav")
        run("sox", "-n", "-r", str(RATE), "-b", "16", "-c", "1", c, "synth", "0.6",
            "pluck", notes[0], "pluck", notes[1], "pluck", notes[2], "remix", "1,2,3",
            "gain", "-n", "-10")
        chords.append(c)
    music = os.path.join(tmp, "chords.s16")
    run("sox", *chords, "-r", str(RATE), "-b", "16", "-c", "1", "-e", "signed", "-t", "raw",
        music, "repeat", "49")
    for name, path in (("espeak-ng speech", speech), ("sox chords", music)):
        r = probe("busy", path)
        seconds = len(read(path)) / RATE
        rows.append((name, seconds, None, None, int(r["busy_count"]), int(r["dialtone_count"])))
        check(r["busy_count"] == 0 and r["dialtone_count"] == 0,
              f"{name} ({seconds:.0f} s): no busy or dial tone")
    check(len(read(speech)) / RATE >= 600, "speech lasts at least 10 minutes")

    print("\n| signal | length s | busy at s | dial tone at s | busy reports | dial-tone reports |")
    print("|---|---|---|---|---|---|")
    for name, seconds, b, d, bc, dc in rows:
        fmt = lambda v: "-" if v is None else f"{v:.2f}"
        print(f"| {name} | {seconds:.0f} | {fmt(b)} | {fmt(d)} | {bc} | {dc} |")
    print()


def energy_detector(tmp):
    for amplitude, expect in ((100, -53.32), (50, None), (1000, None), (10000, None),
                              (32767, None)):
        path = os.path.join(tmp, "tone.s16")
        sox_raw(path, "synth", "1", "sin", "1000", "vol", str(amplitude / 32768.0))
        level = probe("level", path)["level"]
        out = subprocess.run(["sox", "-r", str(RATE), "-b", "16", "-c", "1", "-e", "signed",
                              "-t", "raw", path, "-n", "stats"], capture_output=True, text=True)
        sox_db = float(re.search(r"RMS lev dB\s+(\S+)", out.stderr).group(1))
        check(abs(level - sox_db) <= 0.1,
              f"amplitude {amplitude}: level {level:.2f} dB, sox RMS lev {sox_db:.2f} dB")
        if expect is not None:
            check(abs(level - expect) <= 0.05, f"amplitude {amplitude}: about {expect} dB")


def hybrid_measurements(tmp):
    n = np.arange(128)
    for main, harmonics, offset in ((9, {2: 0.05, 3: 0.02}, 0), (20, {2: 0.01}, 37),
                                    (11, {2: 0.1, 3: 0.05, 4: 0.02, 5: 0.01}, -120),
                                    (14, {3: 0.003}, 5)):
        x = 1200 * np.sin(2 * np.pi * main * n / 128) + offset
        for h, a in harmonics.items():
            x = x + 1200 * a * np.sin(2 * np.pi * h * main * n / 128 + 0.3 * h)
        x = np.round(x).astype("<i2")
        path = os.path.join(tmp, "tone.s16")
        x.tofile(path)
        r = probe("thd", path, str(main))
        xf = x.astype(float)
        mean = int(np.trunc(xf.sum() / 128))
        ac = np.mean((xf - mean) ** 2)
        spectrum = np.abs(np.fft.rfft(xf)) ** 2
        bins = [h * main for h in range(2, 6) if h * main < 64]
        thd = 10 * np.log10(sum(spectrum[b] for b in bins) / 30000.0 ** 2)
        check(abs(10 * np.log10(r["acenergy"] / ac)) <= 0.01,
              f"bin {main}: AC energy {r['acenergy']:.1f}, numpy {ac:.1f}")
        check(abs(r["thd"] - thd) <= 0.1, f"bin {main}: THD {r['thd']:.2f} dB, numpy {thd:.2f} dB")


def test_signals(tmp):
    path = os.path.join(tmp, "sig.s16")
    run(PROBE, "signal", "sine", str(RATE * 2), path, "sinFreq=1000", "sinAmp=10000")
    x = read(path)
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x))))
    peak = np.argmax(spectrum) * RATE / len(x)
    rms = np.sqrt(np.mean(x ** 2))
    check(abs(peak - 1000) <= 1, f"sine at {peak:.1f} Hz")
    check(abs(20 * np.log10(rms * np.sqrt(2) / 10000)) <= 0.1, f"sine peak {rms * np.sqrt(2):.0f}")

    run(PROBE, "signal", "chirp", str(RATE * 2), path)
    x = read(path)
    # Instantaneous frequency of the analytic signal, smoothed over 48 samples.
    phase = np.unwrap(np.angle(signal.hilbert(x)))
    f = np.diff(phase) * RATE / (2 * np.pi)
    f = np.convolve(f, np.ones(48) / 48, mode="valid")[200:-200]
    check(1305 <= f.min() <= 1345 and 1941 <= f.max() <= 1981,
          f"chirp sweeps {f.min():.0f} .. {f.max():.0f} Hz (1325 .. 1961)")

    run(PROBE, "signal", "dtmf", str(RATE // 10), path, "digit=53")
    silence = os.path.join(tmp, "gap.s16")
    np.zeros(RATE // 10, dtype="<i2").tofile(silence)
    both = os.path.join(tmp, "dtmf.s16")
    np.concatenate([read(silence), read(path), read(silence)]).astype("<i2").tofile(both)
    raw = os.path.join(tmp, "dtmf22k.raw")
    # multimon-ng takes raw input at 22050 Hz.
    run("sox", "-r", str(RATE), "-b", "16", "-c", "1", "-e", "signed", "-t", "raw", both,
        "-r", "22050", "-b", "16", "-c", "1", "-e", "signed", "-t", "raw", raw)
    decoded = run("multimon-ng", "-q", "-c", "-a", "DTMF", "-t", "raw", raw)
    check("DTMF: 5" in decoded, f"multimon-ng decodes the digit: {decoded.strip()!r}")

    run(PROBE, "signal", "noise", str(200000 // 96 * 96), path, "wnAmp=10000")
    x = read(path)
    check(abs(x.std() - 2500) <= 50, f"noise sd {x.std():.0f} (2500)")
    check(abs(x.mean()) <= 30, f"noise mean {x.mean():.1f}")
    check(abs(stats.skew(x)) <= 0.05 and abs(stats.kurtosis(x)) <= 0.1,
          f"noise skew {stats.skew(x):.3f}, excess kurtosis {stats.kurtosis(x):.3f}")
    check(stats.kstest(x / x.std(), "norm").pvalue > 0.001, "noise is Gaussian (KS)")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        busy_detector(tmp)
        energy_detector(tmp)
        hybrid_measurements(tmp)
        test_signals(tmp)
    if FAILS:
        print(f"{len(FAILS)} checks failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
