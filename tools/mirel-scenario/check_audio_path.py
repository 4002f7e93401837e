#!/usr/bin/python3
"""Judges the audio path and the DTMF signals with independent tools.

Usage: check_audio_path.py MIREL-SCENARIO MIREL-DSP-RENDER MIREL-SPANDSP-CHECK SCENARIO-DIR
       [--target usb]

1. The DTMF generator renders "0123456789*#ABCD" with its default settings at
   9600 Hz: multimon-ng (22050 Hz) decodes every key exactly once; spandsp's
   dtmf_rx (8000 Hz) does so with a reverse twist of 6 dB. Its default 4 dB
   twist (high group above low group) sits at spandsp's default reverse-twist
   limit, where keys are lost and doubled: printed, not judged. The sequence
   dialer's 2 dB twist passes spandsp's defaults.
2. An active VoIP call (scenario voip_call_audio.scn with the stream rates
   8000, 16000 and 48000 Hz): the softphone's 1000 Hz tone reaches the
   telephone at 1000 +- 2 Hz and within 0.5 dB of its level, without a gap
   once it started; the telephone's 600 Hz comes back on the softphone's
   capture at the stream's rate, silence before the call is active; the call
   recording (VCLOG) holds both.
3. A VoIP call forwarded to the line (voip_ivr_forward_to_line.scn): the IVR's
   tone reaches the softphone; the number "0,5551234" is decoded exactly from
   the line recording by multimon-ng and spandsp; the digits' lengths and the
   pauses between them are measured within one tick (10 ms).
4. An out-of-band digit (voip_oob_dtmf.scn) is decoded from what the
   telephone heard.

With --target usb the call flows run on the whole driver on the simulated
adapter: the telephone's ear and the line are recorded at the codec, after
the channel's path (the generators of 1 are the same code and are not run
again).
"""
import os
import re
import subprocess
import sys
import tempfile
import wave

import numpy as np

RUNNER, RENDER, SPANDSP, SCENARIOS = sys.argv[1:5]
USB = sys.argv[5:] == ["--target", "usb"]
OUT = os.path.join(os.environ.get("MIREL_BINARY_DIR", tempfile.gettempdir()),
                   "audio-path-usb" if USB else "audio-path")
ALL_KEYS = "0123456789*#ABCD"
failures = []


def fail(message):
    print("FAIL " + message)
    failures.append(message)


def read_wav(path):
    with wave.open(path) as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1, path
        return w.getframerate(), np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(float)


def multimon(path):
    raw = subprocess.run(["sox", path, "-t", "raw", "-e", "signed", "-b", "16", "-r", "22050",
                          "-c", "1", "-"], check=True, capture_output=True).stdout
    out = subprocess.run(["multimon-ng", "-q", "-c", "-a", "DTMF", "-t", "raw", "-"], input=raw,
                         check=True, capture_output=True).stdout.decode()
    return "".join(re.findall(r"DTMF: (\S)", out))


def spandsp(path, reverse_twist=None):
    args = [SPANDSP, "dtmf", path] + ([str(reverse_twist)] if reverse_twist is not None else [])
    out = subprocess.run(args, check=True, capture_output=True).stdout.decode()
    return re.search(r"KEYS (\S*)", out).group(1)


def frequency(x, rate):
    """The strongest frequency, interpolated between FFT bins (Hann window)."""
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x))))
    k = int(np.argmax(spectrum[1:])) + 1
    a, b, c = np.log(spectrum[k - 1:k + 2] + 1e-9)
    return (k + 0.5 * (a - c) / (a - 2 * b + c)) * rate / len(x)


def band_rms(x, rate, f, width=20):
    spectrum = np.fft.rfft(x)
    freqs = np.fft.rfftfreq(len(x), 1 / rate)
    band = spectrum[np.abs(freqs - f) < width]
    return np.sqrt(2 * np.sum(np.abs(band) ** 2)) / len(x)


