#!/usr/bin/python3
"""vadov killed during a recorded call and started again: the agent's
recorder finished the recording it was making and records the next call.

Usage: stack_vadov_restart_check.py MIREL-SCENARIO SCENARIO

The scenario runs with a drive C of its own, where the recorder writes into
C:\\My Documents\\Recordings; it must leave exactly two recordings there (the
call vadov went away in, the call after its return), each:
- with its header finished: offset 4 = file size - 8, offset 40 = file size
  - 44 (struct);
- read by soxi as 9600 Hz, 1 channel, 16-bit signed PCM;
- holding at least 0.5 s of audio.
"""
import os
import struct
import sys
import tempfile

from mirel_check import Failures, fresh_scenario, run_scenario, soxi

RUNNER, SCENARIO = sys.argv[1:3]
OUT = os.path.join(os.environ.get("MIREL_BINARY_DIR", tempfile.gettempdir()),
                   os.path.splitext(os.path.basename(SCENARIO))[0])
DRIVE_C = os.path.join(OUT, "C")
fail = Failures()


def judge(path):
    with open(path, "rb") as f:
        blob = f.read()
    riff, data = struct.unpack_from("<I", blob, 4)[0], struct.unpack_from("<I", blob, 40)[0]
    print("%s: %d bytes, %d at offset 4, %d at offset 40"
          % (os.path.basename(path), len(blob), riff, data))
    if riff != len(blob) - 8 or data != len(blob) - 44:
        fail("%s: the header was not finished" % os.path.basename(path))
    got = (soxi(path, "-r"), soxi(path, "-c"), soxi(path, "-b"), soxi(path, "-e"))
    if got != ("9600", "1", "16", "Signed Integer PCM"):
        fail("%s: soxi reads %s" % (os.path.basename(path), (got,)))
    if len(blob) - 44 < 9600:
        fail("%s: %d audio bytes, wanted at least 0.5 s" % (os.path.basename(path), len(blob) - 44))


def main():
    scenario = fresh_scenario(OUT, SCENARIO, {"config DriveC DRIVE-C": "config DriveC " + DRIVE_C})
    if not run_scenario(RUNNER, OUT, scenario, fail):
        return
    folder = os.path.join(DRIVE_C, "My Documents", "Recordings")
    names = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    print("recordings: %s" % names)
    if len(names) != 2:
        fail("wanted 2 recordings in %s, found %s" % (folder, names))
    for name in names:
        judge(os.path.join(folder, name))


main()
fail.exit()
