#!/usr/bin/python3
"""Call recordings: a canned record stream, and checks of the file made.

call_recorder_check.py make STREAM   writes the records of a call: VCLCTRL
    start (code 1), 1 s of a 1 kHz tone at 9600 Hz in 4800-byte VCLOG
    records, VCLCTRL stop (code 2)
call_recorder_check.py open FILE     the file opens (a recording in progress)
call_recorder_check.py check FILE    offsets 4 and 40 hold audio + 36 and
    audio, the format is 9600 Hz mono 16-bit, the spectrum peaks at 1 kHz
"""
import struct
import subprocess
import sys
import wave

import numpy as np


def record(name, kind, data):
    header = struct.pack("<8sIIIIII8s", name.encode(), kind, 0, 0, len(data), 0, 0, b"\0" * 8)
    assert len(header) == 40
    return header + data


def make(path):
    t = np.arange(9600) / 9600.0
    tone = (8000 * np.sin(2 * np.pi * 1000 * t)).astype("<i2").tobytes()
    out = record("VCLCTRL", 1, struct.pack("<I", 1))
    for at in range(0, len(tone), 4800):
        out += record("VCLOG", 0, tone[at : at + 4800])
    out += record("VCLCTRL", 1, struct.pack("<I", 2))
    with open(path, "wb") as f:
        f.write(out)


def main():
    what, path = sys.argv[1], sys.argv[2]
    if what == "make":
        make(path)
        return
    if what == "open":
        # The sizes are those of its last whole second (none yet here):
        # sox opens it for what they give.
        rate = subprocess.run(["soxi", "-r", path], capture_output=True, text=True, check=True)
        assert rate.stdout.strip() == "9600", rate.stdout
        return
    with wave.open(path, "rb") as w:
        assert (w.getframerate(), w.getnchannels(), w.getsampwidth()) == (9600, 1, 2)
        samples = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    raw = open(path, "rb").read()
    audio = len(raw) - 44
    riff, data = struct.unpack_from("<I", raw, 4)[0], struct.unpack_from("<I", raw, 40)[0]
    assert riff == audio + 36 and data == audio, (riff, data, audio)
    spectrum = np.abs(np.fft.rfft(samples.astype(float)))
    peak = np.argmax(spectrum) * 9600.0 / len(samples)
    assert abs(peak - 1000) < 5, peak
    print(f"{audio} audio bytes, peak at {peak:.0f} Hz")


if __name__ == "__main__":
    main()
