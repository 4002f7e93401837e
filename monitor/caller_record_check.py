#!/usr/bin/python3
"""The caller record the monitor sends a customer window, read with struct.

Usage: caller_record_check.py FILE NUMBER NAME TIME

96 bytes: three 32-byte fields (number, name, date and time), each holding
its text, a terminating NUL inside the field and zeros after it.
"""
import struct
import sys

data = open(sys.argv[1], "rb").read()
assert len(data) == 96, "record of %d bytes" % len(data)
for raw, want in zip(struct.unpack("<32s32s32s", data), sys.argv[2:5]):
    text, nul, rest = raw.partition(b"\0")
    assert nul, "no terminator in %r" % raw
    assert rest == bytes(len(rest)), "bytes after the terminator in %r" % raw
    assert text.decode("latin-1") == want, "%r, not %r" % (text, want)
