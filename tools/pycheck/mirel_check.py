"""Pieces every Python check shares: a process's output read line by line
while it runs, the state and the children of a process, a table of cases
that reports each and counts failures, the failures of a check and a
scenario file run for it, soxi's answers, exact reads from a socket, and
the agent's private registry (the SoftPhoneType value the monitor writes).

ctest puts this folder on PYTHONPATH for every check (mirel_python_test)."""
import fcntl
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
import traceback


class Lines:
    """A stream's lines, collected by a thread of their own; waits have a limit
    in seconds, give up once the stream has ended (the program writing it has
    gone) and never assert a duration."""

    def __init__(self, stream, limit):
        self.lines = []
        self.limit = limit
        self.cond = threading.Condition()
        self.ended = threading.Event()  # set once the stream has ended
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in stream:
            with self.cond:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.ended.set()
            self.cond.notify_all()

    def __len__(self):
        with self.cond:
            return len(self.lines)

    def count(self, text, after=0):
        with self.cond:
            return sum(text in line for line in self.lines[after:])

    def wait(self, text, times=1, after=0):
        """True once text is in times lines from line after on."""
        with self.cond:
            self.cond.wait_for(lambda: self.count(text, after) >= times or self.ended.is_set(),
                               timeout=self.limit)
            return self.count(text, after) >= times

    def index(self, text, start=0):
        """The first line from start on holding text, or -1."""
        with self.cond:
            for i in range(start, len(self.lines)):
                if text in self.lines[i]:
                    return i
        return -1

    def wait_after(self, text, start):
        """Waits for text in a line after line start; its index, or -1."""
        with self.cond:
            self.cond.wait_for(lambda: self.index(text, start + 1) >= 0 or self.ended.is_set(),
                               timeout=self.limit)
        return self.index(text, start + 1)

    def next_line(self, start):
        """Waits for line start (counted from 0); the line, or None once the
        stream ended without it or the limit passed."""
        with self.cond:
            self.cond.wait_for(lambda: len(self.lines) > start or self.ended.is_set(),
                               timeout=self.limit)
            return self.lines[start] if len(self.lines) > start else None

    def first(self, start):
        """Waits for the first line that starts with start, whatever lines
        come before it; the line, or None once the stream ended without it
        or the limit passed."""
        def found():
            return next((line for line in self.lines if line.startswith(start)), None)

        with self.cond:
            self.cond.wait_for(lambda: found() is not None or self.ended.is_set(),
                               timeout=self.limit)
            return found()

    def tail(self, n=40):
        with self.cond:
            return "\n".join(self.lines[-n:])


def eventually(what, fn, alive=(), limit=60.0, pause=0.05):
    """fn() until it gives a true value, which it returns; fails (naming what)
    once a process of alive has ended or the limit in seconds has passed.
    The limit only turns a fault into a failure; no duration is asserted."""
    deadline = time.monotonic() + limit
    while True:
        value = fn()
        if value:
            return value
        for proc in alive:
            if proc.poll() is not None:
                value = fn()
                if value:
                    return value
                raise AssertionError("never %s: %s ended (%s)" % (what, proc.args, proc.returncode))
        assert time.monotonic() < deadline, "never %s within %s s" % (what, limit)
        time.sleep(pause)


def process_state(pid):
    """The state letter of any process (R, S, T, Z ...), None once it is
    gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def process_runs(pid):
    """The process is there and has not ended (a zombie has)."""
    return process_state(pid) not in (None, "Z", "X")


def child_processes(pid, name):
    """The process ids of pid's children named name that still run."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat.rsplit(")", 1)[1].split()
        if (stat[stat.find("(") + 1:stat.rfind(")")] == name and int(fields[1]) == pid and
                fields[0] not in ("Z", "X")):
            found.append(int(entry))
    return found


# The processes stop_child stopped, each held by a descriptor of its own
# (pidfd): once one has ended its number may be another program's, and
# end_stopped signals the process, never its number.
_held = {}


