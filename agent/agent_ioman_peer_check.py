#!/usr/bin/python3
"""MirelAgent against a stand-in adapter service written with Python's struct.

Usage: agent_ioman_peer_check.py MIRELAGENT MIREL-SOFTPHONE MIREL-REG DEFAULT-SETTINGS

This script serves the hardware enumerator's pipe (one adapter, its software
key) and the I/O manager's pipe in a private pipe folder. The agent connects
as client 0; the stand-in tells it the adapter is there (LowCost 0, device
present, NOTIFY_OPEN_DEVICE), and a scripted Skype (mirel-softphone) rings a
PSTN call. The peer takes its steps from standard input. In the first case
the call starts once this service has the agent's AgentAlive and the
adapter's attach; in the second it rings before the I/O manager's pipe is
there at all, and the agent's ringing waits for its connection. Every IMM the
agent sends is rebuilt from its bus frame into the 620 bytes of the record and unpacked with struct as "<III32s32s32s512s":
each text field holds its NUL within its 32 bytes, and Str3 holds MMDDhhmm
(the local time of the call) on the RINGING event only, empty elsewhere.
Waits have generous limits; no case asserts a duration.
"""
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from mirel_check import ADAPTER_KEY, Cases, Lines, agent_environment, hold_pipe_lock, recv_exact

AGENT, SOFTPHONE, MIREL_REG, DEFAULTS = sys.argv[1:5]
LIMIT = 60.0
HEADER = struct.Struct("<7I")  # Size, Address, Id, Param0..3
IMM = struct.Struct("<III32s32s32s512s")
PARTS = ((0x01, 32), (0x02, 32), (0x04, 32), (0x08, 512))  # Str1, Str2, Str3, Data
EXTRA = 0x10
ID_ADAPTOR_INFO, ID_GENERIC, ID_IMM, ID_DEVICE_PRESENT = 1, 2, 3, 4


def serve_hwenum(listener):
    """One adapter: code 1 counts it, code 2 gives its key within the buffer."""
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        with conn:
            try:
                while True:
                    size, code, index, buffer_size = struct.unpack("<4I", recv_exact(conn, 16))
                    key = ADAPTER_KEY.encode() + b"\0"
                    if size == 16 and code == 1:
                        conn.sendall(struct.pack("<4I", 16, 0, 0, 1))
                    elif size == 16 and code == 2 and index == 0 and len(key) <= buffer_size:
                        conn.sendall(struct.pack("<4I", 16 + len(key), 0, 0, len(key)) + key)
                    else:
                        conn.sendall(struct.pack("<4I", 16, 0, 1, 0))
            except (EOFError, OSError):
                pass


def imm_from_frame(header, data):
    """The 620-byte record of a bus frame's compact IMM, and its extra word."""
    _, _, _, itype, message, info, flags = header
    record = bytearray(IMM.size)
    struct.pack_into("<III", record, 0, itype, message, info)
    at, pos = 12, 0
    for flag, size in PARTS:
        if flags & flag:
            assert pos + size <= len(data), ("a part beyond the frame", flags, len(data))
            record[at:at + size] = data[pos:pos + size]
            pos += size
        at += size
    extra = None
    if flags & EXTRA:
        extra = struct.unpack_from("<I", data, pos)[0]
        pos += 4
    assert pos == len(data), ("bytes after the parts", flags, len(data))
    return bytes(record), extra


