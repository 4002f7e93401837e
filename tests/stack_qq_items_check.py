#!/usr/bin/python3
"""QQ's items on the whole stack, decoded with struct.

Usage: stack_qq_items_check.py MIREL-SCENARIO SCENARIO

The QQ call scenario runs with the scripted QQ capturing every event the
agent sends it (dwData, cbData, the bytes), followed by ringing events whose
items Python makes broken: an item running past cbData, a value of length 0,
a 25-byte value, a lone tag, a lone tag first. The agent must read each
without error (in the sanitizer build: nothing past cbData), keep 20 bytes
of the long value and ignore the message whose first item is no status.
Then struct reads the capture: event 10 has cbData = name length + 15 (or 9
without a device; it may come twice when the softphone and the adapter
connect more than half a second apart), event 12 six bytes, event 13 tag 1 for three digits or
more and tag 3 for fewer, event 19 fifteen bytes.
"""
import os
import struct
import subprocess
import sys
import tempfile

RUNNER, SCENARIO = sys.argv[1:3]
failures = []


def fail(message):
    print("FAIL " + message)
    failures.append(message)


def item(tag, value):
    return struct.pack("<BI", tag, len(value)) + value


def status(code, handle):
    return item(8, bytes([code])) + item(9, struct.pack("<I", handle))


def hexword(data):
    return "#" + data.hex()


BROKEN = [
    # (handle, bytes after status and handle, the text the state machine gets)
    (11, struct.pack("<BI", 1, 50) + b"555", None),
    (12, item(1, b""), None),
    (13, item(1, b"abcdefghijklmnopqrstuvwxy"), "abcdefghijklmnopqrst"),
    (14, b"\x01", None),
]


def scenario_text(capture):
    with open(SCENARIO) as f:
        text = f.read()
    text = text.replace("peer start qq answer=2", "peer start qq answer=2 capture=" + capture)
    lines = ["", "# Broken items made by Python."]
    for handle, rest, expected in BROKEN:
        lines.append('peer send "19 %s"' % hexword(status(2, handle) + rest))
        check = "expect agent MSG_TYPE_CALL_EVENT CALL_STATUS_RINGING %d within=500" % handle
        if expected:
            check += " str1=" + expected
        lines.append(check)
        lines.append('peer send "19 [8:6] [9:%d]"' % handle)
        lines.append("expect agent MSG_TYPE_CALL_EVENT CALL_STATUS_FINISHED %d within=500" % handle)
    # A lone tag first: no status, no event.
    lines.append('peer send "19 %s"' % hexword(b"\x08"))
    lines.append("expect no agent MSG_TYPE_CALL_EVENT * * for=50")
    lines.append('peer send "19 [8:4] [9:15]"')
    lines.append("expect agent MSG_TYPE_CALL_EVENT CALL_STATUS_INPROGRESS 15 within=500")
    return text + "\n".join(lines) + "\n"


def read_capture(path):
    records = []
    with open(path, "rb") as f:
        data = f.read()
    at = 0
    while at + 8 <= len(data):
        code, size = struct.unpack_from("<II", data, at)
        records.append((code, data[at + 8:at + 8 + size]))
        at += 8 + size
    if at != len(data):
        fail("the capture ends inside a record")
    return records


def items(data):
    out = []
    at = 0
    while at + 5 <= len(data):
        tag, length = struct.unpack_from("<BI", data, at)
        out.append((tag, data[at + 5:at + 5 + length]))
        at += 5 + length
    if at != len(data):
        fail("bytes that make no whole item: %r" % data)
    return out


def check_capture(records):
    seen = []
    for code, data in records:
        it = items(data)
        if code == 10:
            if len(data) == 9:
                if it != [(6, struct.pack("<I", 0))]:
                    fail("event 10 without a device is not [6:0]: %r" % data)
                seen.append("10 default")
                continue
            name = it[0][1] if it and it[0][0] == 5 else b""
            if not name.endswith(b"\0") or len(data) != len(name) - 1 + 15:
                fail("event 10's cbData %d is not the name's length + 15: %r" % (len(data), data))
            if len(it) != 2 or it[1][0] != 6 or len(it[1][1]) != 4:
                fail("event 10 has no 4-byte device id: %r" % data)
            seen.append("10 " + name[:-1].decode("latin-1"))
        elif code == 12:
            if len(data) != 6 or it[0][0] != 7 or len(it[0][1]) != 1:
                fail("event 12 is not six bytes [7:key]: %r" % data)
            seen.append("12 %d" % it[0][1][0])
        elif code == 13:
            tag, digits = it[0]
            if tag != (1 if len(digits) > 2 else 3) or len(data) != 5 + len(digits):
                fail("event 13 tag %d for %r" % (tag, digits))
            seen.append("13 %d %s" % (tag, digits.decode("latin-1")))
        elif code == 19:
            if len(data) != 15 or [t for t, _ in it] != [8, 9] or len(it[0][1]) != 1:
                fail("event 19 is not 15 bytes [8:status] [9:handle]: %r" % data)
            seen.append("19 %d %d" % (it[0][1][0], struct.unpack("<I", it[1][1])[0]))
        else:
            fail("an event QQ does not take: %d" % code)
    expected = ["10 Mirel Virtual Audio Device", "12 145", "19 8 7", "19 9 7", "12 146",
                "13 1 123"]
    # The agent sets the audio device half a second after each connect, the
    # softphone's and the adapter's: on a loaded machine they come further
    # apart and event 10 comes twice, each judged above.
    wanted = [s for s in seen if s in expected]
    wanted = [s for i, s in enumerate(wanted)
              if not (s.startswith("10 ") and i and wanted[i - 1] == s)]
    if wanted != expected:
        fail("the events %s are not %s" % (seen, expected))
    print("captured: " + ", ".join(seen))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        capture = os.path.join(tmp, "qq.bin")
        path = os.path.join(tmp, "qq_items.scn")
        with open(path, "w") as f:
            f.write(scenario_text(capture))
        run = subprocess.run([RUNNER, path], capture_output=True, text=True, timeout=240)
        if run.returncode != 0:
            fail("the scenario failed:\n" + "\n".join(
                l for l in run.stdout.splitlines() if "phone rms" not in l))
        if not os.path.exists(capture):
            fail("nothing captured")
        else:
            check_capture(read_capture(capture))
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