def stop_child(pid, name, alive, limit):
    """Waits for pid's one child named name, stops it (SIGSTOP) and waits
    until it has stopped; its process id."""
    found = eventually("the %s of process %d" % (name, pid), lambda: child_processes(pid, name),
                       alive=alive, limit=limit)
    assert len(found) == 1, found
    child = found[0]
    held = os.pidfd_open(child)
    # Still pid's child once held: the descriptor is that child's.
    if child not in child_processes(pid, name):
        os.close(held)
        raise AssertionError("%s %d ended as it was found" % (name, child))
    _held[child] = held
    signal.pidfd_send_signal(held, signal.SIGSTOP)
    eventually("%s stopped" % name, lambda: process_state(child) in ("T", "t", None),
               alive=alive, limit=limit)
    assert process_runs(child), "%s ended instead of stopping" % name
    return child


def let_go_on(pid, ended_too=False):
    """Lets a process stop_child stopped go on (SIGCONT). ProcessLookupError
    once it has ended, unless ended_too; nothing is sent then."""
    try:
        signal.pidfd_send_signal(_held[pid], signal.SIGCONT)
    except ProcessLookupError:
        if not ended_too:
            raise


def end_stopped(pid):
    """Ends a process stop_child stopped, which may still be stopped and
    whose parent may have gone: let go on and killed. Nothing is sent once it
    has ended, to no other process either."""
    held = _held.pop(pid, None)
    if held is None:
        return
    try:
        for number in (signal.SIGCONT, signal.SIGKILL):
            signal.pidfd_send_signal(held, number)
    except ProcessLookupError:
        pass
    finally:
        os.close(held)


def end_processes(procs, limit):
    """Ends the processes still running, the last started first: SIGCONT (a
    stopped one takes nothing before it goes on) and SIGTERM, then SIGKILL
    for one still there after limit seconds. Their exit statuses in the
    order given, None for one that had to be killed."""
    for proc in reversed(procs):
        if proc.poll() is None:
            proc.send_signal(signal.SIGCONT)
            proc.send_signal(signal.SIGTERM)
    ended = {}
    for proc in reversed(procs):
        try:
            ended[id(proc)] = proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            ended[id(proc)] = None
    return [ended[id(proc)] for proc in procs]


class Cases:
    """Runs each case, prints PASS or FAIL with its name, counts failures.
    After a failure, what diagnose() gives (the programs' last lines) is
    printed too, so that a failure seen once can be read."""

    def __init__(self, diagnose=None):
        self.failures = 0
        self.diagnose = diagnose

    def run(self, name, fn):
        try:
            fn()
            print("PASS", name, flush=True)
        except Exception as e:  # noqa: BLE001 - every failure is reported
            self.failures += 1
            # A bare assert says nothing: name the line that failed.
            where = traceback.extract_tb(e.__traceback__)[-1]
            at = f"at {os.path.basename(where.filename)}:{where.lineno}: {where.line}"
            print("FAIL", name, repr(e), at, flush=True)
            if self.diagnose is not None:
                print(self.diagnose(), flush=True)

    def exit_code(self):
        return 1 if self.failures else 0


class Failures:
    """A check's failures: each printed as it is found, counted at the end."""

    def __init__(self):
        self.messages = []

    def __call__(self, message):
        print("FAIL " + message, flush=True)
        self.messages.append(message)

    def exit(self):
        print("%d failures" % len(self.messages))
        sys.exit(1 if self.messages else 0)


def fresh_scenario(out, scenario, replace=None):
    """Makes out afresh and writes the scenario file into it, each text of
    replace replaced by its value; the copy's path."""
    if os.path.isdir(out):
        shutil.rmtree(out)
    os.makedirs(out)
    with open(scenario) as f:
        text = f.read()
    for old, new in (replace or {}).items():
        text = text.replace(old, new)
    path = os.path.join(out, os.path.basename(scenario))
    with open(path, "w") as f:
        f.write(text)
    return path


