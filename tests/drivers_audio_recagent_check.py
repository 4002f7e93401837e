#!/usr/bin/python3
"""The virtual audio driver's streams and the recorder agent device on the
scenario runner's kernel-layer target (virtual clock), judged by numpy, sox,
soxi and the recorder records' struct reader.

Usage: drivers_audio_recagent_check.py MIREL-SCENARIO SCENARIO

The scenario (an active VoIP call; the softphone's side played into and
recorded from Wave1; a reading and a stalled recorder client) runs with the
capture at 48000 and at 16000 Hz: the telephone hears the 1000 Hz sine, made
at 48000 Hz by sox, at 1000 +- 2 Hz within 0.5 dB of its level; the capture
holds the telephone's 600 Hz at its level; soxi reads each recording's rate.
The reader's raw file decodes whole and holds the call's audio, its control
events, the virtual audio driver's trace and the overrun notices.
"""
import os
import shutil
import subprocess
import sys
import tempfile

from rec_agent_judge import judge_reader
from rec_agent_records import read_file
from wav_tone import judge_tone, sox_sine

RUNNER, SCENARIO = sys.argv[1:3]
OUT = os.path.join(os.environ.get("MIREL_BINARY_DIR", tempfile.gettempdir()), "drivers-target")
failures = []


def fail(message):
    print("FAIL " + message)
    failures.append(message)


def main():
    if os.path.isdir(OUT):
        shutil.rmtree(OUT)
    os.makedirs(OUT)
    # A 1000 Hz sine of peak 8000 for 2 s at 48000 Hz, made by sox.
    sox_sine(os.path.join(OUT, "sine1000_48000.wav"))
    text = open(SCENARIO).read()
    for rate in (48000, 16000):
        name = "drivers_%d" % rate
        body = (text.replace("rate=48000", "rate=%d" % rate)
                .replace("recording 48000 Hz", "recording %d Hz" % rate)
                .replace("capture moves 960 ", "capture moves %d " % (rate // 50))
                .replace("drivers_", name + "_"))
        path = os.path.join(OUT, name + ".scn")
        with open(path, "w") as f:
            f.write(body)
        run = subprocess.run([RUNNER, "--out", OUT, path], capture_output=True, text=True,
                             timeout=600)
        print(run.stdout.strip().splitlines()[-1] if run.stdout.strip() else "")
        if run.returncode != 0:
            fail("%s: the scenario failed:\n%s" % (name, run.stdout + run.stderr))
            continue
        for problem in judge_tone(name + " telephone", os.path.join(OUT, name + "_audio_phone.wav"),
                                  9600, 1000, 8000):
            fail(problem)
        for problem in judge_tone(name + " capture", os.path.join(OUT, name + "_audio_wave1.wav"),
                                  rate, 600, 6000):
            fail(problem)
        try:
            records = read_file(os.path.join(OUT, name + "_recagent.raw"))
        except ValueError as e:
            fail("%s: the raw file does not decode: %s" % (name, e))
            continue
        for problem in judge_reader(records):
            fail("%s: %s" % (name, problem))


main()
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