def run_scenario(name, text=None):
    path = os.path.join(SCENARIOS, name)
    if text is not None:
        path = os.path.join(OUT, name)
        with open(path, "w") as f:
            f.write(text)
    target = ["--target", "usb"] if USB else []
    done = subprocess.run([RUNNER, "-v", "--out", OUT] + target + [path], capture_output=True,
                          text=True, errors="replace")
    if done.returncode != 0:
        fail("%s failed:\n%s" % (name, done.stdout[-3000:]))
    return done.stdout


def tick_of(log, pattern):
    m = re.search(r"^\s*\[tick (\d+)\] " + pattern, log, re.M)
    if m is None:
        raise RuntimeError("not in the event log: " + pattern)
    return int(m.group(1))


def check_generators():
    for kind, twist in (("dtmf", 6), ("dialer", None)):
        path = os.path.join(OUT, kind + ".wav")
        subprocess.run([RENDER, kind, path, ALL_KEYS], check=True)
        got = multimon(path)
        if got != ALL_KEYS:
            fail("%s: multimon-ng decoded %r" % (kind, got))
        default = spandsp(path)
        print("%-6s multimon-ng: %s; spandsp defaults: %s" % (kind, got, default))
        if twist is not None:
            got = spandsp(path, twist)
            print("%-6s spandsp with reverse twist %d dB: %s" % (kind, twist, got))
        else:
            got = default
        if got != ALL_KEYS:
            fail("%s: spandsp decoded %r" % (kind, got))


