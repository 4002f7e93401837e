#!/usr/bin/python3
"""A peer written with Python's struct plays the programs against vadov.

Usage: vadov_peer_check.py VADOV MIREL-REG DEFAULT-SETTINGS

The I/O manager pipe: the hello and the adapter's first frames, a second
connection for a taken index and a bad index refused, requests refused or
served, a malformed frame ending the connection and a reconnect starting
clean; the hardware enumerator's answers; the call-manager pipe relaying
to the driver (replies to the asking connection with its own handle, the
card's node property 1, an oversized message refused); the device-absent
report when vadov stops. Each case is a row of a table; every wait has a generous limit and no case asserts a duration.
"""
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

from ioman_peer import Conn, generic, imm_frame, opening, to_client, to_service, until_imm
from mirel_check import Cases, Lines

VADOV, MIREL_REG, DEFAULTS = sys.argv[1:4]
LIMIT = 10.0


CASES = Cases()
case = CASES.run


def main():
    tmp = tempfile.mkdtemp(prefix="vadov-peer-")
    env = dict(os.environ, MIREL_REGISTRY=os.path.join(tmp, "reg.db"),
               MIREL_PIPE_DIR=os.path.join(tmp, "pipes"))
    subprocess.run([MIREL_REG, "import", DEFAULTS], env=env, check=True)
    vadov = subprocess.Popen([VADOV, "--trace", "-"], env=env, stderr=subprocess.PIPE)
    log = Lines(vadov.stderr, LIMIT)
    if not log.wait("VADOV: ready"):
        print("FAIL vadov did not start")
        return 1
    pipes = env["MIREL_PIPE_DIR"]
    ioman = os.path.join(pipes, "VADOV.IOMAN")
    hwenum = os.path.join(pipes, "VADOV.HWENUM")
    callmux = os.path.join(pipes, "VADOV.CALLMUX")
    agent = Conn(ioman, 0)

    def hello_and_first_frames():
        opening(agent, 0)

    def taken_and_bad_indexes():
        for index in (0, 1, 5, 0xFFFFFFFF):  # 1: the call-manager pipe's client
            c = Conn(ioman, index)
            assert c.closed(), index
            c.close()

    def full_reload_reaches_the_client():
        agent.send(generic(0, 0xF000000E))
        until_imm(agent, 4, 2, 0)

    def refused_requests_leave_the_connection():
        agent.send(generic(0, 0xF000000D))  # unregister: not a program's request
        agent.send(imm_frame(0, 3, 1, 0, extra=0xF000000C))  # wrong extra code
        agent.send(generic(0, 0xF0000011))  # partial reload: served, no message
        agent.send(imm_frame(0, 10, 0, 0))  # an API request reaches the state machine
        agent.send(generic(0, 0xF000000E))
        until_imm(agent, 4, 2, 0)

    def monitor_and_watcher_get_the_agents_copy():
        # A client's Id 1 follows its registration with the driver, which
        # copies the agent's messages to clients 3 and 4 only while they are
        # registered: what the agent sends once Id 1 came is never missed
        # (the whole-stack runner starts the agent after its watcher's Id 1).
        for index in (3, 4):
            c = Conn(ioman, index)
            first = c.frame()
            assert first[:3] == (to_client(index), 1, 0), first
            agent.send(imm_frame(0, 3, 1, 0))  # AgentAlive
            until_imm(c, 3, 1, 0)
            c.close()

    def bad_frame_ends_and_reconnect_is_clean():
        agent.send(struct.pack("<7I", 12, to_service(0), 3, 0, 0, 0, 0))  # Size below 28
        deadline = time.monotonic() + LIMIT
        while True:
            try:
                agent.frame()
            except (EOFError, ConnectionResetError):
                break
            assert time.monotonic() < deadline
        agent.close()
        # The service releases index 0 once it has seen the end.
        assert log.wait("VADOV: IOMAN: client 0 disconnected")
        again = Conn(ioman, 0)
        opening(again, 0)
        agent_ref.append(again)

    def hwenum_table():
        rows = [
            # Size, Code, Index, BufferSize -> Status zero?, Value, data
            ((16, 1, 0, 0), True, 1, b""),
            ((16, 2, 0, 200), True, 83, b"SYSTEM\\CurrentControlSet\\Control\\Class\\"
             b"{55280429-413E-460F-A31A-E19314823119}\\0000\x00"),
            ((16, 2, 0, 82), False, 83, b""),
            ((16, 2, 1, 200), False, 83, b""),
            ((16, 3, 0, 200), False, 0, b""),
            ((16, 0x08000001, 0, 0), False, 0, b""),
        ]
        c = Conn(hwenum)
        for request, ok, value, data in rows:
            c.send(struct.pack("<4I", *request))
            size, _, status, got = struct.unpack("<4I", c.recv_exact(16))
            body = c.recv_exact(size - 16)
            assert (status == 0) == ok and got == value and body == data, (request, status, got)
        c.send(struct.pack("<4I", 8, 1, 0, 0))  # a record of the wrong size ends it
        size, _, status, _ = struct.unpack("<4I", c.recv_exact(16))
        assert status != 0 and size == 16
        assert c.closed()

    def callmux_message(c):
        """The next reply on a call-manager connection (notifications skipped)."""
        while True:
            head = struct.unpack("<8I", c.recv_exact(32))
            data = c.recv_exact(head[7])
            if head[2] != 2:
                return head, data

    def callmux_ends(c):
        """True when the connection ends with nothing before but notifications.
        A reset is an end too: vadov closes without reading the rest of what
        it refused, and the socket then resets."""
        try:
            while True:
                head = struct.unpack("<8I", c.recv_exact(32))
                c.recv_exact(head[7])
                if head[2] != 2:
                    return False
        except (EOFError, ConnectionResetError):
            return True
        except socket.timeout:
            return False

    def callmux_relay():
        # The pipe is served before vadov's call-manager thread has registered
        # with the driver as client 1; what it relays before then is lost.
        assert log.wait("Registration for Client#1")
        a, b = Conn(callmux), Conn(callmux)
        # The same handle value on two connections: each gets its own reply.
        for c in (a, b):
            c.send(struct.pack("<8I", 0, 7, 0, 0, 0, 0, 0, 0))
        for c in (a, b):
            head, data = callmux_message(c)
            assert (head[0], head[1], head[2], head[7]) == (0, 7, 1, 260), head
            count = struct.unpack_from("<I", data)[0]
            kinds = [struct.unpack_from("<2I", data, 4 + 16 * i) for i in range(count)]
            assert kinds == [(1, 1), (2, 2), (3, 5), (4, 4)], kinds
        # Node property 1 is the card's answer: u32 24, then five values.
        a.send(struct.pack("<8I", 3, 9, 0, 0, 1, 0, 0, 0))
        head, data = callmux_message(a)
        assert (head[0], head[1], head[2], head[4], head[7]) == (3, 9, 1, 1, 24), head
        assert struct.unpack_from("<I", data)[0] == 24
        # 481 data bytes do not fit the driver's record: refused, closed.
        a.send(struct.pack("<8I", 0, 1, 0, 0, 0, 0, 0, 481) + bytes(481))
        assert callmux_ends(a)  # a notification of the tick may still come first
        assert log.wait("VADOV: CALLMUX: message Cmd=0 with DataLen 481 refused")
        b.send(struct.pack("<8I", 4, 8, 0, 0, 0, 0, 0, 0))
        head, data = callmux_message(b)
        assert (head[0], head[1], head[7], data[:4]) == (4, 8, 132, bytes(4)), head
        b.close()

    agent_ref = []
    case("IOMAN: hello, Id 1, Id 4 {1}, NOTIFY_OPEN_DEVICE", hello_and_first_frames)
    case("IOMAN: a taken index and bad indexes are refused", taken_and_bad_indexes)
    case("IOMAN: full reload broadcasts {4, 2, 0}", full_reload_reaches_the_client)
    case("IOMAN: refused requests leave the connection", refused_requests_leave_the_connection)
    case("IOMAN: the monitor and a watcher get the agent's copy once their Id 1 came",
         monitor_and_watcher_get_the_agents_copy)
    case("IOMAN: a bad frame ends it; the reconnect starts clean",
         bad_frame_ends_and_reconnect_is_clean)
    case("HWENUM: count, key, refusals", hwenum_table)
    case("CALLMUX: replies to their connection, node property 1, an oversized one ends it",
         callmux_relay)

    def stop_reports_absent():
        c = agent_ref[0]
        vadov.send_signal(signal.SIGTERM)
        while True:
            f = c.frame()
            if f[1] == 4:
                assert f[2] == 0, f
                break
        assert vadov.wait(timeout=LIMIT) == 0

    case("IOMAN: vadov stopping sends Id 4 {0}", stop_reports_absent)
    if vadov.poll() is None:
        vadov.kill()
        vadov.wait()
    if CASES.failures:
        print(log.tail(60))
    print("%d failed" % CASES.failures)
    return CASES.exit_code()


sys.exit(main())
