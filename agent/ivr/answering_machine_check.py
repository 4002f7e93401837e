#!/usr/bin/python3
"""What the caller heard and what was recorded in an answering-machine call.

answering_machine_check.py SINK GREETING BEEP CALLER MESSAGE SECONDS

- the sink holds the greeting, then the beep after it;
- the message is 8000 Hz, 1 channel, 16 bits (soxi), SECONDS long within one
  100 ms block (SECONDS 0: any length), and its samples are a run of the
  caller's audio, sample for sample.
"""
import subprocess
import sys
import wave

import numpy as np


def read(path):
    with wave.open(path, "rb") as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.int64)


def find(haystack, needle):
    """Offset of needle in haystack, exact, or -1."""
    if len(needle) == 0 or len(needle) > len(haystack):
        return -1
    first = np.flatnonzero(haystack[: len(haystack) - len(needle) + 1] == needle[0])
    for at in first:
        if np.array_equal(haystack[at : at + len(needle)], needle):
            return int(at)
    return -1


def main():
    sink, greeting, beep, caller, message, seconds = sys.argv[1:7]
    seconds = float(seconds)
    heard = read(sink)
    g = read(greeting)
    b = read(beep)
    at_g = find(heard, g)
    assert at_g >= 0, "the greeting is not in what the caller heard"
    at_b = find(heard[at_g + len(g) :], b)
    assert at_b >= 0, "the beep does not follow the greeting"
    gap = at_b / 8000.0
    assert gap < 0.5, f"beep {gap:.2f} s after the greeting"

    info = {}
    for flag, key in (("-r", "rate"), ("-c", "channels"), ("-b", "bits"), ("-D", "duration")):
        info[key] = subprocess.run(["soxi", flag, message], capture_output=True, text=True,
                                   check=True).stdout.strip()
    assert info["rate"] == "8000" and info["channels"] == "1" and info["bits"] == "16", info
    duration = float(info["duration"])
    if seconds > 0:
        assert abs(duration - seconds) <= 0.1 + 1e-9, f"message of {duration} s, not {seconds}"
    m = read(message)
    assert len(m) > 0, "empty message"
    assert find(read(caller), m) >= 0, "the message is not the caller's audio"
    print(f"greeting at {at_g / 8000:.2f} s, beep {gap:.2f} s after it, message {duration:.2f} s")


if __name__ == "__main__":
    main()
