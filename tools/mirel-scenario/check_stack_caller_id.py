#!/usr/bin/python3
"""Decodes the caller IDs the telephone heard in the whole-stack Skype calls.

Usage: check_stack_caller_id.py MIREL-SCENARIO MIREL-SPANDSP-CHECK SCENARIO-DIR

Runs scenarios/stack_skype_call.scn (vadov, the agent and a scripted Skype as
processes; vadov records what the telephone hears), takes the ringing events
the agent sent for the calls that rang the telephone ({0, 4, 12} and
{0, 4, 15}: number, name, MMDDhhmm) from the runner's event log, and decodes
the whole recording with minimodem and with spandsp's ADSI receiver: each
must find exactly those messages, in that order (call 16's, which rang in on
Skype while call 15 waited, is never heard, nor are calls 17 and 18: 17's
caller hung up while it waited behind the line's ring).
"""
import os
import re
import subprocess
import sys
import tempfile

RUNNER, SPANDSP, SCENARIOS = sys.argv[1:4]
OUT = os.path.join(os.environ.get("MIREL_BINARY_DIR", tempfile.gettempdir()), "stack-caller-id")
NAME = "stack_skype_call"
# The calls whose caller ID the telephone hears, in order.
HEARD_CALLS = (12, 15)


def main():
    os.makedirs(OUT, exist_ok=True)
    r = subprocess.run([RUNNER, "-v", "--out", OUT, os.path.join(SCENARIOS, NAME + ".scn")],
                       capture_output=True, timeout=300)
    log = r.stdout.decode(errors="replace")
    if r.returncode != 0:
        print("FAIL the scenario failed\n" + "\n".join(
            line for line in log.splitlines() if "phone rms" not in line)[-6000:])
        return 1
    sent = []
    for call in HEARD_CALLS:
        m = re.search(r'agent 0 4 %d \(MSG_TYPE_CALL_EVENT CALL_STATUS_RINGING\) '
                      r'str1="([^"]*)" str2="([^"]*)" str3="([^"]*)"' % call, log)
        if m is None:
            print("FAIL no ringing event of call %d with caller strings in the event log\n" % call +
                  log[-3000:])
            return 1
        sent.append(m.groups())
    failures = 0
    for _, _, time in sent:
        if not re.fullmatch(r"(0[1-9]|1[0-2])(0[1-9]|[12]\d|3[01])([01]\d|2[0-3])[0-5]\d", time):
            print("FAIL the time %r is not MMDDhhmm" % time)
            failures += 1
    wav = os.path.join(OUT, NAME + ".wav")

    mm = subprocess.run(["minimodem", "--rx", "callerid", "-q", "-f", wav], capture_output=True,
                        timeout=120).stdout.decode()
    heard = []
    for block in mm.split("CALLER-ID\n")[1:]:
        f = dict(re.findall(r"^(Phone|Name|Time): ?(.*)$", block, re.M))
        heard.append((f.get("Phone", "").strip().replace("-", ""), f.get("Name", "").strip(),
                      re.sub(r"[^0-9]", "", f.get("Time", ""))))
    ok = heard == sent
    failures += not ok
    print("%s minimodem: sent %s, heard %s" % ("PASS" if ok else "FAIL", sent, heard))
    if not ok:
        print("minimodem said:\n" + mm)

    sp = subprocess.run([SPANDSP, "adsi", wav, "class"], capture_output=True,
                        timeout=120).stdout.decode()
    got = []
    for message in sp.split("MESSAGE ")[1:]:
        fields = {int(t): bytes.fromhex(v).decode(errors="replace")
                  for t, v in re.findall(r"^FIELD (\d+) ([0-9a-f]*)$", message, re.M)}
        # MDMF parameters: 1 date and time, 2 number, 7 name.
        got.append((fields.get(2), fields.get(7), fields.get(1)))
    ok = got == sent
    failures += not ok
    print("%s spandsp: %d message(s), number, name, time %s" %
          ("PASS" if ok else "FAIL", len(got), got))
    if not ok:
        print("spandsp said:\n" + sp)
    if failures:
        # When the telephone rang and went off hook, and what the stack said
        # from the ring on.
        ring = log.find("CALL_STATUS_RINGING")
        print("the event log from the ring on (phone rms lines left out):\n" +
              "\n".join(line for line in log[max(ring, 0):].splitlines()
                        if "phone rms" not in line)[-6000:])
    return 1 if failures else 0


sys.exit(main())
