"""vadov, the monitor (which starts MirelAgent from its own folder) and
scripted softphones on a registry, pipe folder and drive C of their own, one
softphone chosen, for the checks of the agent with its softphones: the
programs started, their output kept, the tray looked at, the telephone and
the adapter worked with mirel-phone, and everything ended."""
import os
import shutil
import subprocess
import sys
import tempfile

from mirel_check import (ADAPTER_KEY, SHIPPED_SOFTPHONES, Cases, Lines, agent_environment,
                         end_processes, eventually, softphone_type)


# What setting the configuration's send key says while a call holds the
# settings (SoftphoneStack.configuration).
CALL_HOLDS_SETTINGS = (1, "error: control 143 is disabled: a call is in progress, and the "
                          "configuration takes no changes until it has ended\n")


class SoftphoneStack:
    """programs: a dict with the paths of MirelMonitor, vadov, mirel-reg,
    mirel-monitor-cli (keys monitor, vadov, reg, cli) and of the default
    settings (defaults); of mirel-phone (phone) and mirel-softphone
    (softphone) for the methods that run them. Every wait has a limit in
    seconds and gives up once what it waits on has ended.

    The stack's files live in a folder of its own, made here; end() ends
    every program and removes the folder, or, when a case failed (diagnose()
    was asked for, or an exception is on its way), keeps it and names it."""

    def __init__(self, programs, prefix, index, limit):
        self.p = programs
        self.limit = limit
        self.procs = []
        self.logs = {}  # each program's output by name, for diagnose()
        self.vadov = None
        self.monitor = None
        self.failed = False
        self.tmp = tempfile.mkdtemp(prefix=prefix)
        try:
            # The shipped settings, the log on standard error; the monitor
            # starts the agent from its own folder.
            self.env = agent_environment(self.tmp, index, programs["reg"], programs["defaults"])
            folder = os.path.dirname(os.path.abspath(programs["monitor"]))
            self.set_value("", '"SoftwareInstallationFolder"="%s"' %
                           folder.replace("\\", "\\\\").replace('"', '\\"'))
        except BaseException:
            shutil.rmtree(self.tmp, ignore_errors=True)
            raise

    def set_value(self, subkey, line):
        """One value, written as a .reg file writes it, under the adapter's
        key (subkey "" for the key itself)."""
        text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\%s%s]\n%s\n" % (
            ADAPTER_KEY, subkey, line)
        subprocess.run([self.p["reg"], "import", "-"], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, input=text.encode())

    def start(self, name, args, **kw):
        """A program of the stack; with stderr=subprocess.STDOUT its output
        is read from stdout, else from stderr. The process and its Lines."""
        kw.setdefault("stderr", subprocess.PIPE)
        proc = subprocess.Popen(args, env=self.env, **kw)
        self.procs.append(proc)
        stream = proc.stdout if kw["stderr"] == subprocess.STDOUT else proc.stderr
        self.logs[name] = Lines(stream, self.limit)
        return proc, self.logs[name]

    def start_vadov(self):
        """vadov, once it serves."""
        self.vadov, vlog = self.start("vadov", [self.p["vadov"]])
        assert vlog.wait("VADOV: ready"), vlog.tail()

    def start_monitor(self):
        """The monitor; returns once it answers (a MirelMonitor -reload
        started before it would take its place). Its Lines hold the log of
        the agents it starts too."""
        self.monitor, mlog = self.start("the monitor and its agents", [self.p["monitor"]])
        subprocess.run([self.p["cli"], "--wait", str(int(self.limit)), "tray"], env=self.env,
                       check=True, stdout=subprocess.DEVNULL, timeout=2 * self.limit)
        return mlog

    def standin(self, name, args, steps=(), **kw):
        """A scripted softphone (mirel-softphone with args), its steps on
        standard input (steps given here first), once it is ready, whatever
        it printed before (a discover from an agent that looked at once): the
        process, its Lines and its window."""
        proc, lines = self.start(name, [self.p["softphone"], *args], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)
        if steps:
            proc.stdin.write(("\n".join(steps) + "\n").encode())
            proc.stdin.flush()
        ready = lines.first("ready ")
        assert ready is not None, lines.tail()
        return proc, lines, int(ready.split()[1])

    def softphone(self, name, args, announces=False, **kw):
        """A scripted softphone, its steps on standard input, once it is ready
        (and has announced itself, when it does)."""
        proc, lines, _ = self.standin(name, args, **kw)
        assert not announces or lines.wait("> available"), lines.tail()
        return proc, lines

    def reload(self):
        """The monitor restarts its agent (MirelMonitor -reload)."""
        done = subprocess.run([self.p["monitor"], "-reload"], env=self.env,
                              stderr=subprocess.DEVNULL, timeout=self.limit)
        assert done.returncode == 0

    def tray_text(self):
        """What mirel-monitor-cli says of the monitor's tray now."""
        return subprocess.run([self.p["cli"], "tray"], env=self.env, capture_output=True,
                              timeout=self.limit).stdout.decode()

    def tray(self, text, alive, limit=None):
        """Waits until the tray's tooltip holds text (within limit seconds,
        the stack's by default)."""
        eventually("the tray showing %s" % text, lambda: text in self.tray_text(), alive=alive,
                   limit=limit or self.limit, pause=0.2)

    def phone(self, *words):
        """mirel-phone with words (the telephone, the adapter)."""
        subprocess.run([self.p["phone"], *words], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, timeout=self.limit)

    def cli(self, *words):
        """mirel-monitor-cli with words: its exit status and what it said."""
        done = subprocess.run([self.p["cli"], *words], env=self.env, capture_output=True,
                              timeout=self.limit)
        return done.returncode, (done.stdout + done.stderr).decode()

    def configuration(self):
        """Opens the configuration, sets its send key (control 143) to the key
        it shows and closes it unchanged: what set said (its exit status and
        words) and the configuration as shown before."""
        assert self.cli("menu", "Configure")[0] == 0
        try:
            rc, shown = self.cli("show")
            assert rc == 0, shown
            key = [line for line in shown.splitlines() if line.strip().startswith("143 combo")]
            assert key, shown
            return self.cli("set", "143", key[0].split('"')[1]), shown
        finally:
            self.cli("cancel")

    def locked(self):
        """Why the configuration takes no changes now ("" when it takes them:
        a setting is taken, its OK and softphone list are enabled)."""
        said, shown = self.configuration()
        if said != (0, "ok\n"):
            return "set said %r" % (said,)
        for control in ('1 button "OK"', "203 combo"):
            lines = [line for line in shown.splitlines() if line.strip().startswith(control)]
            if not lines or " disabled" in lines[0]:
                return "no enabled %s in\n%s" % (control, shown)
        return ""

    def cases(self):
        """The table of cases run on this stack (StackCases)."""
        return StackCases(self)

    def diagnose(self):
        """The programs' last lines, after a failed case."""
        self.failed = True
        return "\n".join("--- %s ---\n%s" % (n, lines.tail()) for n, lines in self.logs.items())

    def end(self):
        """Ends the programs still running (a stopped one is let go on
        first), then removes the stack's folder, or keeps it after a
        failure."""
        end_processes(self.procs, self.limit)
        if self.failed or sys.exc_info()[0] is not None:
            print("the stack's files are kept in %s" % self.tmp, flush=True)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)


