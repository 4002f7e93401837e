#!/usr/bin/python3
"""A softphone that stops answering holds up neither the agent nor the
monitor's restart of it.

Usage: agent_stopped_softphone_check.py MIRELMONITOR VADOV MIREL-REG DEFAULT-SETTINGS
       MIREL-SOFTPHONE MIREL-MONITOR-CLI

vadov, the monitor (which starts MirelAgent from its own folder) and a
scripted Skype, each a process of its own on a registry and pipe folder of
their own. Skype is chosen: the agent attaches to the scripted Skype and
sends it its start-up commands. Then the scripted Skype stops (SIGSTOP, as a
shell stops a program in the background that reads the terminal), the
answering machine is chosen and the monitor is told to reload
(MirelMonitor -reload). The agent, whose commands to Skype are no longer
answered, ends; the monitor starts a new one for the answering machine and
its tray shows it. Every wait has a generous limit; no case asserts a
duration.
"""
import os
import signal
import subprocess
import sys
import tempfile

from mirel_check import ADAPTER_KEY, Cases, Lines, agent_environment, eventually, softphone_type

MONITOR, VADOV, MIREL_REG, DEFAULTS, SOFTPHONE, CLI = sys.argv[1:7]
BIN = os.path.dirname(os.path.abspath(MONITOR))
LIMIT = 60.0


def set_value(env, subkey, line):
    """One value, written as a .reg file writes it, under the adapter's key."""
    text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\%s%s]\n%s\n" % (
        ADAPTER_KEY, subkey, line)
    subprocess.run([MIREL_REG, "import", "-"], env=env, check=True, stdout=subprocess.DEVNULL,
                   input=text.encode())


def main():
    # The shipped settings, the log on standard error, Skype chosen; the
    # monitor starts the agent from its own folder.
    env = agent_environment(tempfile.mkdtemp(prefix="agent-stopped-softphone-"), 0, MIREL_REG,
                            DEFAULTS)
    set_value(env, "", '"SoftwareInstallationFolder"="%s"' %
              BIN.replace("\\", "\\\\").replace('"', '\\"'))
    procs = []
    logs = {}  # the programs' output by name, shown after a failed case
    cases = Cases(lambda: "\n".join("--- %s ---\n%s" % (name, lines.tail())
                                     for name, lines in logs.items()))

    def start(name, args, **kw):
        proc = subprocess.Popen(args, env=env, stderr=subprocess.PIPE, **kw)
        procs.append(proc)
        logs[name] = Lines(proc.stderr, LIMIT)
        return proc, logs[name]

    vadov, vlog = start("vadov", [VADOV])
    assert vlog.wait("VADOV: ready"), vlog.tail()
    skype = subprocess.Popen([SOFTPHONE, "skype"], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    procs.append(skype)
    slog = logs["the scripted Skype"] = Lines(skype.stdout, LIMIT)
    assert slog.wait("ready"), slog.tail()
    # The agents the monitor starts write here too.
    monitor, mlog = start("the monitor and its agents", [MONITOR])

    def skype_attached():
        assert mlog.wait("InitializeSoftPhone: SP = 0:  created"), mlog.tail()
        assert slog.wait("< search friends"), slog.tail()

    def stopped_skype_holds_up_nothing():
        os.kill(skype.pid, signal.SIGSTOP)
        set_value(env, "\\Config\\General",
                  '"SoftPhoneType"=hex:' + ",".join("%02x" % b for b in softphone_type(8)))
        start_at = len(mlog)
        second = subprocess.Popen([MONITOR, "-reload"], env=env, stderr=subprocess.DEVNULL)
        assert second.wait(timeout=LIMIT) == 0
        asked = mlog.wait_after("Sending shutdown command to Mirel app ID 2", start_at - 1)
        assert asked >= 0, mlog.tail()
        ended = mlog.wait_after("MirelAgent Application InitInstance() Finished!", asked)
        assert ended >= 0, ("the agent did not end", mlog.tail())
        started = mlog.wait_after("Started by Monitor", ended)
        assert started >= 0, mlog.tail()
        assert mlog.wait_after("InitializeSoftPhone: SP = 8:  created", started) >= 0, mlog.tail()
        assert mlog.count("Failed to kill app", after=start_at) == 0, mlog.tail()
        assert mlog.count("An instance of MirelAgent is already running", after=start_at) == 0

    def tray_answers():
        eventually(("tooltip", mlog.tail()),
                   lambda: "TAM Connected" in subprocess.run(
                       [CLI, "tray"], env=env, capture_output=True,
                       timeout=LIMIT).stdout.decode(),
                   alive=[monitor], limit=LIMIT)

    try:
        cases.run("the agent attaches to the scripted Skype", skype_attached)
        cases.run("a stopped Skype holds up neither the agent's end nor its restart",
                  stopped_skype_holds_up_nothing)
        cases.run("the monitor's tray shows the new agent", tray_answers)
    finally:
        if skype.poll() is None:
            os.kill(skype.pid, signal.SIGCONT)
        for proc in reversed(procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        for proc in reversed(procs):
            try:
                proc.wait(timeout=LIMIT)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    return cases.exit_code()


if __name__ == "__main__":
    sys.exit(main())
