#!/usr/bin/python3
"""Judges the telephone's tones and caller ID with tools we did not write.

Usage: check_signals.py MIREL-DSP-RENDER MIREL-SPANDSP-CHECK

Every signal is rendered by mirel-dsp-render into a 9600 Hz WAV file under
$MIREL_BINARY_DIR/dsp-signals, and the same files are judged by:
  - numpy: frequency (+-1 Hz), level (+-0.5 dB) and cadence (+-10 ms) of every
    tone segment, the caller-ID mark frequency and the type 2 alert;
  - spandsp's super_tone_rx (at 8000 Hz via libsoxr): each pattern's cadence,
    within the detector's 16 ms blocks (+-32 ms, one block at each edge);
  - minimodem, multimon-ng and spandsp's adsi_rx: the exact caller-ID fields.
The expectations below are the tones and fields as the telephone must get
them, written here independently of the renderer.
"""
import os
import re
import subprocess
import sys
import tempfile
import wave
from concurrent.futures import ThreadPoolExecutor

import numpy as np

RATE = 9600
RENDER, SPANDSP = sys.argv[1], sys.argv[2]
OUT = os.path.join(os.environ.get("MIREL_BINARY_DIR", tempfile.gettempdir()), "dsp-signals")
failures = []


def fail(message):
    failures.append(message)
    print("FAIL:", message)


def run(args, stdin=None):
    r = subprocess.run(args, input=stdin, capture_output=True, timeout=60)
    if r.returncode != 0:
        raise RuntimeError("%s: exit %d: %s" % (args[0], r.returncode, r.stderr.decode()))
    return r.stdout


def read_wav(path):
    with wave.open(path) as w:
        assert w.getframerate() == RATE and w.getnchannels() == 1 and w.getsampwidth() == 2
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(float)


def db(x):
    return 20 * np.log10(x)


# ---------------------------------------------------------------- measurements

def tone_frequencies(x, expected):
    """Frequencies of the strongest peaks near each expected one: Hann window,
    zero-padded FFT, parabolic interpolation on the log magnitude."""
    n = 1 << 18
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x)), n))
    step = RATE / n
    found = []
    for f in expected:
        lo, hi = int((f - 15) / step), int((f + 15) / step)
        k = lo + int(np.argmax(spectrum[lo:hi]))
        a, b, c = np.log(spectrum[k - 1:k + 2] + 1e-12)
        found.append((k + 0.5 * (a - c) / (a - 2 * b + c)) * step)
    return found


def tone_amplitudes(x, freqs):
    """Peak amplitude of each component by a least-squares fit."""
    t = np.arange(len(x)) / RATE
    columns = []
    for f in freqs:
        columns += [np.cos(2 * np.pi * f * t), np.sin(2 * np.pi * f * t)]
    coef, *_ = np.linalg.lstsq(np.array(columns).T, x, rcond=None)
    return [float(np.hypot(coef[2 * i], coef[2 * i + 1])) for i in range(len(freqs))]


def sound_runs(x):
    """(start, end) sample ranges where the signal sounds: any sample above 30
    within 1.5 ms. The silences of our tones are exact zeros."""
    loud = np.abs(x) > 30
    w = int(0.0015 * RATE)
    near = np.convolve(loud.astype(int), np.ones(2 * w + 1, dtype=int), mode="same") > 0
    edges = np.flatnonzero(np.diff(np.concatenate(([0], near.astype(int), [0]))))
    runs = []
    for a, b in zip(edges[::2], edges[1::2]):
        inside = np.flatnonzero(loud[a:b])
        runs.append((int(a + inside[0]), int(a + inside[-1] + 1)))
    return runs


# ---------------------------------------------------------------- tones

# Segments in ms: (duration, [(Hz, peak), ...]) for tone, (duration, None) for
# silence. Two equal components of a dual tone add to one at full peak.
def busy_cycle(peak):
    return [(500, [(425, peak / 2), (475, peak / 2)]), (500, None)]


def cw_burst(peak):
    tone = [(425, peak / 2), (475, peak / 2)]
    return [(100, tone), (125, None), (100, tone), (125, None), (200, tone)]


THREE_TONE = [(330, [(1000, 4000)]), (330, [(1400, 4000)]), (330, [(1800, 4000)]), (1010, None)]
CALL_FORWARD = [(500, None), (150, [(500, 8000)]), (20, None), (150, [(500, 8000)]), (180, None)]
SWEEP = [(40, None)] + [s for f in range(675, 4000, 75) for s in ((40, [(f, 30000)]), (40, None))]

