#!/usr/bin/python3
"""The driver's clock calibration against the bus capture.

For each codec clock offset the probe calibrates the audio channel on the
simulated adapter and captures the bus. This script reads the capture
(usbmon records, parsed here with struct) and recomputes the offset from the
isochronous input of each calibration run: at 8000 samples per second every
frame should bring 16 bytes, so the offset is (bytes received - 16 x frames)
x 62500 / frames. The run whose sign matches the driver's answer must agree
with it within 2 ppm.

usage: check_clock_offset.py PATH/TO/mirel-calibration-probe
"""
import os
import re
import struct
import subprocess
import sys
import tempfile

PROBE = sys.argv[1]
IN_ENDPOINT = 0x83
FAILS = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what)
    if not ok:
        FAILS.append(what)


def input_urbs(path):
    """Completed input URBs in order: (start frame, [packet lengths])."""
    urbs = []
    with open(path, "rb") as f:
        data = f.read()
    magic, _, _, _, _, _, link = struct.unpack_from("<IHHiIII", data, 0)
    assert magic == 0xA1B2C3D4 and link == 220, "not a usbmon capture"
    at = 24
    while at + 16 <= len(data):
        _, _, incl, _ = struct.unpack_from("<IIII", data, at)
        rec = data[at + 16:at + 16 + incl]
        at += 16 + incl
        kind, xfer, ep = rec[8], rec[9], rec[10]
        if kind != ord("C") or xfer != 0 or ep != IN_ENDPOINT:
            continue
        start, _, ndesc = struct.unpack_from("<iII", rec, 52)
        lengths = []
        for i in range(ndesc):
            status, _, length, _ = struct.unpack_from("<iIII", rec, 64 + 16 * i)
            lengths.append(length if status >= 0 else 0)
        urbs.append((start, lengths))
    return urbs


def runs(urbs):
    """Splits the input into calibration runs at gaps in the frames."""
    out, current, end = [], [], None
    for start, lengths in urbs:
        if current and start > end + 1:
            out.append(current)
            current = []
        current.append((start, lengths))
        end = start + len(lengths) - 1
    if current:
        out.append(current)
    return out


def offset_of(run):
    # The first URB carries what the codec made before the stream began.
    packets = [n for _, lengths in run[1:] for n in lengths]
    frames = len(packets)
    return (sum(packets) - 16 * frames) * 62500 / frames, frames


for ppm in (-31, -77, 43):
    with tempfile.TemporaryDirectory() as tmp:
        pcap = os.path.join(tmp, "bus.pcap")
        out = subprocess.run([PROBE, str(ppm), pcap], capture_output=True, text=True).stdout
        m = re.search(r"result=(-?\d+) offset=(-?\d+)", out)
        check(m is not None and m.group(1) == "7", f"ppm {ppm}: the driver measured ({out.strip()})")
        if m is None:
            continue
        driver = int(m.group(2))
        measured = [offset_of(r) for r in runs(input_urbs(pcap))]
        check(len(measured) == 2, f"ppm {ppm}: two calibration runs in the capture")
        match = [(o, n) for o, n in measured if (o < 0) == (driver < 0)]
        if not match:
            check(False, f"ppm {ppm}: a run of the driver's sign")
            continue
        offset, frames = match[0]
        tolerance = 2
        print(f"      ppm {ppm}: driver {driver}, capture {offset:.1f} over {frames} frames")
        check(abs(offset - driver) <= tolerance,
              f"ppm {ppm}: capture and driver agree within {tolerance:.1f} ppm")
        check(abs(offset - ppm) <= 2, f"ppm {ppm}: the capture shows the adapter's clock")

sys.exit(1 if FAILS else 0)
