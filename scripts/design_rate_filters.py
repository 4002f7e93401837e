#!/usr/bin/python3
"""Designs the coefficient tables of the polyphase sample-rate converter.

Each table is one linear-phase low-pass FIR prototype of L x T taps that runs
at the up-sampled rate L x input rate; the converter uses it as L phases of T
taps. The tables of the telephone path are equiripple designs (Parks-McClellan,
scipy.signal.remez), the others Kaiser-windowed sincs. Each is scaled so that
every phase sums to its gain in Q14 (16384 = unity), rounded, corrected tap by
tap so that each phase sum is exact and the prototype stays symmetric, and
then improved by a local search over the rounding (refine).

Band edges:
  - The tables in use carry fixed 3 dB points: 8000<->9600 at 3650 Hz (40 dB
    near 4220 Hz), 9600->8000 and 9600->48000 (one table) at 3740 Hz,
    16000<->9600 at 4320 Hz. For these the stop edge is chosen and the pass
    edge is tuned until the 3 dB point lands on its figure.
  - 48000->9600 passes 0..3400 Hz and stops from 6200 Hz, so that nothing
    that aliases into the telephone band is less than 65 dB down.
  - Every other table is a Kaiser-windowed sinc cut at N, the lower of the
    two Nyquist frequencies, designed for 75 dB (65 dB is the requirement;
    the margin covers the rounding to Q14): its transition band lies
    symmetrically around N, so aliases and images of the pass band fall into
    the stop band.

Run with Debian's interpreter (it sees scipy):
    /usr/bin/python3 scripts/design_rate_filters.py
It rewrites drivers/jxusbvip/dsp/rate_filter_tables.{h,cpp} and prints the
figures of each table as computed from the rounded integers.
"""

import os
import shutil
import subprocess
import sys

import numpy as np
from scipy import signal

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT_DIR = os.path.join(ROOT, "drivers", "jxusbvip", "dsp")
Q14 = 16384

