#!/usr/bin/python3
"""The off-hook-during-ring detector's DC-blocking input filter against
scipy.signal.lfilter with b = 0.96, -1.92, 0.96 and a = 1, -1.92, 0.9216.

The driver's filter runs in single precision and cuts each output toward
zero to 16 bits, saturating at +-32767; the reference runs in double
precision on the same samples and is cut the same way. Every output sample
must agree within one step of 16 bits. Signals: the 25 Hz ringing tone at
full scale with a DC offset, a logarithmic sweep 5 Hz - 4.8 kHz, white
noise, steps between the rails, and a ring that collapses as a handset is
lifted.

usage: check_hook_filter.py PATH/TO/mirel-hook-filter-probe
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
from scipy import signal

PROBE = sys.argv[1]
RATE = 9600
B = [0.96, -1.92, 0.96]
A = [1.0, -1.92, 0.9216]


def signals():
    t = np.arange(10 * RATE) / RATE
    rng = np.random.default_rng(7)
    ring = 30000 * np.sin(2 * np.pi * 25 * t) + 2000
    lifted = ring.copy()
    lifted[5 * RATE:] *= 0.1
    steps = np.where((np.arange(t.size) // 2400) % 2 == 0, 32767.0, -32768.0)
    return [
        ("ring 25 Hz full scale + DC", ring),
        ("sweep 5 Hz - 4.8 kHz", 20000 * signal.chirp(t, 5, t[-1], 4800, method="logarithmic")),
        ("white noise", rng.normal(0, 8000, t.size)),
        ("steps between the rails", steps),
        ("ring, then lifted", lifted),
    ]


def main():
    fails = 0
    with tempfile.TemporaryDirectory() as tmp:
        for name, x in signals():
            x = np.clip(np.round(x), -32768, 32767).astype("<i2")
            src, dst = os.path.join(tmp, "in.s16"), os.path.join(tmp, "out.s16")
            x.tofile(src)
            subprocess.run([PROBE, src, dst], check=True)
            ours = np.fromfile(dst, dtype="<i2").astype(int)
            ref = np.clip(np.trunc(signal.lfilter(B, A, x.astype(float))), -32767, 32767)
            diff = np.abs(ours - ref.astype(int))
            ok = ours.size == x.size and diff.max() <= 1
            print("%s  %-28s max diff %d LSB, %.3f %% of samples differ" %
                  ("ok  " if ok else "FAIL", name, diff.max(), 100.0 * np.mean(diff != 0)))
            fails += 0 if ok else 1
    return 1 if fails else 0


if __name__ == "__main__":
    sys.exit(main())
