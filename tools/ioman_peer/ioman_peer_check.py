#!/usr/bin/python3
"""A service written with Python's struct plays VADOV against the programs'
side (JXENUM and CIomanClient, driven through ioman_peer).

Usage: ioman_peer_check.py IOMAN-PEER

The hardware enumerator: a table of replies (normal, a failed count, a key
larger than the caller's buffer, a key whose Value exceeds the data sent, a
Size below 16, replies that come late within the budget) and the absent
service. The I/O manager: the hello before any frame, the adaptor
information, device present and absent, an unknown id, the frame of an IMM
without parts, an untranslatable code, a request while no service is there,
and a reconnect that starts with a new hello.
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from mirel_check import Cases, Lines, hold_pipe_lock, recv_exact

PEER = sys.argv[1]
LIMIT = 10.0
KEY = b"SYSTEM\\CurrentControlSet\\Control\\Class\\{55280429-413E-460F-A31A-E19314823119}\\0000"
CASES = Cases()
case = CASES.run


class Service:
    """Serves one pipe name of the pipe directory, as a server process does."""

    def __init__(self, pipes, name):
        self.path = os.path.join(pipes, name)
        self.lock = open(os.path.join(pipes, "." + name + ".lock"), "w")
        hold_pipe_lock(self.lock)
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.bind(self.path)
        self.s.listen(8)
        self.s.settimeout(LIMIT)

    def accept(self):
        c, _ = self.s.accept()
        c.settimeout(LIMIT)
        return c

    def close(self):
        self.s.close()
        os.unlink(self.path)
        self.lock.close()


def run_enum(env, size=256):
    r = subprocess.run([PEER, "enum", str(size)], env=env, capture_output=True, timeout=30)
    return r.stdout.decode(errors="replace").splitlines()


def enum_case(pipes, env, replies, size=256):
    """Serves one enumerator connection with the given replies (one per
    request: bytes to send, or a list of (delay in seconds, bytes) parts, each
    delay counted from the part before, the first from the request)."""
    svc = Service(pipes, "VADOV.HWENUM")
    seen = []

    def serve():
        c = svc.accept()
        for reply in replies:
            try:
                req = recv_exact(c, 16)
            except (EOFError, OSError):
                return
            seen.append(struct.unpack("<4I", req))
            parts = reply if isinstance(reply, list) else [(None, reply)]
            for delay, data in parts:
                if delay is not None:
                    time.sleep(delay)  # the reply is late by design
                c.sendall(data)
        try:
            extra = c.recv(16)
            if extra:
                seen.append(struct.unpack("<4I", extra[:16]))
        except OSError:
            pass
        c.close()

    t = threading.Thread(target=serve)
    t.start()
    out = run_enum(env, size)
    t.join(LIMIT)
    svc.close()
    return out, seen


def header(size, status, value):
    return struct.pack("<4I", size, 0, status, value)


def main():
    tmp = tempfile.mkdtemp(prefix="ioman-peer-")
    pipes = os.path.join(tmp, "pipes")
    os.makedirs(pipes, mode=0o700)
    env = dict(os.environ, MIREL_PIPE_DIR=pipes)
    key = KEY + b"\0"

    def enum_absent():
        assert run_enum(env) == ["OPEN null"]

    def enum_rows():
        rows = [
            # replies, buffer size -> output lines
            ([header(16, 0, 1), header(16 + len(key), 0, len(key)) + key], 256,
             ["COUNT 1", "KEY 0 ok " + KEY.decode(), "KEY 1 fail"]),
            ([header(16, 1, 1)], 256, ["OPEN null"]),
            ([header(16, 0, 1), header(16 + len(key), 0, len(key)) + key], 40,
             ["COUNT 1", "KEY 0 fail", "KEY 1 fail"]),
            # Value promises more than the data holds: only what arrived is copied.
            ([header(16, 0, 1), header(16 + 5, 0, 64) + b"ABCDE"], 256,
             ["COUNT 1", "KEY 0 ok ABCDE", "KEY 1 fail"]),
            # No terminator in the data: the copy is terminated all the same.
            ([header(16, 0, 1), header(16 + 8, 0, 8) + b"ABCDEFGH"], 256,
             ["COUNT 1", "KEY 0 ok ABCDEFGH", "KEY 1 fail"]),
            # Value and data larger than the caller's buffer allows: refused.
            ([header(16, 0, 1), header(16 + 8, 0, 8) + b"ABCDEFGH"], 6,
             ["COUNT 1", "KEY 0 fail", "KEY 1 fail"]),
            ([header(16, 0, 1), header(8, 0, 8)], 256, ["COUNT 1", "KEY 0 fail", "KEY 1 fail"]),
            ([header(16, 0, 2), header(16 + len(key), 0, len(key)) + key,
              header(16 + len(key), 0, len(key)) + key], 256,
             ["COUNT 2", "KEY 0 ok " + KEY.decode(), "KEY 1 ok " + KEY.decode(), "KEY 2 fail"]),
        ]
        for replies, size, expect in rows:
            out, seen = enum_case(pipes, env, replies, size)
            lines = [l for l in out if l.startswith(("COUNT", "KEY", "OPEN"))]
            assert lines == expect, (lines, expect, out)  # out: with the peer's log
            # The index equal to the count is never asked for.
            assert all(r[2] < max(1, len(seen)) for r in seen), seen

    def enum_late_replies():
        # The header comes 0.15 s after the request, its data 0.15 s after
        # that: the client waits across many polls of each, within its budget
        # of 1 s. The delays count from the request, and what they leave of
        # the budget is for a loaded machine running the service late.
        out, _ = enum_case(pipes, env, [
            header(16, 0, 1),
            [(0.15, header(16 + len(key), 0, len(key))), (0.15, key)],
        ])
        assert "KEY 0 ok " + KEY.decode() in out, out

    case("JXENUM: service absent", enum_absent)
    case("JXENUM: replies table", enum_rows)
    case("JXENUM: late replies within the budget", enum_late_replies)

    # ---- I/O manager ----
    peer = subprocess.Popen([PEER, "client", "0"], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    lines = Lines(peer.stdout, LIMIT)

    def wait_line(text, after=0):
        assert lines.wait(text, after=after), (text, lines.tail(20))
        return len(lines)

    def command(text):
        n = len(lines)
        peer.stdin.write((text + "\n").encode())
        peer.stdin.flush()
        return n

    def absent_service_refuses():
        n = command("send")
        wait_line("IOMAN: WARNING: Can not send IMM Message to Service", n)
        wait_line("RESULT 0", n)
        n = command("reload")
        wait_line("IOMAN: WARNING: Can not send non-IMM Message to Service", n)
        n = command("code 7")
        wait_line("IOMAN: WARNING: Can not translate Internal Code (7) to IOCTL", n)
        wait_line("RESULT 0", n)

    case("IOMAN: requests refused while no service is there", absent_service_refuses)
    svc = Service(pipes, "VADOV.IOMAN")
    conn = []

    def hello_and_frames():
        c = svc.accept()
        conn.append(c)
        assert recv_exact(c, 4) == struct.pack("<I", 0)
        wait_line("IOMAN: Phase: 2 => 3")
        n = command("send")
        wait_line("RESULT 1", n)
        frame = recv_exact(c, 32)
        size, addr, ident, p0, p1, p2, p3, extra = struct.unpack("<8I", frame)
        assert (size, addr, ident, p0, p1, p2, p3, extra) == (
            32, 1000 << 16, 3, 3, 1, 0, 0x10, 0xF000000A), frame
        n = command("reload")
        size, addr, ident, p0, p1, p2, p3 = struct.unpack("<7I", recv_exact(c, 28))
        assert (size, ident, p0, p1) == (28, 2, 0xF000000E, 0)

    def service_messages():
        c = conn[0]
        to_client = 1000
        rows = [
            (struct.pack("<7I", 28, to_client, 1, 1, 0, 0, 0), "Adaptor Info received: LowCost=1"),
            (struct.pack("<7I", 28, to_client, 4, 2, 0, 0, 0), "IsPresent=2"),
            (struct.pack("<7I", 28, to_client, 4, 0, 0, 0, 0), "EVENT {1, 8, 0}"),
            (struct.pack("<7I", 28, to_client, 9, 0, 0, 0, 0), "Unknown private message received (ID=9)"),
            (struct.pack("<7I", 28, to_client, 3, 0, 5, 7, 0), "EVENT {0, 5, 7}"),
        ]
        for frame, expect in rows:
            n = len(lines)
            c.sendall(frame)
            wait_line(expect, n)
        emulated = lines.count("NOTIFY_CLOSE_DEVICE will be emulated")
        assert emulated == 1, emulated

    def reconnect_starts_with_hello():
        c = conn[0]
        c.close()
        n = wait_line("IOMAN: Phase: 3 => 4")
        wait_line("IOMAN: Phase: 4 => 1", n - 1)
        c2 = svc.accept()
        assert recv_exact(c2, 4) == struct.pack("<I", 0)
        c2.close()

    case("IOMAN: the hello before any frame; IMM and reload frames", hello_and_frames)
    case("IOMAN: messages from the service", service_messages)
    case("IOMAN: a reconnect starts with a new hello", reconnect_starts_with_hello)
    command("quit")
    peer.wait(timeout=LIMIT)
    svc.close()
    print("%d failed" % CASES.failures)
    return CASES.exit_code()


sys.exit(main())
