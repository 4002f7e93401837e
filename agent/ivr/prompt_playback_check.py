#!/usr/bin/python3
"""What the caller heard of a two-file prompt played twice, stopped the
second time during its second file.

prompt_playback_check.py SINK A B BACKGROUND

- first play: A then B, the whole prompt over within 1 s + 100 ms of its
  start, the gap between the files under 100 ms;
- second play: A whole, then B cut short, then BACKGROUND whole, right
  after the cut (under 100 ms), and only once.
"""
import sys
import wave

import numpy as np

RATE = 8000


def read(path):
    with wave.open(path, "rb") as w:
        assert w.getframerate() == RATE and w.getnchannels() == 1 and w.getsampwidth() == 2
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.int64)


def find(haystack, needle, start=0):
    """Offset of needle in haystack at or after start, exact, or -1."""
    if len(needle) == 0 or start + len(needle) > len(haystack):
        return -1
    first = np.flatnonzero(haystack[start : len(haystack) - len(needle) + 1] == needle[0]) + start
    for at in first:
        if np.array_equal(haystack[at : at + len(needle)], needle):
            return int(at)
    return -1


def main():
    sink, a, b, background = (read(p) for p in sys.argv[1:5])
    failures = []

    def check(ok, what):
        print(("ok:   " if ok else "FAIL: ") + what)
        if not ok:
            failures.append(what)

    a1 = find(sink, a)
    b1 = find(sink, b, max(a1, 0))
    check(a1 >= 0 and b1 >= 0, "first play: A at %d, B at %d" % (a1, b1))
    if failures:
        return 1
    gap = b1 - (a1 + len(a))
    span = b1 + len(b) - a1
    check(0 <= gap < RATE // 10, "gap between the files %.1f ms" % (1000.0 * gap / RATE))
    check(len(a) + len(b) <= span <= len(a) + len(b) + RATE // 10,
          "prompt over %.3f s after its start" % (span / RATE))

    a2 = find(sink, a, b1 + len(b))
    bg = find(sink, background, max(a2, 0))
    check(a2 >= 0 and bg >= 0, "second play: A at %d, background at %d" % (a2, bg))
    if failures:
        return 1
    b2 = a2 + len(a) + gap
    played = bg - b2
    check(0 < played < len(b) and np.array_equal(sink[b2:bg], b[:played]),
          "B cut after %.3f s, the background right after the cut" % (played / RATE))
    check(find(sink, b, a2) < 0, "B not whole the second time")
    check(find(sink, background, bg + 1) < 0, "the background once")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
