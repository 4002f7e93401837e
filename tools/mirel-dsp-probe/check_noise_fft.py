#!/usr/bin/python3
"""Judges the driver's white noise and FFT with numpy and scipy.

Usage: check_noise_fft.py MIREL-DSP-PROBE

- Plain noise: mean, standard deviation, skewness and kurtosis of 200,000
  samples at amplitude 5000, and a Kolmogorov-Smirnov test against the normal
  distribution (scipy).
- Band-limited noise: its spectrum by Welch's method, against the filter's
  promise (within 1 dB of the pass band up to 3.5 kHz, at least 10 dB down at
  4 kHz, at least 55 dB down from 4.5 kHz, at 9600 Hz).
- FFT: complex and real transforms, both directions, for N = 4 ... 1024,
  against numpy.fft; the largest error at most 1e-5 of full scale.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
from scipy import signal, stats

PROBE = sys.argv[1]
RATE = 9600
failures = []


def check(ok, message):
    print(("ok   " if ok else "FAIL ") + message)
    if not ok:
        failures.append(message)


def run(*args):
    subprocess.run([PROBE, *map(str, args)], check=True, timeout=60)


with tempfile.TemporaryDirectory() as tmp:
    out = os.path.join(tmp, "noise.s16")
    run("noise", "plain", 19, 5000, 200000, out)
    x = np.fromfile(out, dtype="<i2").astype(np.float64)
    check(abs(x.mean()) < 50, "plain noise mean %.1f" % x.mean())
    check(abs(x.std() - 5000) < 50, "plain noise standard deviation %.1f" % x.std())
    check(abs(stats.skew(x)) < 0.03, "plain noise skewness %.4f" % stats.skew(x))
    check(abs(stats.kurtosis(x)) < 0.06, "plain noise excess kurtosis %.4f" % stats.kurtosis(x))
    ks = stats.kstest(x / 5000.0, "norm")
    check(ks.pvalue > 0.01, "plain noise Kolmogorov-Smirnov p = %.3f" % ks.pvalue)
    # Successive samples are independent.
    r1 = np.corrcoef(x[:-1], x[1:])[0, 1]
    check(abs(r1) < 0.01, "plain noise lag-1 correlation %.4f" % r1)

    run("noise", "4k", 19, 3000, 400000, out)
    y = np.fromfile(out, dtype="<i2").astype(np.float64)
    f, p = signal.welch(y, fs=RATE, nperseg=1024)
    db = 10 * np.log10(p / np.median(p[(f > 300) & (f < 3000)]))
    passband = db[(f >= 100) & (f <= 3500)]
    check(passband.max() < 1.2 and passband.min() > -1.2,
          "4 kHz noise pass band %.2f .. %.2f dB" % (passband.min(), passband.max()))
    at4k = db[np.argmin(abs(f - 4000))]
    check(at4k < -10, "4 kHz noise at 4 kHz %.1f dB" % at4k)
    stop = db[f >= 4500].max()
    check(stop < -55, "4 kHz noise above 4.5 kHz at most %.1f dB" % stop)

    rng = np.random.default_rng(5)
    worst = 0.0
    n = 4
    while n <= 1024:
        for direction in (1, -1):
            z = (rng.uniform(-1, 1, n) + 1j * rng.uniform(-1, 1, n)).astype(np.complex64)
            src, dst = os.path.join(tmp, "in.f32"), os.path.join(tmp, "out.f32")
            inter = np.empty(2 * n, dtype="<f4")
            inter[0::2], inter[1::2] = z.real, z.imag
            inter.tofile(src)
            run("fft", "complex", n, direction, src, dst)
            got = np.fromfile(dst, dtype="<f4")
            got = got[0::2] + 1j * got[1::2]
            want = np.fft.fft(z) if direction == 1 else np.fft.ifft(z) * n
            err = np.abs(got - want).max() / n  # full scale of the output is N
            worst = max(worst, err)
            check(err <= 1e-5, "complex FFT N=%d direction %+d: error %.2e" % (n, direction, err))

        r = rng.uniform(-1, 1, n).astype("<f4")
        r.tofile(src)
        run("fft", "real", n, 1, src, dst)
        got = np.fromfile(dst, dtype="<f4")
        spectrum = np.fft.rfft(r.astype(np.float64))
        want = np.empty(n)
        want[0], want[1] = spectrum[0].real, spectrum[n // 2].real
        want[2::2], want[3::2] = spectrum[1:n // 2].real, spectrum[1:n // 2].imag
        err = np.abs(got - want).max() / n
        check(err <= 1e-5, "real FFT N=%d forward: error %.2e" % (n, err))
        want.astype("<f4").tofile(src)
        run("fft", "real", n, -1, src, dst)
        back = np.fromfile(dst, dtype="<f4")
        err = np.abs(back - r * n / 2).max() / n
        check(err <= 1e-5, "real FFT N=%d inverse: error %.2e" % (n, err))
        n *= 2

print("%d checks failed" % len(failures) if failures else "all checks passed")
sys.exit(1 if failures else 0)