class StackCases(Cases):
    """Cases run on one stack: a case that fails has the programs it started
    ended before it is told, so that the next case finds none of them (a
    stand-in left running would keep the next one of its kind from
    starting)."""

    def __init__(self, stack):
        super().__init__(stack.diagnose)
        self.stack = stack

    def run(self, name, fn):
        started = len(self.stack.procs)

        def case():
            try:
                fn()
            except BaseException:
                end_processes(self.stack.procs[started:], self.stack.limit)
                raise

        super().run(name, case)


def run_on_stacks(programs, prefix, softphones, limit, run_cases):
    """For each softphone of softphones (its name: its SoftPhoneType index), a
    stack of its own with the shipped choices, that softphone chosen among
    them, vadov and the monitor started; run_cases(stack, name, mlog, run)
    runs that softphone's cases through run(title, fn), mlog the monitor's
    Lines. Says and returns the number of failed cases."""
    failures = 0
    for name, index in softphones.items():
        stack = SoftphoneStack(programs, "%s%s-" % (prefix, name), index, limit)
        cases = stack.cases()
        try:
            stack.set_value("\\Config\\General", '"SoftPhoneType"=hex:' + ",".join(
                "%02x" % b for b in softphone_type(index, SHIPPED_SOFTPHONES)))
            stack.start_vadov()
            run_cases(stack, name, stack.start_monitor(), cases.run)
        finally:
            stack.end()
        failures += cases.failures
    print("%d failures" % failures)
    return failures
