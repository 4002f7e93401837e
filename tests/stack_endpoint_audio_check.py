#!/usr/bin/python3
"""The virtual audio device's endpoints on the whole stack, judged by numpy,
sox and soxi.

Usage: stack_endpoint_audio_check.py MIREL-SCENARIO VADOV MIREL-AUDIO MIREL-REG DEFAULTS SCENARIO

1. The scenario (an active VoIP call; the runner plays and records through
   vadov's endpoint Wave1 as another program) runs with the capture at 48000
   and at 16000 Hz: the telephone hears the 1000 Hz sine, made at 48000 Hz by
   sox, at 1000 +- 2 Hz within 0.5 dB of its level; the capture holds the
   telephone's 600 Hz at its level; soxi reads each recording's rate. A
   player held up on a loaded machine leaves holes of silence: the level and
   frequency are those of the runs between them (wav_tone's tone with
   inner), and the holes are counted, not judged.
2. mirel-audio against a running vadov: in a softphone call the telephone
   answers (the agent a struct peer on the I/O manager pipe), the 48000 Hz
   sine played by mirel-audio is heard at 1000 +- 2 Hz within 0.5 dB; a
   16000 Hz recording of Wave2 that soxi reads; a 44100 Hz file refused with the driver's status and the hint
   to convert with sox.
"""
import os
import shutil
import subprocess
import sys
import tempfile

from ioman_peer import Conn, imm_frame, opening, until_imm
from mirel_check import Lines, run_scenario
from wav_tone import judge_tone, loud_blocks, read_wav, sox_sine, soxi_rate

RUNNER, VADOV, AUDIO, MIREL_REG, DEFAULTS, SCENARIO = sys.argv[1:7]
OUT = os.path.join(os.environ.get("MIREL_BINARY_DIR", tempfile.gettempdir()), "endpoint-audio")
LIMIT = 60.0
failures = []


def fail(message):
    print("FAIL " + message)
    failures.append(message)


def judge(label, path, rate, hz, peak):
    # Time is real here: a player or reader held up on a loaded machine
    # leaves holes in the tone. Its level and frequency are judged without
    # them, and the holes are counted.
    for problem in judge_tone(label, path, rate, hz, peak, inner=True):
        fail(problem)
    r, x = read_wav(path)
    loud = loud_blocks(r, x)
    if len(loud):
        print("%s: %d quiet 10 ms blocks inside the tone" %
              (label, loud[-1] - loud[0] + 1 - len(loud)))


def scenario_runs():
    text = open(SCENARIO).read()
    # A 1000 Hz sine of peak 8000 for 2 s at 48000 Hz, made by sox.
    sox_sine(os.path.join(OUT, "sine1000_48000.wav"))
    for rate in (48000, 16000):
        name = "stack_endpoint_audio_%d" % rate
        body = (text.replace("rate=48000", "rate=%d" % rate)
                .replace("recording 48000 Hz", "recording %d Hz" % rate)
                .replace("stack_endpoint_audio_", name + "_"))
        path = os.path.join(OUT, name + ".scn")
        with open(path, "w") as f:
            f.write(body)
        if not run_scenario(RUNNER, OUT, path, fail):
            continue
        judge(name + " telephone", os.path.join(OUT, name + "_phone.wav"), 9600, 1000, 8000)
        judge(name + " capture", os.path.join(OUT, name + "_wave1.wav"), rate, 600, 6000)


def mirel_audio():
    d = tempfile.mkdtemp(prefix="mirel-endpoint-")
    pipes = os.path.join(d, "pipes")
    os.mkdir(pipes, 0o700)
    env = dict(os.environ, MIREL_REGISTRY=os.path.join(d, "registry.db"), MIREL_PIPE_DIR=pipes)
    subprocess.run([MIREL_REG, "import", DEFAULTS], env=env, check=True, capture_output=True)
    ear = os.path.join(d, "ear.wav")
    vadov = subprocess.Popen([VADOV, "--trace", "-", "--ear", ear, "--answer-after-rings", "1"], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    played = False
    vlog = Lines(vadov.stderr, LIMIT)
    before = len(failures)
    try:
        if not vlog.wait("VADOV: ready"):
            fail("vadov did not come up")
            return
        # A softphone call the telephone answers, the agent played by a struct
        # peer on the I/O manager pipe; mirel-audio plays the sine into Wave1.
        agent = Conn(os.path.join(pipes, "VADOV.IOMAN"), 0, LIMIT)
        opening(agent, 0)
        agent.send(imm_frame(0, 0, 4, 77))  # MSG_TYPE_CALL_EVENT CALL_STATUS_RINGING 77
        until_imm(agent, 0, 5, 77)  # CALL_STATUS_INPROGRESS: answered
        r = subprocess.run([AUDIO, "play", "Wave1", os.path.join(OUT, "sine1000_48000.wav")],
                           env=env, capture_output=True, text=True, timeout=LIMIT)
        print("mirel-audio play 48000 Hz: %d %s" % (r.returncode, r.stdout.strip()))
        played = r.returncode == 0
        if not played:
            fail("mirel-audio play: %d %s" % (r.returncode, r.stderr))
        rec = os.path.join(d, "wave2.wav")
        r = subprocess.run([AUDIO, "record", "Wave2", rec, "rate=16000", "seconds=1"], env=env,
                           capture_output=True, text=True, timeout=LIMIT)
        if r.returncode != 0 or soxi_rate(rec) != 16000:
            fail("mirel-audio record: %d %s" % (r.returncode, r.stderr))
        else:
            print("mirel-audio record: " + r.stdout.strip())
        s44 = os.path.join(d, "s44.wav")
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "1", "-b", "16", s44, "synth", "0.1",
                        "sine", "1000"], check=True)
        r = subprocess.run([AUDIO, "play", "Wave1", s44], env=env, capture_output=True, text=True,
                           timeout=LIMIT)
        print("mirel-audio play 44100 Hz: %d %s" % (r.returncode, r.stderr.strip()))
        if r.returncode != 1 or "refused 44100 Hz" not in r.stderr or "sox" not in r.stderr:
            fail("mirel-audio play of a 44100 Hz file was not refused with the hint")
    except Exception as e:  # noqa: BLE001 - a wait that ran out, reported with vadov's lines
        fail("mirel-audio against vadov: %r" % e)
    finally:
        vadov.terminate()
        vadov.wait(timeout=LIMIT)
        # The telephone heard it (vadov's --ear, complete once vadov ended).
        if played:
            judge("mirel-audio play: telephone", ear, 9600, 1000, 8000)
        if len(failures) > before:
            print("--- vadov's last lines ---\n" + vlog.tail())
        shutil.rmtree(d, ignore_errors=True)


os.makedirs(OUT, exist_ok=True)
scenario_runs()
mirel_audio()
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
