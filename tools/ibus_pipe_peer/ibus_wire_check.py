#!/usr/bin/python3
"""Reads our bus frames off the wire with nothing but struct, and writes some.

Plays the adapter service for one client: a Unix-domain socket where the
client looks for \\\\.\\PIPE\\VADOV\\PYWIRE, held by the lock file a server
holds. Checks the client's hello and that every frame's header and IMM parts
decode to the IMM the client says it sent; then sends IMM frames built here
and checks the client read each one back exactly. Then a server that drops
the client's first connection unanswered and answers only 30 frames on the
second before going away: the client must reconnect, send the unanswered
IMMs again and report the 2 lost replies with a non-zero exit. And a server
name that is not a pipe name is refused.
"""
import fcntl
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile

PEER = sys.argv[1]
HEADER = struct.Struct("<7I")  # Size, Address, Id, Param0..3
STR1, STR2, STR3, DATA, EXTRA = 0x01, 0x02, 0x04, 0x08, 0x10
PARTS = [(STR1, "str1", 32), (STR2, "str2", 32), (STR3, "str3", 32), (DATA, "data", 512)]
TO_SERVICE = (1000 << 16) | 0
TO_CLIENT = (0 << 16) | 1000


def read_exact(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            raise RuntimeError("connection ended after %d of %d bytes" % (len(buf), n))
        buf += chunk
    return buf


def decode_frame(conn):
    size, address, ident, p0, p1, p2, p3 = HEADER.unpack(read_exact(conn, HEADER.size))
    assert 28 <= size <= 640, size
    data = read_exact(conn, size - 28)
    imm = {"type": p0, "message": p1, "info": p2}
    pos = 0
    for flag, name, width in PARTS:
        if p3 & flag:
            imm[name] = data[pos:pos + width].hex()
            pos += width
        else:
            imm[name] = "00" * width
    imm["extra"] = None
    if p3 & EXTRA:
        (imm["extra"],) = struct.unpack_from("<I", data, pos)
        pos += 4
    assert pos == len(data), (pos, len(data))
    # Only parts with a non-zero byte travel.
    for flag, name, width in PARTS:
        if p3 & flag:
            assert imm[name] != "00" * width, name
    return address, ident, imm


def encode_frame(address, ident, imm, extra=None):
    data = b""
    flags = 0
    for flag, name, width in PARTS:
        part = bytes.fromhex(imm[name])
        assert len(part) == width
        if any(part):
            data += part
            flags |= flag
    if extra is not None:
        data += struct.pack("<I", extra)
        flags |= EXTRA
    return HEADER.pack(28 + len(data), address, ident, imm["type"], imm["message"], imm["info"],
                       flags) + data


def main():
    with tempfile.TemporaryDirectory() as tmp:
        pipe_dir = os.path.join(tmp, "pipes")
        os.mkdir(pipe_dir, 0o700)
        lock = open(os.path.join(pipe_dir, ".VADOV.PYWIRE.lock"), "w")
        fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(os.path.join(pipe_dir, "VADOV.PYWIRE"))
        listener.listen(1)
        listener.settimeout(10)
        env = dict(os.environ, MIREL_PIPE_DIR=pipe_dir)
        client = subprocess.Popen([PEER, "client", "\\\\.\\PIPE\\VADOV\\PYWIRE"], env=env,
                                  stdout=subprocess.PIPE, text=True)
        conn, _ = listener.accept()
        conn.settimeout(10)
        (index,) = struct.unpack("<I", read_exact(conn, 4))
        assert index == 0, index

        got = []
        for _ in range(32):
            address, ident, imm = decode_frame(conn)
            assert address == TO_SERVICE, hex(address)
            assert ident == 3, ident
            got.append(imm)

        sent_back = []
        for k, imm in enumerate(got):
            back = dict(imm)
            back["info"] = (imm["info"] + k) & 0xFFFFFFFF
            conn.sendall(encode_frame(TO_CLIENT, 3, back, 0x1234 if k % 3 == 0 else None))
            back["extra"] = 0x1234 if k % 3 == 0 else None
            sent_back.append(back)
        # Not the client's address: must not reach its callback.
        conn.sendall(encode_frame(TO_SERVICE, 3, got[0]))
        conn.close()

        out, _ = client.communicate(timeout=20)
        assert client.returncode == 0, client.returncode
        sent = [json.loads(l[5:]) for l in out.splitlines() if l.startswith("SENT ")]
        recv = [json.loads(l[5:]) for l in out.splitlines() if l.startswith("RECV ")]
        assert "CLOSED" in out.splitlines()
        assert len(sent) == 32 and len(recv) == 32, (len(sent), len(recv))
        for k in range(32):
            assert got[k] == sent[k], ("frame %d decodes differently" % k, got[k], sent[k])
            assert recv[k] == sent_back[k], ("frame %d read back differently" % k)
        # Every part combination travelled, with and without the extra word.
        combos = {(tuple(g[n] != "00" * w for _, n, w in PARTS), g["extra"] is not None)
                  for g in got}
        assert len(combos) == 32, len(combos)
    print("ok: 32 frames decoded, 32 frames read back")
    lost_server()
    refused_names()


def serve(pipe_dir):
    """The listening socket and lock of \\\\.\\PIPE\\VADOV\\PYWIRE."""
    lock = open(os.path.join(pipe_dir, ".VADOV.PYWIRE.lock"), "w")
    fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(os.path.join(pipe_dir, "VADOV.PYWIRE"))
    listener.listen(1)
    listener.settimeout(10)
    return lock, listener


def lost_server():
    with tempfile.TemporaryDirectory() as tmp:
        pipe_dir = os.path.join(tmp, "pipes")
        os.mkdir(pipe_dir, 0o700)
        lock, listener = serve(pipe_dir)
        env = dict(os.environ, MIREL_PIPE_DIR=pipe_dir)
        client = subprocess.Popen([PEER, "client", "\\\\.\\PIPE\\VADOV\\PYWIRE"], env=env,
                                  stdout=subprocess.PIPE, text=True)
        conn, _ = listener.accept()
        conn.settimeout(10)
        read_exact(conn, 4)
        first = [decode_frame(conn)[2] for _ in range(32)]
        conn.close()  # lost with nothing answered

        conn, _ = listener.accept()
        conn.settimeout(10)
        (index,) = struct.unpack("<I", read_exact(conn, 4))
        assert index == 0, index
        again = [decode_frame(conn)[2] for _ in range(32)]
        assert again == first, "the unanswered IMMs are sent again as they were"
        for imm in again[:30]:
            conn.sendall(encode_frame(TO_CLIENT, 3, imm))
        # The server goes for good.
        listener.close()
        os.unlink(os.path.join(pipe_dir, "VADOV.PYWIRE"))
        conn.close()
        lock.close()

        out, _ = client.communicate(timeout=30)
        lines = out.splitlines()
        assert client.returncode == 6, (client.returncode, out[-300:])
        assert "RECONNECTING" in lines, out[-300:]
        assert "LOST 2 of 32 replies" in lines, out[-300:]
        assert len([l for l in lines if l.startswith("RECV ")]) == 30
    print("ok: reconnected, sent again, 2 lost replies reported")


def refused_names():
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, MIREL_PIPE_DIR=tmp)
        for name in ["PYWIRE", "\\\\otherhost\\pipe\\PYWIRE"]:
            r = subprocess.run([PEER, "server", name], env=env, capture_output=True, text=True,
                               timeout=10)
            assert r.returncode == 2 and "READY" not in r.stdout, (name, r.returncode, r.stdout)
            assert "not a pipe name" in r.stderr, r.stderr
        r = subprocess.run([PEER, "--help"], capture_output=True, text=True, timeout=10)
        assert r.returncode == 0 and r.stdout.startswith("usage:"), (r.returncode, r.stdout)
    print("ok: names that are not pipe names refused")


if __name__ == "__main__":
    main()
