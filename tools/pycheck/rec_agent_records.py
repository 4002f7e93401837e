"""Records of the recorder agent device as a client reads them (what
`mirel-recagent --raw FILE` writes): each a 40-byte little-endian header
followed by its data.

    offset  0  name         8 bytes, NUL-padded channel name
            8  kind         u32, 0 sent, 1 posted
           12  time_ms      u32
           16  time_ms_high u32
           20  length       u32, bytes of data after the header
           24  data         u32, 0 in a stored record
           28  irql         u32
           32  reserved     2 x u32
"""
import struct

HEADER = struct.Struct("<8sIIIIII8s")
assert HEADER.size == 40

# The data of an overrun notice on "MDMEVT": event 3, "OVERRUN", ':' and the
# lost record's channel name (7 bytes), zero-padded to 24 bytes.
OVERRUN = struct.Struct("<I8sc7s4x")
assert OVERRUN.size == 24


class Record:
    def __init__(self, name, kind, time_ms, irql, data):
        self.name, self.kind, self.time_ms, self.irql, self.data = name, kind, time_ms, irql, data

    def __repr__(self):
        return "Record(%s, kind=%d, %d ms, %d bytes)" % (self.name, self.kind, self.time_ms,
                                                          len(self.data))


def read_records(blob):
    """The whole records of blob, in order; raises ValueError on a cut record
    or a record that is not as stored (its data field not 0)."""
    out = []
    at = 0
    while at < len(blob):
        if len(blob) - at < HEADER.size:
            raise ValueError("cut header at byte %d" % at)
        name, kind, time_ms, _high, length, data_field, irql, _res = HEADER.unpack_from(blob, at)
        if data_field != 0:
            raise ValueError("data field %#x at byte %d" % (data_field, at))
        at += HEADER.size
        if len(blob) - at < length:
            raise ValueError("cut data at byte %d" % at)
        out.append(Record(name.split(b"\0", 1)[0].decode("latin-1"), kind, time_ms, irql,
                          bytes(blob[at:at + length])))
        at += length
    return out


def read_file(path):
    with open(path, "rb") as f:
        return read_records(f.read())


def overrun_notice(lost_name):
    """The 24 data bytes of the notice for a record lost on lost_name."""
    return OVERRUN.pack(3, b"OVERRUN", b":", lost_name.encode("latin-1")[:7])
