#!/usr/bin/python3
"""libCallmux.so as an application sees it, loaded with ctypes.

Usage: callmux_check.py LIBCALLMUX VADOV MIREL-REG DEFAULT-SETTINGS MIREL-RING CALLMUX-LIST

- exports: the library's dynamic symbols are exactly the 18 PellMW_ names;
- struct service: a service written with Python's struct reads and writes
  every CallmuxHeader byte for byte (requests, replies, one-way messages,
  events, the handle's id on the wire, release closing the connection);
- vadov: the table filled by PellMW_GetCallmuxHandle against vadov as its
  own process, the idle nodes (the state machine's node list mapped by the
  kind table), then a softphone call (mirel-ring plays the agent, vadov's
  telephone answers after two rings and hangs up through vadov's world
  once the library and callmux-list have both seen the call active): the
  handler is called, the call is listed ringing, then active with its
  parties, then gone, and the old call object gives 3; callmux-list shows
  the same and ends cleanly on SIGINT.

Each case is a row of the run; waits have generous limits and nothing
asserts a duration. A failed case shows the last lines of vadov and
callmux-list.
"""
import ctypes
import os
import queue
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading

from mirel_check import Cases, Lines, eventually, hold_pipe_lock

LIB, VADOV, MIREL_REG, DEFAULTS, MIREL_RING, CALLMUX_LIST = sys.argv[1:7]
LIMIT = 60

FUNCTIONS = ["ReleaseCallmuxHandle", "GetNumberOfNodes", "GetNodeList", "GetNodeType",
             "GetNodeState", "GetNodeAvailability", "GetNodeProperty", "SetNodeProperty",
             "GetCallList", "GetCallState", "GetCallPartyList", "GetCallerId",
             "RegisterEventHandler", "GetCallRecordingParam", "SetCallRecordingParam",
             "StartCallRecording", "StopCallRecording"]
u32, vp = ctypes.c_uint32, ctypes.c_void_p
HANDLER = ctypes.CFUNCTYPE(None, u32, vp, vp)
SIGNATURES = {
    "ReleaseCallmuxHandle": (vp,),
    "GetNumberOfNodes": (vp,),
    "GetNodeList": (vp, ctypes.POINTER(vp), u32),
    "GetNodeType": (vp, vp, ctypes.POINTER(u32)),
    "GetNodeState": (vp, vp, ctypes.POINTER(u32)),
    "GetNodeAvailability": (vp, vp, ctypes.POINTER(u32)),
    "GetNodeProperty": (vp, vp, u32, vp),
    "SetNodeProperty": (vp, vp, u32, vp),
    "GetCallList": (vp, ctypes.POINTER(vp), u32),
    "GetCallState": (vp, vp, ctypes.POINTER(u32)),
    "GetCallPartyList": (vp, vp, ctypes.POINTER(vp), u32),
    "GetCallerId": (vp, vp, vp, vp),
    "RegisterEventHandler": (vp, HANDLER, vp),
    "GetCallRecordingParam": (vp, vp),
    "SetCallRecordingParam": (vp, vp),
    "StartCallRecording": (vp, vp),
    "StopCallRecording": (vp, vp),
}


class Table(ctypes.Structure):
    _fields_ = [("Size", u32), ("Handle", vp), ("Reserved", u32)] + [(f, vp) for f in FUNCTIONS]


