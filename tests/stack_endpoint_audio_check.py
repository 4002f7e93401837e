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
3. A recording cut short keeps what it recorded, a WAV file whose header
   gives its length (read by Python's wave module and soxi): stopped by
   SIGINT or SIGTERM once it holds a second, it says so and ends by the
   signal; with vadov stopped under it, a second SIGINT ends it at once, its
   file holding at least what its header gives; then vadov ends under a
   recording, which says that the endpoint ended the connection.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import wave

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


def recording_holds(proc, path, size):
    """Waits, at most LIMIT seconds, until path holds size bytes while proc
    runs; whether it does."""
    deadline = time.monotonic() + LIMIT
    while proc.poll() is None and time.monotonic() < deadline:
        if os.path.exists(path) and os.path.getsize(path) >= size:
            return True
        time.sleep(0.05)
    return False


def pending(pid, number):
    """Whether signal number waits to be taken by process pid."""
    try:
        with open("/proc/%d/status" % pid) as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
    except OSError:
        return False
    return any(int(fields.get(k, "0").strip(), 16) >> (number - 1) & 1 for k in ("SigPnd", "ShdPnd"))


def twice_while_stopped(vadov):
    """stop() for cut_short: vadov stopped, then SIGINT twice, the second once
    the first was taken (two waiting at once are one)."""
    def stop(proc):
        os.kill(vadov.pid, signal.SIGSTOP)
        proc.send_signal(signal.SIGINT)
        deadline = time.monotonic() + LIMIT
        while (pending(proc.pid, signal.SIGINT) and proc.poll() is None
               and time.monotonic() < deadline):
            time.sleep(0.01)
        proc.send_signal(signal.SIGINT)
    return stop


def cut_short(env, d, label, stop, status, said, whole=True):
    """A recording of an hour, stopped by stop() once it holds a second: it
    ends with status, says said (a pattern) on standard error, and its file
    is a WAV file of whole samples whose header gives its length (whole) or
    at most its length (a program ended at once leaves up to its last
    second after what its header gives)."""
    path = os.path.join(d, label.replace(" ", "_") + ".wav")
    proc = subprocess.Popen([AUDIO, "record", "Wave1", path, "rate=16000", "seconds=3600"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if not recording_holds(proc, path, 44 + 32000):
        proc.kill()
        fail("mirel-audio record (%s): no second recorded: %r" % (label, proc.communicate()))
        return
    stop(proc)
    try:
        _, err = proc.communicate(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        proc.kill()
        fail("mirel-audio record (%s): still running after %d s" % (label, LIMIT))
        return
    err = err.decode(errors="replace")
    size = os.path.getsize(path)
    with wave.open(path) as w:
        frames, rate = w.getnframes(), w.getframerate()
    print("mirel-audio record %s: %d %s, %d frames in %d bytes" % (label, proc.returncode,
                                                                   err.strip(), frames, size))
    if proc.returncode != status or not re.match(said % (re.escape(path), 2 * frames), err):
        fail("mirel-audio record (%s): exit status %d, said %r" % (label, proc.returncode, err))
    fits = 44 + 2 * frames == size if whole else 44 + 2 * frames <= size
    if rate != 16000 or frames < 16000 or not fits or soxi_rate(path) != 16000:
        fail("mirel-audio record (%s): %d frames at %d Hz in a file of %d bytes" %
             (label, frames, rate, size))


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
        for sig in (signal.SIGINT, signal.SIGTERM):
            name = signal.Signals(sig).name
            cut_short(env, d, "stopped by " + name, lambda proc: proc.send_signal(sig), -sig,
                      r"mirel-audio: stopped by %s: %%s keeps the %%d of 115200000 bytes "
                      r"recorded\n\Z" % name)
        # The first SIGINT may come while it still takes what vadov sent
        # before it stopped: then it ends by it, saying so, before the second.
        cut_short(env, d, "SIGINT twice, vadov stopped", twice_while_stopped(vadov),
                  -signal.SIGINT, r"(mirel-audio: stopped by SIGINT: %s keeps the %d of "
                  r"115200000 bytes recorded\n)?\Z", whole=False)
        os.kill(vadov.pid, signal.SIGCONT)
        s44 = os.path.join(d, "s44.wav")
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "1", "-b", "16", s44, "synth", "0.1",
                        "sine", "1000"], check=True)
        r = subprocess.run([AUDIO, "play", "Wave1", s44], env=env, capture_output=True, text=True,
                           timeout=LIMIT)
        print("mirel-audio play 44100 Hz: %d %s" % (r.returncode, r.stderr.strip()))
        if r.returncode != 1 or "refused 44100 Hz" not in r.stderr or "sox" not in r.stderr:
            fail("mirel-audio play of a 44100 Hz file was not refused with the hint")
        # Last: vadov ends under a recording.
        cut_short(env, d, "vadov ends", lambda proc: vadov.terminate(), 1,
                  r"mirel-audio: the endpoint ended the connection: %s keeps the %d of 115200000 "
                  r"bytes recorded\n\Z")
    except Exception as e:  # noqa: BLE001 - a wait that ran out, reported with vadov's lines
        fail("mirel-audio against vadov: %r" % e)
    finally:
        vadov.send_signal(signal.SIGCONT)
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