def check_call(rate):
    template = open(os.path.join(SCENARIOS, "voip_call_audio.scn")).read()
    text = template.replace("rate=16000", "rate=%d" % rate).replace(
        "voip_call_audio_", "voip_call_audio_%d_" % rate)
    text = text.replace("start\n", "start\nsoftphone format capture %d\n" % rate, 1)
    log = run_scenario("voip_call_audio_%d.scn" % rate, text)
    active = tick_of(log, r"agent 0 5 77")
    label = "call at %d Hz" % rate

    # The telephone: 1000 Hz at the softphone's level, from its first block in
    # the active call to the stop (the ringing before had its caller ID).
    ear_rate, ear = read_wav(os.path.join(OUT, "voip_call_audio_%d_phone.wav" % rate))
    block = ear_rate // 100
    loud = np.array([np.sqrt(np.mean(ear[i:i + block] ** 2)) for i in range(0, len(ear), block)])
    sounding = np.nonzero(loud > 1000)[0]
    sounding = sounding[sounding >= active - 1]
    first, last = sounding[0], sounding[-1]
    gaps = int(np.sum(loud[first:last + 1] < 1000))
    if gaps:
        fail("%s: %d silent blocks in the telephone's audio after it started" % (label, gaps))
    heard = ear[(first + 10) * block:(last - 5) * block]
    f = frequency(heard, ear_rate)
    level_db = 20 * np.log10(np.sqrt(np.mean(heard ** 2)) / (8000 / np.sqrt(2)))
    print("%s: telephone hears %.2f Hz at %+.2f dB from tick %d (call active at %d)"
          % (label, f, level_db, first, active))
    if abs(f - 1000) > 2:
        fail("%s: the telephone hears %.2f Hz" % (label, f))
    if abs(level_db) > 0.5:
        fail("%s: the telephone hears the tone %.2f dB off" % (label, level_db))

    # The softphone's capture: silence until the call is active, then 600 Hz.
    cap_rate, cap = read_wav(os.path.join(OUT, "voip_call_audio_%d_softphone.wav" % rate))
    if cap_rate != rate:
        fail("%s: softphone capture recorded at %d Hz" % (label, cap_rate))
    step = cap_rate // 100
    before = cap[:(active - 1) * step]
    if np.max(np.abs(before)) > 0:
        fail("%s: the softphone heard the telephone before the call was active" % label)
    after = cap[(active + 40) * step:(active + 240) * step]
    f = frequency(after, cap_rate)
    print("%s: softphone capture silent for %d ticks, then %.2f Hz" % (label, active - 1, f))
    if abs(f - 600) > 2:
        fail("%s: the softphone hears %.2f Hz" % (label, f))

    # The call recording: both, mixed.
    log_rate, vclog = read_wav(os.path.join(OUT, "voip_call_audio_%d_vclog.wav" % rate))
    mid = vclog[len(vclog) // 4:len(vclog) // 2]
    both = [band_rms(mid, log_rate, f) for f in (600, 1000)]
    print("%s: VCLOG 600 Hz rms %.0f, 1000 Hz rms %.0f" % (label, both[0], both[1]))
    if min(both) < 2000:
        fail("%s: VCLOG misses a side: %s" % (label, both))


def tone_runs(x, rate, threshold=1000):
    """(start, length) in ticks of the sounding runs, one tick = rate / 100 samples."""
    block = rate // 100
    on = [np.max(np.abs(x[i:i + block])) > threshold for i in range(0, len(x) - block + 1, block)]
    runs, start = [], None
    for i, v in enumerate(on + [False]):
        if v and start is None:
            start = i
        elif not v and start is not None:
            runs.append((start, i - start))
            start = None
    return runs


def check_forwarding():
    log = run_scenario("voip_ivr_forward_to_line.scn")
    cap_rate, cap = read_wav(os.path.join(OUT, "voip_ivr_forward_softphone.wav"))
    sounding = np.nonzero(np.abs(cap) > 1000)[0]
    ivr = cap[sounding[0]:sounding[0] + cap_rate] if len(sounding) else cap[:0]
    f = frequency(ivr, cap_rate) if len(ivr) == cap_rate else 0
    print("forwarding: the softphone hears the IVR at %.2f Hz" % f)
    if abs(f - 700) > 2:
        fail("forwarding: the softphone hears the IVR at %.2f Hz" % f)

    path = os.path.join(OUT, "voip_ivr_forward_line.wav")
    got, peer = multimon(path), spandsp(path)
    print("forwarding: multimon-ng decoded %s, spandsp %s" % (got, peer))
    for who, keys in (("multimon-ng", got), ("spandsp", peer)):
        if keys != "05551234":
            fail("forwarding: %s decoded %r from the line" % (who, keys))
    # Each digit 150 ms (15 ticks); 100 ms between digits, 700 ms around the
    # comma (100 + 500 + 100); the first digit 1100 ms after dialing started
    # (1000 ms of pause, 100 ms after it) and ten ticks of codec latency.
    rate, line = read_wav(path)
    runs = tone_runs(line, rate)
    lengths = [n for _, n in runs]
    pauses = [b[0] - (a[0] + a[1]) for a, b in zip(runs, runs[1:])]
    start = tick_of(log, r'trace "DIALER: Starting Dialing Sequence')
    first = runs[0][0] + 1 - start if runs else -1
    print("forwarding: digits %s ticks, pauses %s ticks, first digit %d ticks after the start"
          % (lengths, pauses, first))
    want_pauses = [70, 10, 10, 10, 10, 10, 10]
    if len(runs) != 8 or any(abs(n - 15) > 1 for n in lengths):
        fail("forwarding: digit lengths %s" % lengths)
    if len(pauses) != 7 or any(abs(p - w) > 1 for p, w in zip(pauses, want_pauses)):
        fail("forwarding: pauses %s, expected %s" % (pauses, want_pauses))
    if abs(first - (110 + 10)) > 1:
        fail("forwarding: the first digit %d ticks after the start" % first)


def check_oob_digit():
    run_scenario("voip_oob_dtmf.scn")
    got = multimon(os.path.join(OUT, "voip_oob_dtmf_phone.wav"))
    print("out-of-band digit: multimon-ng decoded %s" % got)
    if got != "7":
        fail("out-of-band digit: multimon-ng decoded %r" % got)


def main():
    os.makedirs(OUT, exist_ok=True)
    if not USB:
        check_generators()
    for rate in (8000, 16000, 48000):
        check_call(rate)
    check_forwarding()
    check_oob_digit()
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("audio path: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
