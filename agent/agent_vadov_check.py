#!/usr/bin/python3
"""The agent against vadov on the simulated adapter, each a process of its own.

Usage: agent_vadov_check.py MIRELAGENT VADOV MIREL-REG DEFAULT-SETTINGS MIREL-DESKTOP

A watcher speaks to vadov's I/O manager pipe as client 4 with Python's
struct and sees what the agent sends to the state machine (the queue copies
the agent's messages to the other clients): the full reload {4, 2, 0}, the
copy of AgentAlive {3, 1, 0}, then for SoftPhoneType 8 {3, 1, 6} and {3, 1, 1}
on the adapter's attach, for 9 {3, 1, 7} and {3, 1, 1}. Started before vadov,
the agent sends the reload and AgentAlive once its connection is up. Every
wait has a generous limit; no case asserts a duration. Last, the events log
saved through the dialog (worked with mirel-desktop) starts with the date as
C's strftime writes "%A, %B %d, %Y" in the C locale.
"""
import locale
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

from mirel_check import Cases, Lines, agent_environment

AGENT, VADOV, MIREL_REG, DEFAULTS, DESKTOP = sys.argv[1:6]
LIMIT = 60.0


class Watcher:
    """I/O manager client 4: collects the IMMs it receives as (type, message, info)."""

    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.connect(path)
        self.s.settimeout(LIMIT)
        self.s.sendall(struct.pack("<I", 4))
        self.buf = b""
        # The driver's NOTIFY_OPEN_DEVICE is the first IMM a client gets once
        # it is registered: from then on it sees the agent's messages, so the
        # agent starts only after it.
        self.early = []
        while (1, 7, 0) not in self.early:
            f = self.frame()
            if struct.unpack_from("<I", f, 8)[0] == 3:
                self.early.append(struct.unpack_from("<3I", f, 12))

    def frame(self):
        while True:
            if len(self.buf) >= 28:
                size = struct.unpack_from("<I", self.buf)[0]
                if len(self.buf) >= size:
                    f, self.buf = self.buf[:size], self.buf[size:]
                    return f
            d = self.s.recv(65536)
            if not d:
                raise EOFError
            self.buf += d

    def until(self, wanted, pair):
        """Reads IMMs until each of wanted has come (in any order: the
        connection's report and the adapter's attach run on two threads)
        and the two of pair have come one right after the other."""
        seen = list(self.early)
        deadline = time.monotonic() + LIMIT
        while True:
            # The pair among the agent's own messages (the state machine's
            # call-manager events come in between).
            agent = [imm for imm in seen if imm[0] == 3]
            done = all(w in seen for w in wanted) and any(
                agent[i:i + 2] == list(pair) for i in range(len(agent)))
            if done:
                return seen
            assert time.monotonic() < deadline, seen
            try:
                f = self.frame()
            except socket.timeout:
                raise AssertionError(("no IMM within the limit", seen)) from None
            ident = struct.unpack_from("<I", f, 8)[0]
            if ident == 3:
                seen.append(struct.unpack_from("<3I", f, 12))

    def close(self):
        self.s.close()


def environment(tmp, index):
    return agent_environment(tmp, index, MIREL_REG, DEFAULTS)


def start_vadov(env):
    vadov = subprocess.Popen([VADOV, "--trace", "-"], env=env, stderr=subprocess.PIPE)
    log = Lines(vadov.stderr, LIMIT)
    assert log.wait("VADOV: ready"), "vadov did not start"
    return vadov, log


def start_agent(env):
    agent = subprocess.Popen([AGENT], env=env, stderr=subprocess.PIPE)
    return agent, Lines(agent.stderr, LIMIT)


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    return proc.wait(timeout=LIMIT)


