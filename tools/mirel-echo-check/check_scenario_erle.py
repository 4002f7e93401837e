#!/usr/bin/python3
"""The echo removed on a PSTN call, measured from the recordings of
scenarios/pstn_echo_canceller.scn: what the line's hybrid returned (the echo
alone) and what the IVR captured (the line after the canceller, with the
line's noise). Once the canceller tracks, the capture must hold at least
30 dB less than the echo (ERLE), in every 0.5 s.

    check_scenario_erle.py MIREL_SCENARIO SCENARIO_DIR
"""
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

RATE = 9600
TRACKING = (1.6, 4.3)  # seconds after the recordings start: tracking, before the hook goes off


def read(path):
    with wave.open(path) as w:
        if w.getframerate() != RATE:
            sys.exit(f"{path}: {w.getframerate()} Hz, not {RATE}")
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(float)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    runner, scenarios = sys.argv[1:]
    with tempfile.TemporaryDirectory() as out:
        res = subprocess.run([runner, "--out", out, os.path.join(scenarios, "pstn_echo_canceller.scn")],
                             capture_output=True, text=True)
        if res.returncode != 0:
            print(res.stdout[-3000:])
            sys.exit("the scenario failed")
        echo = read(os.path.join(out, "pstn_echo_canceller_echo.wav"))
        capture = read(os.path.join(out, "pstn_echo_canceller_ivr.wav"))
    failures = 0
    t = TRACKING[0]
    while t + 0.5 <= TRACKING[1]:
        a, b = int(t * RATE), int((t + 0.5) * RATE)
        erle = 10 * np.log10(np.sum(echo[a:b] ** 2) / max(np.sum(capture[a:b] ** 2), 1e-9))
        ok = erle >= 30
        failures += not ok
        print(f"{t:.1f}-{t + 0.5:.1f} s: echo RMS {np.sqrt(np.mean(echo[a:b] ** 2)):.0f}, "
              f"capture RMS {np.sqrt(np.mean(capture[a:b] ** 2)):.1f}, ERLE {erle:.1f} dB"
              + ("" if ok else "  FAIL: below 30 dB"))
        t += 0.5
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