PATTERNS = {
    "dial": [(2000, [(425, 4000)])],
    "busy": busy_cycle(4000) * 3,
    "callwaiting": cw_burst(4000) + [(4000, None)] + cw_burst(4000) + [(500, None)],
    "threetone": THREE_TONE * 2,
    "callforward": CALL_FORWARD * 2,
    "sweep": SWEEP,
}

# spandsp's view of each pattern: super_tone_rx elements (f1, f2, ms) with 0
# for no frequency (Debian's 0.0.6 takes 0, not -1). Its 16 ms blocks cannot
# see the call-forward tone's 20 ms gap, and its Goertzel bins are too wide
# for the sweep's 75 Hz steps of 40 ms, which numpy alone judges.
SPANDSP_ELEMENTS = {
    "dial": [(425, 0, 2000)],
    "busy": [(425, 475, 500), (0, 0, 500), (425, 475, 500)],
    "callwaiting": [(425, 475, 100), (0, 0, 125), (425, 475, 100), (0, 0, 125), (425, 475, 200),
                    (0, 0, 4000)],
    "threetone": [(1000, 0, 330), (1400, 0, 330), (1800, 0, 330), (0, 0, 1010)],
    "callforward": [(0, 0, 500), (500, 0, 320), (0, 0, 680), (500, 0, 320)],
}
SPANDSP_TOLERANCE_MS = 32


