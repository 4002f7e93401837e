#!/usr/bin/python3
"""vadov held at its limits by idle clients of its pipe VADOV\\WORLD.

Usage: vadov_limits_check.py VADOV MIREL-REG DEFAULT-SETTINGS

Each case starts a vadov of its own (private registry and pipe folder) and
holds the world pipe with idle connections, at the pipe's instance limit
(255) or at vadov's open-file limit (a low RLIMIT_NOFILE). Checked in CPU
time and wake-ups while this check itself uses 0.3 s of CPU, never in wall
time: the threads of held connections do not wake, no thread of vadov spins;
vadov says so in one line; once the connections end, a new client is
answered. Each case is a row of a table; every wait has a generous limit and
no case asserts a duration.
"""
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time

from mirel_check import Cases, Lines, eventually

VADOV, MIREL_REG, DEFAULTS = sys.argv[1:4]
LIMIT = 60.0
WINDOW = 0.3  # CPU seconds of this check's own thread


def start(files=None):
    """A vadov of its own, its trace on standard error, with at most files
    open files; the process, its lines and the world pipe's socket."""
    tmp = tempfile.mkdtemp(prefix="vadov-limits-")
    env = dict(os.environ, MIREL_REGISTRY=os.path.join(tmp, "reg.db"),
               MIREL_PIPE_DIR=os.path.join(tmp, "pipes"))
    subprocess.run([MIREL_REG, "import", DEFAULTS], env=env, check=True,
                   stdout=subprocess.DEVNULL)

    def limit():
        if files is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))

    vadov = subprocess.Popen([VADOV, "--trace", "-"], env=env, stderr=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, preexec_fn=limit)
    log = Lines(vadov.stderr, LIMIT)
    assert log.wait("VADOV: ready"), "vadov did not start:\n" + log.tail()
    return vadov, log, os.path.join(env["MIREL_PIPE_DIR"], "VADOV.WORLD")


def open_files(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def threads(pid):
    """Each thread's (context switches, nanoseconds on a processor)."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                switches = sum(int(line.split()[1]) for line in f
                               if "ctxt_switches:" in line)
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                ran = int(f.read().split()[0])
        except OSError:
            continue  # ended meanwhile
        out[tid] = (switches, ran)
    return out


def window(pid):
    """vadov's threads before and after this thread has used WINDOW seconds
    of CPU: a span in CPU time, whatever the machine's load."""
    before = threads(pid)
    start_cpu = time.thread_time()
    while time.thread_time() - start_cpu < WINDOW:
        pass
    return before, threads(pid)


def hold(vadov, world, n):
    """n idle clients of the world pipe (those vadov does not take wait in
    the socket's backlog; a full backlog is waited out within the limit)."""
    conns = []
    for _ in range(n):
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.setblocking(False)

        def connected(c=c):
            try:
                c.connect(world)
                return True
            except BlockingIOError:
                return False

        eventually("room in the world pipe's backlog", connected, [vadov], LIMIT, pause=0.001)
        conns.append(c)
    return conns


def said_once_and_served_again(log, said, conns, world):
    """vadov has said it, and once the held clients have gone a new
    client's "state" is answered, with nothing said again."""
    assert log.wait(said), log.tail()
    for c in conns:
        c.close()
    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    c.settimeout(LIMIT)
    c.connect(world)
    c.sendall(b"state\n")
    assert c.recv(100).startswith(b"ok "), "a new client was not answered"
    c.close()
    assert log.count(said) == 1, log.count(said)


def stop(vadov):
    vadov.terminate()
    vadov.wait(timeout=LIMIT)


def instance_limit():
    # 255 instances at most, one of them kept by vadov: 260 clients hold
    # every one and leave some waiting.
    vadov, log, world = start()
    try:
        before = threads(vadov.pid)
        base_files = open_files(vadov.pid)
        conns = hold(vadov, world, 260)
        eventually("vadov holding 250 world connections",
                   lambda: open_files(vadov.pid) >= base_files + 250, [vadov], LIMIT)
        held = set(threads(vadov.pid)) - set(before)
        first, last = window(vadov.pid)
        woke = [t for t in held if t in first and t in last and last[t][0] != first[t][0]]
        assert len(held) >= 250, len(held)
        print("  %d of the %d threads of held connections woke" % (len(woke), len(held)))
        assert len(woke) < len(held) / 10, "%d of the %d threads of held connections woke" % (
            len(woke), len(held))
        said_once_and_served_again(
            log, "No instance of \\\\.\\PIPE\\VADOV\\WORLD can be made (Err=231, 255 instances",
            conns, world)
    finally:
        stop(vadov)


def open_file_limit():
    # vadov starts with about 22 descriptors open; 48 leave room for a few
    # connections, and 60 clients exhaust them.
    files = 48
    vadov, log, world = start(files)
    try:
        conns = hold(vadov, world, 60)
        eventually("vadov at its open-file limit", lambda: open_files(vadov.pid) >= files,
                   [vadov], LIMIT)
        first, last = window(vadov.pid)
        busiest = max((last[t][1] - first[t][1] for t in last if t in first), default=0) / 1e9
        print("  the busiest thread of vadov used %.3f s of CPU" % busiest)
        assert busiest < WINDOW / 2, "a thread of vadov used %.2f s of CPU" % busiest
        said_once_and_served_again(
            log, "pipe VADOV.WORLD: cannot take a new connection (Too many open files, open-file "
            "limit 48): new connections wait until one ends", conns, world)
    finally:
        stop(vadov)


def sanitized():
    """Whether vadov runs under a sanitizer. A sanitizer's own checks need
    descriptors (UBSan's look at a vtable makes a pipe), so they fail in a
    process that has none left: the open-file case is then left out."""
    libraries = subprocess.run(["ldd", VADOV], capture_output=True, text=True).stdout
    return any(name in libraries for name in ("libasan", "libubsan", "libtsan"))


def main():
    cases = Cases()
    cases.run("the world pipe at its instance limit: held connections sleep, one line, "
              "served again", instance_limit)
    name = "the world pipe at the open-file limit: no thread spins, one line, served again"
    if sanitized():
        print("SKIP", name, "(vadov runs under a sanitizer, which needs descriptors itself)")
    else:
        cases.run(name, open_file_limit)
    return cases.exit_code()


if __name__ == "__main__":
    sys.exit(main())
