#!/usr/bin/python3
"""The recorder agent device on the whole stack, read by mirel-recagent as
another program and decoded by the struct reader of tools/pycheck.

Usage: stack_recagent_check.py MIREL-SCENARIO SCENARIO

The scenario (an active VoIP call; the softphone plays a 1000 Hz sine made by
sox into Wave1, the telephone says 600 Hz, the recorder is started and
stopped from the keypad) runs with a reading client writing its raw file and
a stalled client. The raw file must decode whole; numpy finds both tones in
the call's audio ("VCLOG"); the call's control events ("VCLCTRL") are the
local call's start, the recording's start and stop and the call's end; the
virtual audio driver's trace ("TRACE") holds its "AUDIO: " lines of the new
stream; the stalled client's overruns reach the reader as "MDMEVT" notices,
byte for byte. A client of every channel gives the records per second of
the call with every tap (the figure the recorder's benchmark is set against).
"""
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

from rec_agent_records import overrun_notice, read_file

RUNNER, SCENARIO = sys.argv[1:3]
OUT = os.path.join(os.environ.get("MIREL_BINARY_DIR", tempfile.gettempdir()), "recagent")
failures = []


def fail(message):
    print("FAIL " + message)
    failures.append(message)


def two_tones(x, rate):
    """The two strongest peaks of x's spectrum, in Hz, interpolated."""
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x))))
    spectrum[:3] = 0
    found = []
    for _ in range(2):
        k = int(np.argmax(spectrum[1:-1])) + 1
        a, b, c = np.log(spectrum[k - 1:k + 2] + 1e-9)
        found.append((k + 0.5 * (a - c) / (a - 2 * b + c)) * rate / len(x))
        width = int(50 * len(x) / rate)
        spectrum[max(0, k - width):k + width] = 0
    return sorted(found)


def main():
    if os.path.isdir(OUT):
        shutil.rmtree(OUT)
    os.makedirs(OUT)
    subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", "-b", "16",
                    os.path.join(OUT, "sine1000_48000.wav"), "synth", "2", "sine", "1000",
                    "vol", str(8000 / 32767)], check=True)
    scenario = os.path.join(OUT, os.path.basename(SCENARIO))
    shutil.copy(SCENARIO, scenario)
    run = subprocess.run([RUNNER, "--out", OUT, scenario], capture_output=True, text=True,
                         timeout=300)
    print(run.stdout.strip())
    if run.returncode != 0:
        fail("the scenario failed:\n" + run.stdout + run.stderr)
        return
    try:
        records = read_file(os.path.join(OUT, "stack_recagent.raw"))
    except ValueError as e:
        fail("the raw file does not decode: %s" % e)
        return
    names = sorted({r.name for r in records})
    print("%d records on %s" % (len(records), ", ".join(names)))
    if names != ["MDMEVT", "TRACE", "VCLCTRL", "VCLOG"]:
        fail("channels %s, wanted exactly the reader's four" % names)
    times = [r.time_ms for r in records if r.name != "MDMEVT"]
    if times != sorted(times):
        fail("the reader's records are not in time order")

    # The call's audio: 96 samples at 9600 Hz per record, both voices.
    vclog = [r.data for r in records if r.name == "VCLOG"]
    if any(len(d) != 192 for d in vclog):
        fail("a VCLOG record is not 192 bytes")
    audio = np.frombuffer(b"".join(vclog), "<i2").astype(float)
    if len(audio) < 9600:
        fail("only %d samples of call audio" % len(audio))
    else:
        low, high = two_tones(audio, 9600)
        print("VCLOG: %d samples, tones at %.2f and %.2f Hz" % (len(audio), low, high))
        if abs(low - 600) > 2 or abs(high - 1000) > 2:
            fail("VCLOG tones %.2f and %.2f Hz, wanted 600 and 1000 +- 2" % (low, high))

    # The call's control events: posted, one u32 each.
    control = [r for r in records if r.name == "VCLCTRL"]
    events = [int.from_bytes(r.data, "little") for r in control]
    print("VCLCTRL: %s" % events)
    if any(r.kind != 1 or len(r.data) != 4 for r in control):
        fail("a VCLCTRL record is not a posted u32")
    if events != [3, 1, 2, 4]:
        fail("VCLCTRL events %s, wanted call started 3, recording 1 and 2, call ended 4"
             % events)

    # The virtual audio driver's trace of the new 48000 Hz stream.
    trace = [r.data.decode("latin-1") for r in records if r.name == "TRACE"]
    audio_lines = [t for t in trace if t.startswith("AUDIO: ")]
    print("TRACE: %d lines, %d of them AUDIO:" % (len(trace), len(audio_lines)))
    for wanted in ("AUDIO: Format: 48000\n", "AUDIO: New Format: 48000\n",
                   "AUDIO: Notification interval = 10 milliSec"):
        if wanted not in trace:
            fail("no TRACE record %r" % wanted)

    # The stalled client's overruns, as notices to the reader.
    notices = [r for r in records if r.name == "MDMEVT"]
    lost = sorted({r.data[13:20].split(b"\0")[0].decode("latin-1") for r in notices})
    print("MDMEVT: %d notices, lost on %s" % (len(notices), ", ".join(lost)))
    if not notices:
        fail("no overrun notice reached the reader")
    if "VCLOG" not in lost:
        fail("no notice of a lost VCLOG record")
    for r in notices:
        name = r.data[13:20].split(b"\0")[0].decode("latin-1")
        if r.kind != 1 or r.data != overrun_notice(name):
            fail("notice %r is not the overrun notice of %s" % (r.data, name))
            break

    # Every tap during the call: from the local call's start to its end.
    try:
        every = read_file(os.path.join(OUT, "stack_recagent_every.raw"))
    except ValueError as e:
        fail("the raw file of every channel does not decode: %s" % e)
        return
    marks = [r.time_ms for r in every if r.name == "VCLCTRL"]
    if len(marks) < 2 or marks[-1] <= marks[0]:
        fail("the client of every channel saw no call")
        return
    during = [r for r in every
              if marks[0] <= r.time_ms <= marks[-1] and r.name != "MDMEVT"]
    seconds = (marks[-1] - marks[0]) / 1000.0
    # (The stalled client's overrun notices are left out: they are no tap.)
    print("every tap during the call: %d records in %.2f s, %.0f records per second on %d "
          "channels" % (len(during), seconds, len(during) / seconds,
                        len({r.name for r in during})))


main()
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
