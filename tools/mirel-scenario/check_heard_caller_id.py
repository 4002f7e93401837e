#!/usr/bin/python3
"""Decodes what the telephone heard in the caller-ID scenarios with minimodem.

Usage: check_heard_caller_id.py MIREL-SCENARIO SCENARIO-DIR [--target usb]

Runs each scenario below with the runner (recording the telephone), finds in
its event log the stretch of the recording where the caller ID must be, and
decodes that stretch with `minimodem --rx callerid`: exactly one message with
the number, name and time that the scenario's agent sent (its `agent 0 4`
line), or those a case names. A scenario named by several cases runs once;
each of its stretches is searched after the one before. The codec plays a
block ten ticks after the state machine wrote it.
With --target usb the scenarios run on the whole driver on the simulated
adapter, the recording is what the telephone's ear heard there, and the
channel's blocks and the codec FIFO add the delay the runner prints.
"""
import os
import re
import shlex
import subprocess
import sys
import tempfile
import wave

RUNNER, SCENARIOS = sys.argv[1], sys.argv[2]
USB = sys.argv[3:] == ["--target", "usb"]
OUT = os.path.join(os.environ.get("MIREL_BINARY_DIR", tempfile.gettempdir()),
                   "heard-caller-id-usb" if USB else "heard-caller-id")
SAMPLES_PER_TICK = 96
LATENCY_TICKS = 10

CALLER_ID_TRACES = (r'trace "STATE_MACHINE: CallerId Start"',
                    r'trace "STATE_MACHINE: CallerId Finish"')


def heard_in_order(name, heard):
    """The cases of a scenario whose caller IDs (what, (number, name, time))
    the telephone hears one after the other, each within its own traces."""
    return [(name, what, CALLER_ID_TRACES, caller) for what, caller in heard]


SETTINGS_LOAD_CASES = heard_in_order("voip_caller_id_settings_load.scn", [
    ("the call's caller, a settings load before its ring start",
     ("4930555", "+4930555", "12170939")),
    ("the configured caller, for the caller-ID simulation after the call",
     ("5550100", "Front desk", "12170939")),
    ("the caller a second ringing event names during the first ring",
     ("4930556", "4930556", "12171000")),
])
SECOND_CALL_CASES = heard_in_order("voip_caller_id_second_call.scn", [
    ("a call-waiting call's caller, a second call during the hook time-out",
     ("4930555", "+4930555", "12170939")),
    ("the caller of a call behind a PSTN ring, a second call and a settings load meanwhile",
     ("4930557", "Bea", "12171000")),
])
# scenario, (event that opens the stretch, event that closes it)[, the
# caller heard when not the scenario's first ringing event's]
CASES = [
    ("voip_ringing_caller_id.scn", "type 1, between the first and second ring",
     (r"hw HW_RingStop$", r"hw HW_RingStart$")),
    ("voip_call_waiting.scn", "type 2, after the D acknowledgement",
     (r'trace "Full DTMF detected: D', r'trace "STATE_MACHINE: Finished callerId for callwaiting')),
] + SETTINGS_LOAD_CASES + SECOND_CALL_CASES
# On the adapter the ring calls show as pin writes: the caller ID's own traces
# bound the stretch, with a margin at its end.
USB_CASES = [
    ("incoming_voip_call.scn", "type 1, after the first ring", CALLER_ID_TRACES),
    ("voip_ringing_caller_id.scn", "type 1, between the first and second ring", CALLER_ID_TRACES),
] + SETTINGS_LOAD_CASES + SECOND_CALL_CASES
USB_MARGIN_TICKS = 20


def sent_caller(path):
    for line in open(path):
        words = shlex.split(line, comments=True)
        if words[:3] in (["agent", "0", "4"],
                         ["agent", "MSG_TYPE_CALL_EVENT", "CALL_STATUS_RINGING"]):
            opts = dict(w.split("=", 1) for w in words[4:] if "=" in w)
            return (opts.get("str1", ""), opts.get("str2", ""), opts.get("str3", ""))
    raise RuntimeError(path + ": no agent MSG_TYPE_CALL_EVENT CALL_STATUS_RINGING line")


def first_tick(log, pattern, after=0):
    for m in re.finditer(r"^\s*\[tick (\d+)\] (.*)$", log, re.M):
        if int(m.group(1)) > after and re.search(pattern, m.group(2)):
            return int(m.group(1))
    raise RuntimeError("not in the event log: " + pattern)


def minimodem(path):
    r = subprocess.run(["minimodem", "--rx", "callerid", "-q", "-f", path], capture_output=True,
                       timeout=60)
    found = []
    for block in r.stdout.decode().split("CALLER-ID\n")[1:]:
        f = dict(re.findall(r"^(Phone|Name|Time): ?(.*)$", block, re.M))
        found.append((f.get("Phone", "").strip().replace("-", ""), f.get("Name", "").strip(),
                      re.sub(r"[^0-9]", "", f.get("Time", ""))))
    return found


def main():
    os.makedirs(OUT, exist_ok=True)
    failures = 0
    cases = USB_CASES if USB else CASES
    logs, searched, cuts = {}, {}, {}
    for name, what, (opening, closing), *heard in cases:
        scenario = os.path.join(SCENARIOS, name)
        target = ["--target", "usb"] if USB else []
        if name not in logs:
            r = subprocess.run([RUNNER, "-v", "--out", OUT] + target + [scenario],
                               capture_output=True, timeout=300)
            logs[name] = r.stdout.decode(errors="replace") if r.returncode == 0 else None
            if logs[name] is None:
                print("FAIL %s: the scenario failed\n%s" %
                      (name, r.stdout.decode(errors="replace")[-2000:]))
        log = logs[name]
        if log is None:
            failures += 1
            continue
        start = first_tick(log, opening, searched.get(name, 0))
        end = first_tick(log, closing, start)
        searched[name] = end
        late = LATENCY_TICKS * SAMPLES_PER_TICK
        if USB:
            end += USB_MARGIN_TICKS
            m = re.search(r"the ear hears the card's position (\d+) samples late", log)
            if not m:
                print("FAIL %s: the runner printed no ear delay" % name)
                failures += 1
                continue
            late += int(m.group(1))
        wav = os.path.join(OUT, name.replace(".scn", ".wav"))
        with wave.open(wav) as w:
            w.setpos(start * SAMPLES_PER_TICK + late)
            frames = w.readframes((end - start) * SAMPLES_PER_TICK)
            params = w.getparams()
        cuts[name] = cuts.get(name, 0) + 1
        cut = os.path.join(OUT, name.replace(".scn", "_caller_id%d.wav" % cuts[name]))
        with wave.open(cut, "wb") as w:
            w.setparams(params)
            w.writeframes(frames)
        expect = heard[0] if heard else sent_caller(scenario)
        got = minimodem(cut)
        ok = got == [expect]
        failures += not ok
        print("%s %s (%s, ticks %d-%d): sent %s, minimodem %s" %
              ("PASS" if ok else "FAIL", name, what, start, end, expect, got))
    print("%d passed, %d failed" % (len(cases) - failures, failures))
    return 1 if failures else 0


sys.exit(main())
