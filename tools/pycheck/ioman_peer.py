"""The adapter service's I/O manager pipe (VADOV.IOMAN) as a program speaks
it, written with Python's struct: a connection's hello (the client index),
frames of the bus (a 28-byte header of seven u32s, then data), IMMs sent as
requests, and the first frames a new client gets."""
import socket
import struct

SERVICE = 1000


def to_client(index):
    return (index << 16) | SERVICE


def to_service(index):
    return (SERVICE << 16) | index


class Conn:
    def __init__(self, path, hello=None, limit=10.0):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.connect(path)
        self.s.settimeout(limit)
        self.buf = b""
        if hello is not None:
            self.s.sendall(struct.pack("<I", hello))

    def send(self, data):
        self.s.sendall(data)

    def recv_exact(self, n):
        while len(self.buf) < n:
            d = self.s.recv(65536)
            if not d:
                raise EOFError
            self.buf += d
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def frame(self):
        head = self.recv_exact(28)
        size, addr, ident, p0, p1, p2, p3 = struct.unpack("<7I", head)
        data = self.recv_exact(size - 28)
        return (addr, ident, p0, p1, p2, p3, data)

    def closed(self):
        """True when the peer ends the connection without sending anything."""
        # A service that ends a connection with unread bytes behind the
        # refused record resets it: that is an end too.
        try:
            d = self.s.recv(1)
            return d == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.s.close()


def imm_frame(index, typ, msg, info, extra=0xF000000A):
    # Bus form of an IMM without parts, with the request code as extra u32.
    return struct.pack("<7II", 32, to_service(index), 3, typ, msg, info, 0x10, extra)


def generic(index, code):
    return struct.pack("<7I", 28, to_service(index), 2, code, 0, 0, 0)


def until_imm(c, typ, msg, info=None):
    """Reads frames until the IMM {typ, msg[, info]}; returns the frames seen."""
    seen = []
    while True:
        f = c.frame()
        seen.append(f)
        if f[1] == 3 and f[2] == typ and f[3] == msg and (info is None or f[4] == info):
            return seen


def opening(c, index):
    """The first frames of a new client: Id 1, Id 4 {1}, then NOTIFY_OPEN_DEVICE."""
    a = c.frame()
    b = c.frame()
    assert a[:3] == (to_client(index), 1, 0), a
    assert b[:3] == (to_client(index), 4, 1), b
    # What the tick broadcasts (a hook state, a call-manager notification)
    # may come first: the driver queues NOTIFY_OPEN_DEVICE right after the
    # registration, while the tick runs on.
    for _ in range(8):
        f = c.frame()
        assert f[1] == 3, f
        if f[2:5] == (1, 7, 0):
            break
    assert f[1:5] == (3, 1, 7, 0), f