class Api:
    """The functions as the table gives them, bound to its handle."""

    def __init__(self, lib):
        self.table = Table()
        self.table.Reserved = 0xCAFE
        get = lib.PellMW_GetCallmuxHandle
        get.restype, get.argtypes = vp, [ctypes.POINTER(Table)]
        self.handle = get(ctypes.byref(self.table))
        self.fn = {}
        for name in FUNCTIONS:
            proto = ctypes.CFUNCTYPE(u32, *SIGNATURES[name])
            self.fn[name] = proto(getattr(self.table, name)) if self.handle else None

    def __getattr__(self, name):
        fn = self.fn[name]
        return lambda *args: fn(self.handle, *args)

    def node_list(self, room=16):
        array = (vp * room)()
        r = self.GetNodeList(array, room)
        return r, [p for p in array if p]

    def call_list(self, room=16):
        array = (vp * room)()
        r = self.GetCallList(array, room)
        return r, [p for p in array if p]

    def parties(self, call, room=16):
        array = (vp * room)()
        r = self.GetCallPartyList(call, array, room)
        return r, [ident(p) for p in array if p]

    def node(self, p):
        values = []
        for name in ("GetNodeType", "GetNodeAvailability", "GetNodeState"):
            out = u32()
            assert self.fn[name](self.handle, p, ctypes.byref(out)) == 0
            values.append(out.value)
        return (ident(p),) + tuple(values)

    def call_state(self, p):
        out = u32(99)
        r = self.GetCallState(p, ctypes.byref(out))
        return r, out.value


def ident(p):
    """A node or call pointer points at its u32 id."""
    return u32.from_address(p).value


# The output of the programs the running case started, by name: their last
# lines are shown after a failure.
LOGS = {}


def program_logs():
    return "\n".join("--- %s ---\n%s" % (name, lines.tail()) for name, lines in LOGS.items())


CASES = Cases(program_logs)
case = CASES.run


def exports():
    out = subprocess.run(["nm", "-D", "--defined-only", LIB], check=True,
                         capture_output=True, text=True).stdout
    names = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
    expected = sorted(["PellMW_GetCallmuxHandle"] + ["PellMW_" + f for f in FUNCTIONS])
    assert names == expected, names


class FakeService:
    """\\\\.\\PIPE\\VADOV\\CALLMUX served by Python: a socket and its lock."""

    def __init__(self, pipes):
        os.makedirs(pipes, mode=0o700, exist_ok=True)
        self.lock = open(os.path.join(pipes, ".VADOV.CALLMUX.lock"), "w")
        hold_pipe_lock(self.lock)
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.bind(os.path.join(pipes, "VADOV.CALLMUX"))
        self.s.listen(4)
        self.s.settimeout(LIMIT)
        self.c = None
        self.buf = b""

    def accept(self):
        self.c, _ = self.s.accept()
        self.c.settimeout(LIMIT)

    def recv_exact(self, n):
        while len(self.buf) < n:
            d = self.c.recv(4096)
            if not d:
                raise EOFError
            self.buf += d
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read(self):
        head = self.recv_exact(32)
        return struct.unpack("<8I", head), self.recv_exact(struct.unpack_from("<I", head, 28)[0])

    def send(self, cmd, handle, kind, p1=0, p2=0, data=b""):
        self.c.sendall(struct.pack("<8I", cmd, handle, kind, p1, p2, 0, 0, len(data)) + data)

    def closed(self):
        try:
            return self.c.recv(1) == b""
        except (ConnectionResetError, socket.timeout):
            return False


def in_thread(fn, *args):
    result = queue.Queue()
    threading.Thread(target=lambda: result.put(fn(*args)), daemon=True).start()
    return result