def check_pattern(name):
    path = os.path.join(OUT, name + ".wav")
    run([RENDER, "tone", name, path])
    x = read_wav(path)
    segments = PATTERNS[name]
    total = sum(d for d, _ in segments) * RATE // 1000
    if len(x) != total:
        fail("%s: %d samples, expected %d" % (name, len(x), total))
        return

    # Cadence: the sounding runs against the expected ones (adjacent tones merge).
    expected_runs, t, start = [], 0, None
    for d, tone in segments:
        if tone and start is None:
            start = t
        if not tone and start is not None:
            expected_runs.append((start, t))
            start = None
        t += d
    if start is not None:
        expected_runs.append((start, t))
    runs = [(a * 1000 / RATE, b * 1000 / RATE) for a, b in sound_runs(x)]
    if len(runs) != len(expected_runs):
        fail("%s: %d tone bursts, expected %d" % (name, len(runs), len(expected_runs)))
        return
    for (a, b), (ea, eb) in zip(runs, expected_runs):
        if abs(a - ea) > 10 or abs(b - eb) > 10:
            fail("%s: burst %.1f..%.1f ms, expected %d..%d" % (name, a, b, ea, eb))

    # Frequency and level of every tone segment, away from its edges.
    t = 0
    worst_f, worst_db = 0.0, 0.0
    for d, tone in segments:
        if tone:
            margin = min(5, d // 10)
            part = x[(t + margin) * RATE // 1000:(t + d - margin) * RATE // 1000]
            want = [f for f, _ in tone]
            freqs = tone_frequencies(part, want)
            amps = tone_amplitudes(part, freqs)
            for (f, peak), got_f, got_a in zip(tone, freqs, amps):
                worst_f = max(worst_f, abs(got_f - f))
                worst_db = max(worst_db, abs(db(got_a / peak)))
                if abs(got_f - f) > 1 or abs(db(got_a / peak)) > 0.5:
                    fail("%s at %d ms: %.2f Hz at %.0f peak, expected %d Hz at %d"
                         % (name, t, got_f, got_a, f, peak))
        t += d
    print("%-12s numpy: %d bursts, worst %.3f Hz, %.3f dB" % (name, len(runs), worst_f, worst_db))

    # spandsp's supervisory tone receiver on the same file at 8000 Hz.
    if name in SPANDSP_ELEMENTS:
        tol = SPANDSP_TOLERANCE_MS
        cadence = ["%d:%d:%d:%d" % (f1, f2, max(0, ms - tol), ms + tol)
                for f1, f2, ms in SPANDSP_ELEMENTS[name]]
        padded = os.path.join(OUT, name + "-padded.wav")
        with wave.open(padded, "wb") as w:  # a final silence ends the last segment
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(np.concatenate([x, np.zeros(RATE)]).astype("<i2").tobytes())
        out = run([SPANDSP, "tone", padded] + cadence).decode()
        if not re.search(r"^TONE 0 ", out, re.M):
            fail("%s: spandsp super_tone_rx did not recognise %s:\n%s" % (name, cadence, out))
        else:
            print("%-12s spandsp super_tone_rx: recognised" % name)


# ---------------------------------------------------------------- caller ID

LONG_NAME = "The quick brown fox jumps over the lazy dog, again and again"
# (number, name, time or None for the default) as given, and as sent.
CALLERS = [
    (("5551234", "", "01021530"), ("5551234", "", "01021530")),
    (("2125550123", "Alexandra Richardson", "12312359"),
     ("2125550123", "Alexandra Richardson", "12312359")),
    (("0123456789", "0987654321", "07040000"), ("0123456789", "0987654321", "07040000")),
    (("4420794609", "Default Time", None), ("4420794609", "Default Time", "04050906")),
    (("123456789012345678901234567890", LONG_NAME, "1225183099"),
     ("12345678901234567890", LONG_NAME[:50], "12251830")),
    (("", "", ""), ("", "", "")),
]
MARK = {0: 1200, 1: 1300}
SPACE = {0: 2200, 1: 2100}


def minimodem_fields(path, standard):
    args = ["minimodem", "--rx", "callerid", "-q", "-f", path]
    if standard:
        args[3:3] = ["-M", "1300", "-S", "2100"]
    out = run(args).decode()
    blocks = out.split("CALLER-ID\n")[1:]
    found = []
    for block in blocks:
        f = dict(re.findall(r"^(Phone|Name|Time): ?(.*)$", block, re.M))
        # minimodem shows ten-digit numbers as 212-555-0123.
        phone = f.get("Phone", "").strip()
        if re.fullmatch(r"\d{3}-\d{3}-\d{4}", phone):
            phone = phone.replace("-", "")
        found.append((phone, f.get("Name", "").strip(),
                      re.sub(r"[^0-9]", "", f.get("Time", ""))))
    return found


def multimon_fields(path):
    # -D: no dither. sox would add random noise to our exact silences, on
    # which multimon-ng (no carrier detection) frames bits and now and then
    # misses the start of an off-hook message behind its 80 mark bits.
    raw = run(["sox", "-D", path, "-t", "raw", "-e", "signed", "-b", "16", "-r", "22050", "-c", "1",
               "-"])
    out = run(["multimon-ng", "-q", "-c", "-a", "CLIPFSK", "-t", "raw", "-"], stdin=raw).decode()
    found = []
    for line in out.splitlines():
        m = re.match(r"CLIPFSK: CS CID=(.*?) CNT=(.*?)(?: DATE=(\d*))?$", line)
        if m:
            found.append((m.group(1), m.group(2), m.group(3) or ""))
    return found


def spandsp_fields(path, standard):
    out = run([SPANDSP, "adsi", path, "clip" if standard else "class"]).decode()
    found = []
    for line in out.splitlines():
        parts = line.split()
        if parts[0] == "MESSAGE":
            found.append([int(parts[1])])
        elif parts[0] == "FIELD" and found:
            found[-1].append((int(parts[1]), bytes.fromhex(parts[2] if len(parts) > 2 else "")
                              .decode("latin-1")))
    return [(m[0], m[1:]) for m in found]


def last_run_start(x):
    return sound_runs(x)[-1][0]


def check_mark(name, x, fsk_start, marks_from_ms, marks_ms, standard):
    a = fsk_start + marks_from_ms * RATE // 1000
    part = x[a + 16:a + marks_ms * RATE // 1000 - 16]
    f = tone_frequencies(part, [MARK[standard]])[0]
    other = tone_frequencies(part, [MARK[1 - standard]])[0]
    amps = tone_amplitudes(part, [f, other])
    if abs(f - MARK[standard]) > 1 or not amps[0] > 30 * amps[1]:
        fail("%s: mark section %.2f Hz (other pair %.0f vs %.0f), expected %d Hz"
             % (name, f, amps[0], amps[1], MARK[standard]))
    return f


def check_alert(name, x):
    """Type 2 alert: 150 ms of 425 + 475 Hz, then 80 ms of 2130 + 2750 Hz, each
    component at a peak of 10000."""
    a, b = sound_runs(x)[0]
    if abs((b - a) * 1000 / RATE - 230) > 2:
        fail("%s: alert lasts %.1f ms, expected 230" % (name, (b - a) * 1000 / RATE))
    # Where the low pair gives way to the high pair: 5 ms windows.
    w = 48
    low = np.array([sum(tone_amplitudes(x[i:i + w], [425, 475])) for i in range(a, b - w, 8)])
    high = np.array([sum(tone_amplitudes(x[i:i + w], [2130, 2750])) for i in range(a, b - w, 8)])
    switch = (np.flatnonzero(high > low)[0] * 8 + w / 2) * 1000 / RATE
    if abs(switch - 150) > 2:
        fail("%s: alert changes pair at %.1f ms, expected 150" % (name, switch))
    for lo, hi, pair in ((a, a + 1440, [425, 475]), (a + 1440, a + 2208, [2130, 2750])):
        part = x[lo + 48:hi - 48]
        freqs = tone_frequencies(part, pair)
        amps = tone_amplitudes(part, freqs)
        for f, got_f, got_a in zip(pair, freqs, amps):
            if abs(got_f - f) > 1 or abs(db(got_a / 10000)) > 0.5:
                fail("%s: alert %.2f Hz at %.0f, expected %d Hz at 10000" % (name, got_f, got_a, f))


def flip_checksum_bit(x, fsk_start, message_length, standard):
    """The same signal with the first data bit of the checksum byte sent at the
    other frequency: a receiver that checks the sum must refuse it."""
    y = x.copy()
    bit = 300 + 180 + 10 * (message_length - 1) + 1  # after seizure, marks, start bit
    s = fsk_start + bit * 8
    seg = y[s:s + 8]
    now = tone_frequencies(np.tile(seg, 8), [MARK[standard], SPACE[standard]])
    current = MARK[standard] if tone_amplitudes(seg, now)[0] > tone_amplitudes(seg, now)[1] \
        else SPACE[standard]
    other = SPACE[standard] if current == MARK[standard] else MARK[standard]
    phase = np.arcsin(np.clip(y[s - 1] / 5000, -1, 1))
    if y[s - 1] < y[s - 2]:
        phase = np.pi - phase
    n = np.arange(1, 9)
    y[s:s + 8] = 5000 * np.sin(phase + 2 * np.pi * other * n / RATE)
    return y


def write_wav(path, x):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(np.round(x).astype("<i2").tobytes())


def check_caller(row, standard, kind):
    (number, name, time), sent = CALLERS[row]
    label = "cid-%d-std%d-type%d" % (row, standard, kind)
    path = os.path.join(OUT, label + ".wav")
    args = [RENDER, "cid", path, "--type", str(kind), "--standard", str(standard),
            "--number", number, "--name", name]
    if time is not None:
        args += ["--time", time]
    run(args)
    x = read_wav(path)
    expect = tuple(sent)
    results = {
        "minimodem": minimodem_fields(path, standard),
        "multimon-ng": multimon_fields(path),
    }
    for tool, got in results.items():
        if got != [expect]:
            fail("%s: %s decoded %r, expected %r" % (label, tool, got, [expect]))
    got = spandsp_fields(path, standard)
    want = [(0x80, [(2, sent[0]), (7, sent[1]), (1, sent[2])])]
    if got != want:
        fail("%s: spandsp adsi_rx decoded %r, expected %r" % (label, got, want))

    fsk = last_run_start(x)
    if kind == 1:
        mark = check_mark(label, x, fsk, 250, 150, standard)  # 300 seizure bits, 180 marks
    else:
        mark = check_mark(label, x, fsk, 0, 66, standard)  # 80 marks
        check_alert(label, x)
    if kind == 1 and row == 1:
        length = 3 + sum(2 + len(v) for v in sent)
        bad = os.path.join(OUT, label + "-bad-checksum.wav")
        write_wav(bad, flip_checksum_bit(x, fsk, length, standard))
        if spandsp_fields(bad, standard):
            fail("%s: spandsp accepted a message with a wrong checksum" % label)
        if minimodem_fields(bad, standard) != [expect]:
            fail("%s: the corrupted checksum also changed the fields" % label)
    return "%s: fields exact in minimodem, multimon-ng, spandsp; mark %.2f Hz" % (label, mark)


def main():
    os.makedirs(OUT, exist_ok=True)
    for name in PATTERNS:
        check_pattern(name)
    jobs = [(row, standard, kind) for row in range(len(CALLERS)) for standard in (0, 1)
            for kind in (1, 2)]
    with ThreadPoolExecutor(max_workers=2) as pool:
        for line in pool.map(lambda j: check_caller(*j), jobs):
            print(line)
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("all signal checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