def vadov_first(index, status):
    tmp = tempfile.mkdtemp(prefix="agent-vadov-")
    env = environment(tmp, index)
    vadov, vlog = start_vadov(env)
    agent = None
    try:
        watcher = Watcher(os.path.join(env["MIREL_PIPE_DIR"], "VADOV.IOMAN"))
        agent, alog = start_agent(env)
        try:
            seen = watcher.until([(4, 2, 0), (3, 1, 0)], [(3, 1, status), (3, 1, 1)])
        except AssertionError as e:
            raise AssertionError((e.args, "agent:", alog.tail(), "vadov:", vlog.tail())) from None
        assert alog.wait("InitializeSoftPhone: SP = %d:  created" % index), alog.tail()
        watcher.close()
        assert stop(agent) == 0, alog.tail()
        assert alog.wait("MirelAgent Application InitInstance() Finished!"), alog.tail()
        return seen
    finally:
        if agent is not None and agent.poll() is None:
            agent.kill()
        stop(vadov)


def agent_first():
    tmp = tempfile.mkdtemp(prefix="agent-vadov-")
    env = environment(tmp, 8)
    agent, alog = start_agent(env)
    vadov = None
    try:
        # Nothing to connect to: the requests of the start are refused.
        assert alog.wait("InitializeSoftPhone: SP = 11: NOT created"), alog.tail()
        vadov, vlog = start_vadov(env)
        # Once connected, the reload and AgentAlive go out; the softphone
        # selection is read on the next retry, and the adapter's attach
        # brings the TAM's notifications to the state machine.
        assert alog.wait("IOMAN: Phase: 2 => 3"), alog.tail()
        up = alog.index("IOMAN: Phase: 2 => 3")
        # The connection's AgentAlive is the one after its reload: the start's
        # own AgentAlive line can come after the connection is up when the
        # start's thread ran late, before the connection's thread sent anything.
        reload_line = alog.wait_after("IOMAN: non-IMM Message sent to Bus", up)
        alive = alog.wait_after("CMirelApiClient::Init()    NotifyAgentStatus, AgentAlive",
                                reload_line)
        assert reload_line > up and alive > reload_line, alog.tail()
        assert alog.wait("InitializeSoftPhone: SP = 8:  created"), alog.tail()
        assert vlog.wait("STATE_MACHINE: AgentConnectedToVoip"), vlog.tail()
        assert stop(agent) == 0, alog.tail()
    finally:
        if agent.poll() is None:
            agent.kill()
        if vadov is not None:
            stop(vadov)


def saved_log_header():
    tmp = tempfile.mkdtemp(prefix="agent-save-")
    env = environment(tmp, 8)
    agent, alog = start_agent(env)
    path = os.path.join(tmp, "saved.log")
    try:
        assert alog.wait("InitializeSoftPhone: SP = 11: NOT created"), alog.tail()
        before = time.localtime()
        click = subprocess.Popen([DESKTOP, "click", "MirelAgent", "1012"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + LIMIT
        while subprocess.run([DESKTOP, "answer", "Save log file as", path], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            assert time.monotonic() < deadline, "no save dialog"
            assert click.poll() is None, click.stderr.read()
        assert click.wait(timeout=LIMIT) == 0
        after = time.localtime()
        with open(path) as f:
            first = f.readline().rstrip("\n")
            second = f.readline()
        locale.setlocale(locale.LC_TIME, "C")
        dates = {time.strftime("%A, %B %d, %Y", t) for t in (before, after)}
        assert first in {"MirelAgent Log file, Created on: " + d for d in dates}, first
        assert second == "\n", second
        assert stop(agent) == 0, alog.tail()
    finally:
        if agent.poll() is None:
            agent.kill()


CASES = Cases()
case = CASES.run


case("TAM: reload, AgentAlive, AgentNoSoftPhone, AgentConnectedToVoip", lambda: vadov_first(8, 6))
case("Transparent: AgentTransparentSoftPhone, AgentConnectedToVoip", lambda: vadov_first(9, 7))
case("agent started before vadov", agent_first)
case("saved log header", saved_log_header)
sys.exit(CASES.exit_code())