# mode: the first mode using the table (it names the array); L, T: phases and
# taps per phase; modes: converter modes that use the table; fin, fout: a rate
# pair of the first mode (Hz), which only fixes the scale of the figures;
# gain: phase sum (Q14).
# Design: f3 (3 dB target, tunes the pass edge) with fstop and wp (pass-band
# weight), or fpass with fstop and wp, or neither (the generic rule above).
# far = (f, w): the stop band above f gets weight w instead of 1, which lowers
# the aliases that white noise folds into the pass band of a down-converter.
# mean_refine_db: after rounding, lower the mean stop-band power while the
# peak stays that far down (see refine).
TABLES = [
    dict(mode=2, L=6, T=36, modes=(2, 4), fin=8000, fout=9600, f3=3650, fstop=4400, wp=0.1),
    dict(mode=3, L=5, T=32, modes=(3, 6), fin=9600, fout=8000, f3=3740, fstop=4600, wp=0.05,
         far=(6000, 3)),
    dict(mode=5, L=1, T=68, modes=(5,), fin=48000, fout=8000),
    dict(mode=7, L=1, T=68, modes=(7,), fin=48000, fout=9600, fpass=3400, fstop=6200, wp=0.1,
         far=(9000, 10), mean_refine_db=68),
    dict(mode=8, L=4, T=46, modes=(8,), fin=12000, fout=48000),
    dict(mode=9, L=1, T=68, modes=(9,), fin=48000, fout=12000),
    dict(mode=10, L=24, T=40, modes=(10,), fin=8000, fout=38400),
    dict(mode=11, L=5, T=68, modes=(11,), fin=38400, fout=8000),
    dict(mode=12, L=5, T=28, modes=(12,), fin=8000, fout=10000),
    dict(mode=13, L=4, T=58, modes=(13,), fin=10000, fout=8000),
    dict(mode=14, L=3, T=42, modes=(14,), fin=16000, fout=24000),
    dict(mode=15, L=2, T=48, modes=(15,), fin=24000, fout=16000),
    dict(mode=16, L=10, T=38, modes=(16,), fin=14400, fout=48000),
    dict(mode=17, L=3, T=68, modes=(17,), fin=48000, fout=14400),
    dict(mode=18, L=10, T=38, modes=(18,), fin=43200, fout=48000, gain=Q14 // 2),
    dict(mode=19, L=9, T=32, modes=(19,), fin=48000, fout=43200, gain=Q14 // 2),
    dict(mode=20, L=3, T=32, modes=(20,), fin=16000, fout=9600, f3=4320, fstop=5800, wp=0.1),
    dict(mode=21, L=5, T=36, modes=(21,), fin=9600, fout=16000, f3=4320, fstop=5100, wp=0.1),
    dict(mode=23, L=1, T=120, modes=(23,), fin=48000, fout=16000),
]
# Mode 22 (L 3, T 40) is the unscaled mode-23 prototype cut into three
# phases: each phase sums to about 16384 / 3.
MODE22 = dict(mode=22, L=3, T=40, modes=(22,), fin=16000, fout=48000)

GENERIC_STOP_DB = 75.0


def response_db(h, fs, freqs):
    """|H(f)| / H(0) in dB for a real FIR h running at fs."""
    w = 2 * np.pi * np.asarray(freqs, dtype=float) / fs
    n = np.arange(len(h))
    mag = np.abs(np.exp(-1j * np.outer(w, n)) @ np.asarray(h, dtype=float))
    return 20 * np.log10(np.maximum(mag / abs(np.sum(h)), 1e-15))


def remez(n, fs, fpass, fstop, wp, far=None):
    if far is None:
        bands, desired, weight = [0, fpass, fstop, fs / 2], [1, 0], [wp, 1]
    else:
        bands = [0, fpass, fstop, far[0], far[0] + 1, fs / 2]
        desired, weight = [1, 0, 0], [wp, 1, far[1]]
    h = signal.remez(n, bands, desired, weight=weight, fs=fs, maxiter=300)
    return (h + h[::-1]) / 2


def three_db_point(h, fs, fmax):
    f = np.linspace(0, fmax, 8001)
    a = response_db(h, fs, f)
    return f[np.argmax(a < -3.0103)]


def design(t):
    n = t["L"] * t["T"]
    fs = t["L"] * t["fin"]
    nyq = min(t["fin"], t["fout"]) / 2
    if "f3" in t:
        lo, hi = 0.5 * t["f3"], min(t["f3"], t["fstop"] - 1)
        for _ in range(40):
            mid = (lo + hi) / 2
            h = remez(n, fs, mid, t["fstop"], t["wp"], t.get("far"))
            if three_db_point(h, fs, t["fstop"]) < t["f3"]:
                lo = mid
            else:
                hi = mid
        t["fpass"] = lo
        return remez(n, fs, lo, t["fstop"], t["wp"], t.get("far"))
    if "fpass" in t:
        return remez(n, fs, t["fpass"], t["fstop"], t["wp"], t.get("far"))
    # Kaiser-windowed sinc cut at the lower Nyquist frequency: the transition
    # band lies symmetrically around it.
    beta = signal.kaiser_beta(GENERIC_STOP_DB)
    width = (GENERIC_STOP_DB - 7.95) / (2.285 * 2 * np.pi * (n - 1)) * fs
    t["fpass"], t["fstop"] = nyq - width / 2, nyq + width / 2
    return signal.firwin(n, nyq, window=("kaiser", beta), fs=fs)


def quantize(h, L, T, gain, offset=None):
    """Scales h so that each phase sums to gain, rounds (after adding offset,
    a symmetric dither, when given), and corrects each phase sum to exactly
    gain while keeping the prototype symmetric."""
    x = np.asarray(h, dtype=float) * (L * gain / np.sum(h))
    q = np.round(x if offset is None else x + offset).astype(np.int64)
    for p in range(L):
        mirror = L - 1 - p
        if mirror < p:
            continue
        idx = np.array([p + k * L for k in range(T)])  # prototype taps of phase p
        d = int(gain - q[idx].sum())
        if d == 0:
            continue
        if mirror == p:
            # Self-mirrored phase: adjust symmetric pairs, 2 per step.
            assert d % 2 == 0
            pairs = [(idx[k], idx[T - 1 - k]) for k in range(T // 2)]
            resid = [x[a] - q[a] for a, _ in pairs]
            order = np.argsort(resid)[::-1] if d > 0 else np.argsort(resid)
            for j in order[: abs(d) // 2]:
                a, b = pairs[j]
                q[a] += np.sign(d)
                q[b] += np.sign(d)
        else:
            resid = x[idx] - q[idx]
            order = np.argsort(resid)[::-1] if d > 0 else np.argsort(resid)
            for j in order[: abs(d)]:
                q[idx[j]] += np.sign(d)
                # The mirror tap of idx[j] lies in the mirror phase.
                q[len(q) - 1 - idx[j]] += np.sign(d)
    assert np.all(q == q[::-1])
    assert np.all(np.abs(q) < 32768)
    return q


def refine(q, L, fs, fstop, max_moves=60, mean_peak_db=None):
    """Rounding to Q14 alone leaves a noise floor near -70 dB in the stop band
    of the single-phase tables. This local search moves one unit between two
    symmetric tap pairs that feed the same phases (so every phase sum and the
    symmetry stay as they are) while that lowers the stop band's peak, or,
    with mean_peak_db, its mean power while the peak stays that far down."""
    n = len(q)
    freqs = np.linspace(fstop, fs / 2, 8 * n)
    w = 2 * np.pi * freqs / fs
    units = [(a, n - 1 - a) for a in range(n // 2)]
    basis = np.array([np.exp(-1j * w * a) + np.exp(-1j * w * b) for a, b in units])
    key = np.array([min(a % L, L - 1 - a % L) for a, _ in units])
    limit = None if mean_peak_db is None else np.sum(q) * 10 ** (-mean_peak_db / 20)

    def cost(h):
        mag = np.abs(h)
        if limit is None:
            return np.max(mag, axis=-1)
        return np.where(np.max(mag, axis=-1) > limit, np.inf, np.mean(mag**2, axis=-1))

    q = q.copy()
    h = np.exp(-1j * np.outer(w, np.arange(n))) @ q.astype(float)
    current = cost(h)
    for _ in range(max_moves):
        best = (current, None)
        for k in np.unique(key):
            idx = np.nonzero(key == k)[0]
            b = basis[idx]
            for s in (1, -1):
                # Candidate (i, j): unit i += s, unit j -= s.
                costs = cost(h[None, None, :] + s * (b[:, None, :] - b[None, :, :]))
                np.fill_diagonal(costs, np.inf)
                i, j = np.unravel_index(np.argmin(costs), costs.shape)
                if costs[i, j] < best[0]:
                    best = (costs[i, j], (idx[i], idx[j], s))
        if best[1] is None:
            break
        i, j, s = best[1]
        for u, d in ((i, s), (j, -s)):
            a, b = units[u]
            q[a] += d
            q[b] += d
        h = h + s * (basis[i] - basis[j])
        current = best[0]
    return q


def stop_power(q, fs, fstop):
    """Mean power of the stop band relative to DC (what white noise folds
    into the pass band of a down-converter)."""
    f = np.linspace(fstop, fs / 2, 4000)
    return float(np.mean(10 ** (response_db(q, fs, f) / 10)))


def best_rounding(h, t):
    """Plain rounding, refined; single-phase tables, whose rounding noise
    weighs most, also try seeded random roundings and keep the best: the
    deepest stop band, or with mean_refine_db the lowest mean stop-band
    power."""
    L, T, gain = t["L"], t["T"], t.get("gain", Q14)
    fs = L * t["fin"]
    if L * T > 400:
        return quantize(h, L, T, gain)  # many phases: rounding costs little
    mean_db = t.get("mean_refine_db")

    def candidate(offset):
        q = refine(quantize(h, L, T, gain, offset), L, fs, t["fstop"])
        if mean_db is not None:
            q = refine(q, L, fs, t["fstop"], 200, mean_db)
            return q, stop_power(q, fs, t["fstop"])
        return q, -figures(dict(t), q)["stop_db"]

    best, best_cost = candidate(None)
    if L == 1:
        rng = np.random.default_rng(t["mode"])
        for _ in range(30):
            u = rng.uniform(-0.4, 0.4, len(h) // 2)
            q, cost = candidate(np.concatenate([u, u[::-1]]))
            if cost < best_cost:
                best, best_cost = q, cost
    return best


def stored(q, L, T):
    """Stored phase p holds prototype taps (L - 1 - p) + k L, k = 0..T-1."""
    return np.array([q[(L - 1 - p) + k * L] for p in range(L) for k in range(T)], dtype=np.int64)


def figures(t, q):
    fs = t["L"] * t["fin"]
    nyq = min(t["fin"], t["fout"]) / 2
    fpass = t.get("fpass", 0)
    pb = response_db(q, fs, np.linspace(0, fpass, 400))
    sb = response_db(q, fs, np.linspace(t["fstop"], fs / 2, 6000))
    t["ripple_db"] = float(max(abs(pb.min()), abs(pb.max())))
    t["stop_db"] = float(-sb.max())
    t["f3_db"] = float(three_db_point(q, fs, t["fstop"]))
    t["nyq"] = nyq
    return t


def c_array(name, values, per_line=12):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(str(int(v)) for v in values[i : i + per_line]) + ",")
    return "const int16_t %s[%d] = {\n%s\n};\n" % (name, len(values), "\n".join(lines))


def main():
    results = []
    protos = {}
    for t in TABLES:
        t = dict(t)
        h = design(t)
        q = best_rounding(h, t)
        protos[t["mode"]] = q
        results.append((figures(t, q), stored(q, t["L"], t["T"])))
    m22 = dict(MODE22)
    q23 = protos[23]
    for key in ("fpass", "fstop"):
        m22[key] = next(r for r, _ in results if r["mode"] == 23)[key]
    results.append((figures(m22, q23), stored(q23, 3, 40)))
    results.sort(key=lambda r: r[0]["mode"])

    header = [
        "// Coefficient tables of the polyphase sample-rate converter (rate_convertor.h).",
        "// Generated by scripts/design_rate_filters.py: edit the script, not this file.",
        "//",
        "// Each table is a symmetric low-pass prototype of L x T taps in Q14, stored as",
        "// L phases of T taps: stored phase p holds prototype taps (L - 1 - p) + k L.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
    ]
    body = [
        "// Generated by scripts/design_rate_filters.py: edit the script, not this file.",
        '#include "drivers/jxusbvip/dsp/rate_filter_tables.h"',
        "",
    ]
    print("mode  L   T  modes      pass Hz  stop Hz  3 dB Hz  ripple dB  stop dB  (at %s)" % "fin->fout")
    for t, s in results:
        name = "kRateCoefsMode%d" % t["mode"]
        modes = ("modes " if len(t["modes"]) > 1 else "mode ") + " and ".join(
            str(m) for m in t["modes"])
        note = "%s: L %d, T %d; at %d -> %d Hz: pass 0..%.0f Hz (ripple %.3f dB), " \
            "3 dB at %.0f Hz, stop from %.0f Hz (%.1f dB)" % (
                modes, t["L"], t["T"], t["fin"], t["fout"], t["fpass"], t["ripple_db"],
                t["f3_db"], t["fstop"], t["stop_db"])
        header.append("// " + note)
        header.append("extern const int16_t %s[%d];" % (name, len(s)))
        body.append("// " + note)
        body.append(c_array(name, s))
        print("%4d %2d %3d  %-9s %8.0f %8.0f %8.0f %10.4f %8.1f  (%d->%d)" % (
            t["mode"], t["L"], t["T"], ",".join(map(str, t["modes"])), t["fpass"], t["fstop"],
            t["f3_db"], t["ripple_db"], t["stop_db"], t["fin"], t["fout"]))
        if t["stop_db"] < 65:
            print("  stop band below 65 dB", file=sys.stderr)
            return 1

    h_path = os.path.join(OUT_DIR, "rate_filter_tables.h")
    c_path = os.path.join(OUT_DIR, "rate_filter_tables.cpp")
    with open(h_path, "w") as f:
        f.write("\n".join(header) + "\n")
    with open(c_path, "w") as f:
        f.write("\n".join(body))
    fmt = shutil.which("clang-format")
    if fmt:
        subprocess.run([fmt, "-i", "--style=file", h_path, c_path], check=True, cwd=ROOT)
    return 0


if __name__ == "__main__":
    sys.exit(main())