def hold_pipe_lock(f):
    """Takes a pipe's serving lock on its lock file (open for writing), as a
    server of the pipe layer does: a write lock of the open file, which
    clients test without taking it; held while f stays open."""
    fd = f if isinstance(f, int) else f.fileno()
    fcntl.fcntl(fd, fcntl.F_OFD_SETLKW,
                struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))


def run_scenario(runner, out, scenario, fail, timeout=300, events=None):
    """Runs mirel-scenario on one file, its records in out; prints what the
    runner said, once. False (and a failure) when the scenario failed. With
    a list as events, the runner lists every event (-v) and they go into it
    as (tick, kind, text) instead of being printed."""
    verbose = ["-v"] if events is not None else []
    run = subprocess.run([runner, *verbose, "--out", out, scenario], capture_output=True,
                         errors="replace", text=True, timeout=timeout)
    said = []
    for line in run.stdout.splitlines():
        event = re.match(r'  \[tick (\d+)\] (\w+) (.*)$', line) if verbose else None
        if event:
            text = event.group(3)
            if text.startswith('"') and text.endswith('"'):
                text = text[1:-1]
            events.append((int(event.group(1)), event.group(2), text))
        else:
            said.append(line)
    print("\n".join(said).strip())
    if run.returncode != 0:
        fail("the scenario failed (the runner's output is above)" +
             (":\n" + run.stderr if run.stderr.strip() else ""))
        return False
    return True


def soxi(path, flag):
    """What soxi says of a file for one flag (-r, -c, -b, -e, -D ...)."""
    return subprocess.run(["soxi", flag, path], check=True, capture_output=True,
                          text=True).stdout.strip()


def crc8(data):
    """The check byte of the SoftPhoneType value (polynomial 0x07)."""
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


# The softphones the shipped settings offer (SoftPhoneType's slots, none chosen).
SHIPPED_SOFTPHONES = 0x54405400


def softphone_type(index, offered=0):
    """The 8 bytes of SoftPhoneType selecting softphone index, as the monitor
    writes them; offered: the slots of the others offered too."""
    slots = offered | (1 << (31 - 2 * index)) | (1 << (30 - 2 * index))
    head = struct.pack("<I", slots)
    return head + bytes([crc8(head)]) + b"\0\0\0"


def recv_exact(conn, n):
    """n bytes from a socket; EOFError when it closes first."""
    out = b""
    while len(out) < n:
        d = conn.recv(n - len(out))
        if not d:
            raise EOFError
        out += d
    return out


ADAPTER_KEY = (r"SYSTEM\CurrentControlSet\Control\Class"
               r"\{55280429-413E-460F-A31A-E19314823119}\0000")


def agent_environment(tmp, index, mirel_reg, defaults):
    """The environment of programs with a private registry (the default
    settings, the log on standard error, softphone index selected) and pipe
    folder below tmp."""
    env = dict(os.environ, MIREL_REGISTRY=os.path.join(tmp, "reg.db"),
               MIREL_PIPE_DIR=os.path.join(tmp, "pipes"), MIREL_DRIVE_C=os.path.join(tmp, "C"))
    subprocess.run([mirel_reg, "import", defaults], env=env, check=True, stdout=subprocess.DEVNULL)
    extra = os.path.join(tmp, "agent.reg")
    with open(extra, "w") as f:
        f.write("Windows Registry Editor Version 5.00\n\n")
        f.write("[HKEY_LOCAL_MACHINE\\Software\\Quarnel\\Ostrel]\n\"DebugType\"=dword:00000002\n\n")
        f.write("[HKEY_LOCAL_MACHINE\\%s\\Config\\General]\n\"SoftPhoneType\"=hex:%s\n" %
                (ADAPTER_KEY, ",".join("%02x" % b for b in softphone_type(index))))
    subprocess.run([mirel_reg, "import", extra], env=env, check=True, stdout=subprocess.DEVNULL)
    return env
