#!/usr/bin/python3
"""The agent's call recorder on the whole stack, its recordings judged by
soxi and numpy.

Usage: stack_call_recorder_check.py MIREL-SCENARIO SCENARIO RECORDINGS

The scenario runs with a drive C of its own, where the agent's recorder
writes into its default folder C:\\My Documents\\Recordings, and must leave
exactly RECORDINGS files there, named by the date ("2026_12_5__09_51_07.wav",
"__2" added for a second in the same second). stack_call_recorder.scn (an
incoming VoIP call, each recording made while the softphone plays a 1000 Hz
sine made by sox into Wave1, the telephone saying 600 Hz) makes three; each:
- soxi reads it as 9600 Hz, 1 channel, 16-bit signed PCM; its header was
  finished (offset 4 = audio bytes + 36, offset 40 = audio bytes);
- its audio is a run of the call's audio, whole "VCLOG" records as the
  recorder agent client beside the agent read them, sample for sample;
- it lasts at least the sine's 2 s, and its two strongest tones are 600 and
  1000 +- 2 Hz.
stack_recorder_no_client.scn, where the agent's recorder has no client,
makes none.
"""
import os
import re
import struct
import sys
import tempfile

import numpy as np

from mirel_check import Failures, fresh_scenario, run_scenario, soxi
from rec_agent_judge import two_tones
from rec_agent_records import read_file
from wav_tone import sox_sine

RUNNER, SCENARIO = sys.argv[1:3]
RECORDINGS = int(sys.argv[3])
OUT = os.path.join(os.environ.get("MIREL_BINARY_DIR", tempfile.gettempdir()),
                   os.path.splitext(os.path.basename(SCENARIO))[0])
DRIVE_C = os.path.join(OUT, "C")
fail = Failures()


def describe_difference(audio, call_audio):
    """Where the recording's records are in the call's audio, in order."""
    stream = [call_audio[i:i + 192] for i in range(0, len(call_audio), 192)]
    where = {}
    for i, record in enumerate(stream):
        where.setdefault(record, []).append(i)
    found = []
    for k in range(0, len(audio), 192):
        at = [i for i in where.get(audio[k:k + 192], []) if not found or i > found[-1][1]]
        found.append((k // 192, at[0] if at else None))
    print("recording record -> call record: %s" % found)


def judge_recording(path, call_audio):
    got = (soxi(path, "-r"), soxi(path, "-c"), soxi(path, "-b"), soxi(path, "-e"))
    print("%s: soxi reads %s Hz, %s channel, %s bits, %s" % ((os.path.basename(path),) + got))
    if got != ("9600", "1", "16", "Signed Integer PCM"):
        fail("soxi reads %s, wanted 9600 Hz, 1 channel, 16-bit signed PCM" % (got,))
    with open(path, "rb") as f:
        blob = f.read()
    riff, data = struct.unpack_from("<I", blob, 4)[0], struct.unpack_from("<I", blob, 40)[0]
    audio = blob[44:]
    print("header: %d at offset 4, %d at offset 40, %d audio bytes" % (riff, data, len(audio)))
    if riff != len(audio) + 36 or data != len(audio):
        fail("the header was not finished: %d and %d for %d audio bytes"
             % (riff, data, len(audio)))
    # (A block of a steady tone may repeat: every record start is tried.)
    starts = [at for at in range(0, len(call_audio) - len(audio) + 1, 192)
              if call_audio[at:at + len(audio)] == audio]
    if not audio or not starts:
        fail("the recording is not a run of the call's VCLOG records")
        describe_difference(audio, call_audio)
    else:
        print("the recording is the call's audio from record %d, %d records"
              % (starts[0] // 192, len(audio) // 192))
    x = np.frombuffer(audio, "<i2").astype(float)
    seconds = len(x) / 9600
    if seconds < 2.0:
        fail("%.2f s recorded, wanted at least the sine's 2 s" % seconds)
        return
    low, high = two_tones(x, 9600)
    print("%.2f s, tones at %.2f and %.2f Hz" % (seconds, low, high))
    if abs(low - 600) > 2 or abs(high - 1000) > 2:
        fail("tones %.2f and %.2f Hz, wanted 600 and 1000 +- 2" % (low, high))


def main():
    scenario = fresh_scenario(OUT, SCENARIO, {"config DriveC DRIVE-C": "config DriveC " + DRIVE_C})
    sox_sine(os.path.join(OUT, "sine1000_48000.wav"))
    if not run_scenario(RUNNER, OUT, scenario, fail):
        return
    folder = os.path.join(DRIVE_C, "My Documents", "Recordings")
    names = os.listdir(folder) if os.path.isdir(folder) else []
    # In the order they were made (a date name does not sort by time).
    names.sort(key=lambda n: os.stat(os.path.join(folder, n)).st_mtime_ns)
    print("recordings: %s" % names)
    if len(names) != RECORDINGS or not all(
            re.fullmatch(r"\d{4}(_\d{1,2}){2}__\d\d_\d\d_\d\d(__\d+)?\.wav", n) for n in names):
        fail("wanted %d recordings named by the date in %s, found %s"
             % (RECORDINGS, folder, names))
        return
    if not names:
        return
    try:
        records = read_file(os.path.join(OUT, "stack_call_recorder.raw"))
    except ValueError as e:
        fail("the VCLOG client's raw file does not decode: %s" % e)
        return
    call_audio = b"".join(r.data for r in records if r.name == "VCLOG")
    for name in names:
        judge_recording(os.path.join(folder, name), call_audio)


main()
fail.exit()
