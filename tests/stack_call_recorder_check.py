#!/usr/bin/python3
"""The agent's call recorder on the whole stack, its recordings judged by
soxi and numpy against the call's audio as another client of the recorder
agent driver read it.

Usage: stack_call_recorder_check.py MIREL-SCENARIO SCENARIO RECORDINGS

The scenario runs with a drive C of its own, where the agent's recorder
writes into its default folder C:\\My Documents\\Recordings, and must leave
exactly RECORDINGS files there, named by the date ("2026_12_5__09_51_07.wav",
"__2" added for a second in the same second). stack_call_recorder.scn (an
incoming VoIP call, each recording made while the softphone plays a 1000 Hz
sine made by sox into Wave1, then a second of silence, the telephone saying
600 Hz) makes three; each:
- soxi reads it as 9600 Hz, 1 channel, 16-bit signed PCM; its header was
  finished (offset 4 = audio bytes + 36, offset 40 = audio bytes);
- its audio is a run of the call's audio, whole "VCLOG" records as the
  recorder agent client beside the agent read them, sample for sample, after
  the recording before it;
- it holds every record of the softphone's sine that the call's audio
  carried between the recordings before and after it: it started before the
  sine reached the call and stopped after it had passed.
How much of the sine reached the call is the audio path's affair (its
player and vadov's ticks on a loaded machine run late, and the driver's
playback buffer drops what comes too fast): it is said, not judged here.
stack_recorder_no_client.scn, where the agent's recorder has no client,
makes none.
"""
import os
import re
import struct
import subprocess
import sys
import tempfile

import numpy as np

from mirel_check import Failures, fresh_scenario, run_scenario, soxi
from rec_agent_records import read_file

RUNNER, SCENARIO = sys.argv[1:3]
RECORDINGS = int(sys.argv[3])
OUT = os.path.join(os.environ.get("MIREL_BINARY_DIR", tempfile.gettempdir()),
                   os.path.splitext(os.path.basename(SCENARIO))[0])
DRIVE_C = os.path.join(OUT, "C")
RECORD = 192  # bytes of one "VCLOG" record: 96 samples, 10 ms at 9600 Hz
SINE_RECORDS = 200  # the sine's 2 s; its first and last records and the
# rate converter's start may hold it partly (197 to 200 whole when all came)
fail = Failures()


def sine_then_silence(path):
    """2 s of a 1000 Hz sine (peak 8000) and 1 s of silence, 16-bit mono at
    48000 Hz, made by sox."""
    subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", "-b", "16", path, "synth", "2",
                    "sine", "1000", "vol", str(8000 / 32767), "pad", "0", "1"], check=True)


def sine_records(audio):
    """Per record of audio: whether it holds the softphone's sine whole. A
    record is 10 cycles of 1000 Hz and 6 of 600 Hz, each in a bin of its
    own; a key's tone (941 or 852 Hz) spreads into the bins beside."""
    x = np.frombuffer(audio[:len(audio) // RECORD * RECORD], "<i2").astype(float)
    s = np.abs(np.fft.rfft(x.reshape(-1, RECORD // 2), axis=1))
    return (s[:, 10] > 0.5 * s[:, 6]) & (s[:, 10] > 8 * (s[:, 9] + s[:, 11]))


def describe_difference(audio, call_audio):
    """Where the recording's records are in the call's audio, in order."""
    stream = [call_audio[i:i + RECORD] for i in range(0, len(call_audio), RECORD)]
    where = {}
    for i, record in enumerate(stream):
        where.setdefault(record, []).append(i)
    found = []
    for k in range(0, len(audio), RECORD):
        at = [i for i in where.get(audio[k:k + RECORD], []) if not found or i > found[-1][1]]
        found.append((k // RECORD, at[0] if at else None))
    print("recording record -> call record: %s" % found)


def read_recording(path):
    """The recording's audio, once its format and header pass."""
    name = os.path.basename(path)
    got = (soxi(path, "-r"), soxi(path, "-c"), soxi(path, "-b"), soxi(path, "-e"))
    print("%s: soxi reads %s Hz, %s channel, %s bits, %s" % ((name,) + got))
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
    return audio


def place(audio, call_audio, after):
    """The first record of the call's audio from `after` on where the
    recording runs, or None. (A block of a steady tone repeats: every record
    start is tried.)"""
    for at in range(after * RECORD, len(call_audio) - len(audio) + 1, RECORD):
        if call_audio[at:at + len(audio)] == audio:
            return at // RECORD
    return None


def main():
    scenario = fresh_scenario(OUT, SCENARIO, {"config DriveC DRIVE-C": "config DriveC " + DRIVE_C})
    sine_then_silence(os.path.join(OUT, "sine1000_then_silence.wav"))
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
    call_sine = sine_records(call_audio)
    print("the call's audio: %d records, the softphone's sine in %d"
          % (len(call_sine), call_sine.sum()))

    # Each recording's place in the call's audio, in order.
    spans = []
    for name in names:
        audio = read_recording(os.path.join(folder, name))
        start = place(audio, call_audio, spans[-1][1] if spans else 0)
        if not audio or start is None:
            fail("%s is not a run of the call's VCLOG records after the recording before it"
                 % name)
            describe_difference(audio, call_audio)
            return
        spans.append((start, start + len(audio) // RECORD))
        print("%s is the call's audio from record %d to %d" % ((name,) + spans[-1]))

    # The sine the call carried between the recordings around each one lies
    # inside it.
    for i, (name, (start, end)) in enumerate(zip(names, spans)):
        low = spans[i - 1][1] if i > 0 else 0
        high = spans[i + 1][0] if i + 1 < len(spans) else len(call_sine)
        carried = [k for k in range(low, high) if call_sine[k]]
        before = [k for k in carried if k < start]
        after = [k for k in carried if k >= end]
        print("%s: the call carried %d records of the softphone's sine around it, %d of them "
              "before it and %d after it" % (name, len(carried), len(before), len(after)))
        if before or after:
            fail("%s lost the call's audio: records %s of the softphone's sine are not in it"
                 % (name, before + after))
        if len(carried) < SINE_RECORDS - 5:
            print("%s: only %d of the sine's %d records reached the call's audio (the audio "
                  "path held up: said, not judged)" % (name, len(carried), SINE_RECORDS))


main()
fail.exit()