class Service:
    """The I/O manager pipe: takes client 0, reads its frames, sends IMMs."""

    def __init__(self, listener):
        self.listener = listener
        self.conn = None
        self.imms = []  # (time.time(), unpacked IMM)
        self.generic = []  # Param0 of Id 2 frames
        self.ended = False  # the agent's connection has ended
        self.cond = threading.Condition()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        try:
            conn, _ = self.listener.accept()
            index = struct.unpack("<I", recv_exact(conn, 4))[0]
            assert index == 0, index
            with self.cond:
                self.conn = conn
                self.cond.notify_all()
            self.send(ID_ADAPTOR_INFO, 0)  # LowCost 0
            self.send(ID_DEVICE_PRESENT, 1)
            opened = False
            while True:
                head = HEADER.unpack(recv_exact(conn, HEADER.size))
                assert 28 <= head[0] <= 640, head
                data = recv_exact(conn, head[0] - 28)
                assert head[1] == 1000 * 65536, ("the client's address", head)
                with self.cond:
                    if head[2] == ID_IMM:
                        record, _ = imm_from_frame(head, data)
                        self.imms.append((time.time(), IMM.unpack(record)))
                    elif head[2] == ID_GENERIC:
                        self.generic.append(head[3])
                    self.cond.notify_all()
                # The adapter opens once the client's connection is up (its
                # reload is the first frame it sends then): what it answers
                # is not refused as sent before the connection.
                if not opened:
                    opened = True
                    self.send(ID_IMM, 1, 7, 0, 0)  # MSG_TYPE_HW_EVENT NOTIFY_OPEN_DEVICE
        except (EOFError, OSError):
            pass
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def send(self, ident, p0, p1=0, p2=0, p3=0):
        self.conn.sendall(HEADER.pack(28, 1000, ident, p0, p1, p2, p3))

    def wait_for(self, predicate):
        """True once predicate(imms) holds; False when the agent's connection
        ends first or the limit passes."""
        with self.cond:
            self.cond.wait_for(lambda: predicate(self.imms) or self.ended, timeout=LIMIT)
            return predicate(self.imms)


def field(raw):
    return raw.split(b"\0", 1)[0].decode("latin-1")


def serve(pipes, name):
    """A pipe served as the pipe layer serves it: the socket, and its lock
    file held by the server (clients check both); (listener, lock)."""
    lock = os.open(os.path.join(pipes, "." + name + ".lock"), os.O_RDWR | os.O_CREAT, 0o600)
    hold_pipe_lock(lock)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(os.path.join(pipes, name))
    s.listen(4)
    return s, lock


# Skype's side of an incoming PSTN call up to its ringing (the agent sends
# CALL_STATUS_RINGING once it has the caller's number), and its end.
CALL_RINGS = ["send \"USERSTATUS ONLINE\"",
              "send \"CALL 12 STATUS RINGING\"",
              "expect \"get call 12 type\"",
              "send \"CALL 12 TYPE INCOMING_PSTN\"",
              "expect \"get call 12 partner_handle\"",
              "send \"CALL 12 PARTNER_HANDLE +4930555\"",
              "expect \"get call 12 pstn_number\"",
              "send \"CALL 12 PSTN_NUMBER +4930555\""]
CALL_ENDS = ["send \"CALL 12 STATUS FINISHED\""]