def struct_service(lib, tmp):
    pipes = os.path.join(tmp, "fake-pipes")
    os.environ["MIREL_PIPE_DIR"] = pipes
    fake = FakeService(pipes)
    api = Api(lib)
    assert api.handle, "no handle"
    assert api.table.Size == ctypes.sizeof(Table) == 160, api.table.Size
    assert api.table.Handle == api.handle and api.table.Reserved == 0xCAFE
    fake.accept()
    events = []
    handler = HANDLER(lambda ev, msg, ctx: events.append(
        (ev, struct.unpack("<8I", ctypes.string_at(msg, 32)), ctx)))
    assert api.RegisterEventHandler(handler, 77) == 0

    # Node list: the request byte for byte; the reply as the state machine makes it.
    done = in_thread(api.node_list)
    (cmd, handle, kind, p1, p2, p3, p4, n), data = fake.read()
    assert (cmd, kind, p1, p2, p3, p4, n, data) == (0, 0, 0, 0, 0, 0, 0, b""), (cmd, kind)
    assert handle != 0
    entries = [(1, 1, 2, 0), (2, 2, 0, 9), (3, 5, 0, 0), (4, 4, 1, 0), (7, 3, 2, 5)]
    body = struct.pack("<I", len(entries)) + b"".join(struct.pack("<4I", *e) for e in entries)
    fake.send(12, 0, 2)  # an event first: the handler, not the answer
    fake.send(7, 0, 2, 1, 0)  # Cmd 7: dropped
    fake.send(0, handle, 1, data=body.ljust(260, b"\0"))
    r, nodes = done.get(timeout=LIMIT)
    assert r == 0
    got = [api.node(p) for p in nodes]
    assert got == [(1, 3, 2, 0), (2, 0, 0, 9), (3, 2, 0, 0), (4, 1, 1, 0), (7, 3, 0, 5),
                   (1007, 0, 2, 0)], got
    assert [(e[0], e[1][0], e[2]) for e in events] == [(1, 12, 77)], events

    # Call list and parties; start and stop recording carry Handle 0 and the call id.
    done = in_thread(api.call_list)
    head, _ = fake.read()
    fake.send(4, handle, 1, data=struct.pack("<5I", 2, 2, 1, 5, 3))
    r, calls = done.get(timeout=LIMIT)
    assert r == 0 and [ident(c) for c in calls] == [2, 5]
    done = in_thread(api.parties, calls[0])
    head, _ = fake.read()
    assert head[:4] == (6, handle, 0, 2), head
    fake.send(6, handle, 1, data=struct.pack("<3I", 2, 1, 4))
    assert done.get(timeout=LIMIT) == (0, [1])  # node 4 is not available
    assert api.StartCallRecording(calls[1]) == 0
    assert fake.read() == ((14, 0, 2, 5, 0, 0, 0, 0), b"")
    assert api.StopCallRecording(calls[0]) == 0
    assert fake.read() == ((15, 0, 2, 2, 0, 0, 0, 0), b"")

    # Node property 4 of the telephone: set sends the 24-byte block one-way.
    block = bytes(range(24))
    assert api.SetNodeProperty(nodes[0], 4, block) == 0
    assert fake.read() == ((3, handle, 2, 3, 4, 0, 0, 24), block)
    assert api.GetNodeProperty(nodes[1], 3, ctypes.create_string_buffer(300)) == 9

    # An empty call list ends the calls: the old object gives 3, nothing is sent.
    done = in_thread(api.call_list)
    fake.read()
    fake.send(4, handle, 1, data=struct.pack("<I", 0))
    assert done.get(timeout=LIMIT) == (0, [])
    assert api.call_state(calls[0])[0] == 3
    assert api.StartCallRecording(calls[0]) == 3
    assert api.GetCallerId(None, None, None) == 0
    assert api.ReleaseCallmuxHandle() == 0
    assert fake.closed()