class Session:
    """The hardware enumerator served, a scripted Skype, the agent; the I/O
    manager's pipe served at once or only when open_service() is called."""

    def __init__(self, serve_at_once):
        tmp = tempfile.mkdtemp(prefix="agent-ioman-")
        self.env = agent_environment(tmp, 0, MIREL_REG, DEFAULTS)
        self.pipes = self.env["MIREL_PIPE_DIR"]
        os.makedirs(self.pipes, mode=0o700)
        self.listeners, self.locks = [], []
        self.service = None
        self.agent = None
        self.alog = None
        hwenum = self._serve("VADOV.HWENUM")
        threading.Thread(target=serve_hwenum, args=(hwenum,), daemon=True).start()
        if serve_at_once:
            self.open_service()
        self.peer = subprocess.Popen([SOFTPHONE, "skype"], env=self.env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.plog = Lines(self.peer.stdout, LIMIT)

    def _serve(self, name):
        listener, lock = serve(self.pipes, name)
        self.listeners.append(listener)
        self.locks.append(lock)
        return listener

    def open_service(self):
        self.service = Service(self._serve("VADOV.IOMAN"))

    def steps(self, *lines):
        self.peer.stdin.write(("\n".join(lines) + "\n").encode())
        self.peer.stdin.flush()

    def start_agent(self):
        """The agent, once Skype is ready; Skype attaches when it discovers."""
        assert self.plog.wait("ready"), self.plog.tail()
        self.steps("discovered within=%d" % (LIMIT * 1000),
                   "expect \"search friends\" within=%d" % (LIMIT * 1000))
        self.agent = subprocess.Popen([AGENT], env=self.env, stderr=subprocess.PIPE)
        self.alog = Lines(self.agent.stderr, LIMIT)

    def wait_for(self, wanted):
        """Until the service has every (type, message, info) of wanted."""
        came = self.service.wait_for(
            lambda imms: all(w in [i[0:3] for _, i in imms] for w in wanted))
        assert came, (wanted, [i[0:3] for _, i in self.service.imms], self.alog.tail(),
                      self.plog.tail())

    def end(self):
        """Skype's script has passed and the agent ends cleanly on SIGTERM."""
        self.peer.stdin.close()
        assert self.peer.wait(timeout=LIMIT) == 0, self.plog.tail()
        self.agent.send_signal(signal.SIGTERM)
        assert self.agent.wait(timeout=LIMIT) == 0, self.alog.tail()

    def close(self):
        for proc in (self.agent, self.peer):
            if proc is not None and proc.poll() is None:
                proc.kill()
        for s in self.listeners:
            s.close()
        for lock in self.locks:
            os.close(lock)


def skype_rings_a_pstn_call():
    session = Session(serve_at_once=True)
    try:
        session.start_agent()
        # The call waits for the agent's connection to this service and the
        # adapter's attach (the jack-swap check it answers with).
        session.wait_for([(3, 1, 0), (1, 6, 0)])
        session.steps(*CALL_RINGS, *CALL_ENDS)
        session.peer.stdin.close()
        # AgentAlive, the jack-swap check on the adapter's attach, the user
        # online, the call ringing and finished (the service's frames and
        # Skype's notifications reach the agent on threads of their own: in
        # no fixed order).
        session.wait_for([(3, 1, 0), (1, 6, 0), (3, 1, 1), (0, 4, 12), (0, 9, 12)])
        assert session.peer.wait(timeout=LIMIT) == 0, session.plog.tail()
        service = session.service
        with service.cond:
            imms = list(service.imms)
            generic = list(service.generic)
        assert 0xF000000E in generic, ("no full reload (Id 2 NOTIFY_REGISTRY_CHANGES)", generic)
        for at, (itype, message, info, str1, str2, str3, _) in imms:
            binary = itype == 3 and message == 4  # PlaybackSignalRequest: words in Str1
            for name, raw in (("Str1", str1), ("Str2", str2), ("Str3", str3)):
                assert binary or b"\0" in raw, ("unterminated", name, (itype, message, info), raw)
            ringing = (itype, message) == (0, 4)
            if ringing:
                assert re.fullmatch(r"\d{8}", field(str3)), ("Str3 of RINGING", str3)
                near = {time.strftime("%m%d%H%M", time.localtime(at + d)) for d in (-60, 0)}
                assert field(str3) in near, (field(str3), near)
                assert (field(str1), field(str2)) == ("4930555", "+4930555"), (str1, str2)
            else:
                assert str3 == bytes(32), ("Str3 outside RINGING", (itype, message, info), str3)
        session.agent.send_signal(signal.SIGTERM)
        assert session.agent.wait(timeout=LIMIT) == 0, session.alog.tail()
    finally:
        session.close()


def a_call_rings_before_the_service_answers():
    """Skype attaches and its call rings while the agent's I/O manager has no
    connection yet (the service's pipe is not there until the agent has sent
    the ringing): the ringing reaches the service once the connection is up,
    after the connection's AgentAlive and before the call's end."""
    session = Session(serve_at_once=False)
    try:
        session.start_agent()
        session.steps(*CALL_RINGS)
        sent = "[AG-->SM]==>MSG_TYPE_CALL_EVENT: CALL_STATUS_RINGING, info:12, buffer:4930555"
        assert session.alog.wait(sent), (session.alog.tail(), session.plog.tail())
        session.open_service()
        session.wait_for([(3, 1, 0), (0, 4, 12)])
        session.steps(*CALL_ENDS)
        session.wait_for([(0, 9, 12)])
        with session.service.cond:
            order = [i[0:3] for _, i in session.service.imms]
            ringing = [i for _, i in session.service.imms if i[0:2] == (0, 4)]
        assert order.index((3, 1, 0)) < order.index((0, 4, 12)) < order.index((0, 9, 12)), order
        assert len(ringing) == 1, order
        assert (field(ringing[0][3]), field(ringing[0][4])) == ("4930555", "+4930555"), ringing
        assert re.fullmatch(r"\d{8}", field(ringing[0][5])), ringing
        session.end()
    finally:
        session.close()


def main():
    cases = Cases()
    cases.run("a Skype call's IMMs unpacked by a stand-in service", skype_rings_a_pstn_call)
    cases.run("a Skype call that rings before the service answers rings once it does",
              a_call_rings_before_the_service_answers)
    return cases.exit_code()


if __name__ == "__main__":
    sys.exit(main())