def world(pipes, line):
    """One line to vadov's simulated world; its answer."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(LIMIT)
        s.connect(os.path.join(pipes, "VADOV.WORLD"))
        s.sendall((line + "\n").encode())
        answer = b""
        while not answer.endswith(b"\n"):
            d = s.recv(256)
            if not d:
                break
            answer += d
    return answer.decode().strip()


def with_vadov(lib, tmp):
    env = dict(os.environ, MIREL_REGISTRY=os.path.join(tmp, "reg.db"),
               MIREL_PIPE_DIR=os.path.join(tmp, "pipes"))
    os.environ.update(MIREL_REGISTRY=env["MIREL_REGISTRY"], MIREL_PIPE_DIR=env["MIREL_PIPE_DIR"])
    subprocess.run([MIREL_REG, "import", DEFAULTS], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    vadov = subprocess.Popen([VADOV, "--trace", "-", "--answer-after-rings", "2"], env=env,
                             stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
    LOGS["vadov"] = Lines(vadov.stderr, LIMIT)
    listing = None
    try:
        # vadov serves the call-manager pipe before its own thread has
        # registered with the driver as client 1; a request relayed before
        # then never reaches the driver and is never answered.
        assert LOGS["vadov"].wait("Registration for Client#1"), "vadov never registered client 1"
        api = eventually("a handle", lambda: (lambda a: a if a.handle else None)(Api(lib)),
                         alive=[vadov], limit=LIMIT)
        events = queue.Queue()
        handler = HANDLER(lambda ev, msg, ctx: events.put(struct.unpack_from("<I", ctypes.string_at(msg, 4))[0]))
        assert api.RegisterEventHandler(handler, None) == 0

        # Idle: the state machine's four nodes by the kind table; no call.
        r, nodes = api.node_list()
        assert r == 0
        got = [api.node(p) for p in nodes]
        assert got == [(1, 3, 2, 0), (2, 0, 0, 9), (3, 2, 0, 0), (4, 1, 1, 0)], got
        assert api.GetNumberOfNodes() == 3
        assert api.call_list() == (0, [])
        small = (vp * 2)()
        assert api.GetNodeList(small, 2) == 2

        listing = subprocess.Popen([CALLMUX_LIST], env=env, stdout=subprocess.PIPE)
        listed = LOGS["callmux-list"] = Lines(listing.stdout, LIMIT)
        # Its first listing shows the telephone idle only if it comes before the ring.
        assert listed.wait("NODE id=1 type=3 availability=2 state=0"), "callmux-list: no idle list"
        ring = subprocess.Popen([MIREL_RING], env=env, stdout=subprocess.DEVNULL)

        def call_in_state(state):
            r, calls = api.call_list()
            return calls[0] if r == 0 and len(calls) == 1 and api.call_state(calls[0]) == (0, state) else None

        assert events.get(timeout=LIMIT) == 12  # the handler runs on the ring
        ringing = eventually("the call ringing", lambda: call_in_state(1), alive=[vadov],
                             limit=LIMIT)
        assert ident(ringing) == 2  # the VoIP call
        active = eventually("the call answered", lambda: call_in_state(3), alive=[vadov],
                            limit=LIMIT)
        assert active == ringing
        # Its parties: the telephone and the softphone (not available
        # until the agent connects it, so not copied, but counted).
        assert api.parties(active) == (0, [1])
        assert api.parties(active, 1)[0] == 2
        # The telephone hangs up once callmux-list has listed the call active
        # too (however late either came to look).
        assert listed.wait("CALL id=2 state=3 "), "callmux-list never listed the call active"
        assert world(env["MIREL_PIPE_DIR"], "hook on") == "ok"
        eventually("the call gone", lambda: api.call_list() == (0, []), alive=[vadov],
                   limit=LIMIT)
        assert api.call_state(active)[0] == 3
        assert api.parties(active)[0] == 3
        assert ring.wait(timeout=LIMIT) == 0
        assert api.ReleaseCallmuxHandle() == 0

        listing.send_signal(signal.SIGINT)
        assert listing.wait(timeout=LIMIT) == 0, listing.returncode
        assert listed.ended.wait(LIMIT), "callmux-list's output did not end"
        for line in ["NODE id=1 type=3 availability=2 state=0", "EVENT cmd=12",
                     "CALL id=2 state=1 parties=1", "CALL id=2 state=3 parties=1"]:
            assert line in listed.lines, line
    finally:
        if listing is not None and listing.poll() is None:
            listing.kill()
        vadov.send_signal(signal.SIGTERM)
        vadov.wait(timeout=LIMIT)


def main():
    tmp = tempfile.mkdtemp(prefix="callmux-check-")
    try:
        lib = ctypes.CDLL(LIB)
        case("exports: exactly the 18 PellMW_ names", exports)
        case("struct service: the wire byte for byte", lambda: struct_service(lib, tmp))
        case("vadov: nodes, events, a call ringing, active and gone", lambda: with_vadov(lib, tmp))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{CASES.failures} failed")
    return CASES.exit_code()


if __name__ == "__main__":
    sys.exit(main())
