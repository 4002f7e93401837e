#!/usr/bin/python3
"""The monitor against vadov on the simulated adapter, each a process of its own.

Usage: monitor_vadov_check.py MIRELMONITOR VADOV MIREL-REG DEFAULT-SETTINGS MIREL-MONITOR-CLI TESTDATA

MirelAgent is taken from MirelMonitor's folder (SoftwareInstallationFolder).
One session, in order: an agent already running is stopped and the monitor
starts its own; the tooltip reads "TAM Connected" once that agent connects;
"MirelMonitor -reload" restarts the agent and exits; the call-handling page's
Apply (a command file of mirel-monitor-cli) stores its values, the agent
hears of it and the driver reloads; a PIN with a letter stores nothing; vadov
gone, the tooltip reads "Halvern Device Not Present" and the agent is
stopped. Every wait has a generous limit; no case asserts a duration.
"""
import os
import signal
import struct
import subprocess
import sys
import tempfile

from mirel_check import Cases, Lines, eventually

MONITOR, VADOV, MIREL_REG, DEFAULTS, CLI, DATA = sys.argv[1:7]
BIN = os.path.dirname(os.path.abspath(MONITOR))
AGENT = os.path.join(BIN, "MirelAgent")
LIMIT = 60.0
ADAPTER = (r"HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Class"
           r"\{55280429-413E-460F-A31A-E19314823119}\0000")


def crc8(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def softphone_type(selected, supported=(0, 8)):
    """The 8-byte SoftPhoneType: per index a selected bit and a supported bit."""
    slots = 1 << (31 - 2 * selected)
    for index in supported:
        slots |= 1 << (30 - 2 * index)
    head = struct.pack("<I", slots)
    return head + bytes([crc8(head)]) + b"\0\0\0"


def reg_import(env, text):
    subprocess.run([MIREL_REG, "import", "-"], env=env, check=True, stdout=subprocess.DEVNULL,
                   input=("Windows Registry Editor Version 5.00\n\n" + text).encode())


def set_softphone(env, index):
    reg_import(env, "[%s\\Config\\General]\n\"SoftPhoneType\"=hex:%s\n" %
               (ADAPTER, ",".join("%02x" % b for b in softphone_type(index))))


def export(env, key):
    return subprocess.run([MIREL_REG, "export", key], env=env, check=True,
                          capture_output=True).stdout.decode()


def values(env, key):
    """The values of key itself, name -> data as the export writes it."""
    text = export(env, key).replace("\\\n  ", "")
    out = {}
    for section in text.split("\n\n"):
        lines = section.strip().splitlines()
        if not lines or lines[0].lower() != "[%s]" % key.lower():
            continue
        for line in lines[1:]:
            name, _, data = line.partition("=")
            out[name.strip('"')] = data
    return out


def text(value):
    """A REG_SZ stored without its terminator, as the export writes it."""
    return "hex(1):" + ",".join("%02x" % b for b in value.encode("utf-16-le"))


def cli(env, *args):
    return subprocess.run([CLI, *args], env=env, capture_output=True, timeout=LIMIT)


def tooltip(env):
    return cli(env, "tray").stdout.decode()


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    return proc.wait(timeout=LIMIT)


def main():
    tmp = tempfile.mkdtemp(prefix="monitor-vadov-")
    env = dict(os.environ, MIREL_REGISTRY=os.path.join(tmp, "reg.db"),
               MIREL_PIPE_DIR=os.path.join(tmp, "pipes"), MIREL_DRIVE_C=os.path.join(tmp, "C"))
    subprocess.run([MIREL_REG, "import", DEFAULTS], env=env, check=True, stdout=subprocess.DEVNULL)
    reg_import(env, "[HKEY_LOCAL_MACHINE\\Software\\Quarnel\\Ostrel]\n\"DebugType\"=dword:00000002\n\n"
               "[%s]\n\"SoftwareInstallationFolder\"=\"%s\"\n\"ApplicationName\"=\"MirelAgent\"\n" %
               (ADAPTER, BIN.replace("\\", "\\\\").replace('"', '\\"')))
    set_softphone(env, 8)
    procs = []
    logs = {}  # the programs' standard error by name, shown after a failed case
    cases = Cases(lambda: "\n".join("--- %s ---\n%s" % (name, lines.tail())
                                     for name, lines in logs.items()))

    vadov = subprocess.Popen([VADOV, "--trace", "-"], env=env, stderr=subprocess.PIPE)
    procs.append(vadov)
    vlog = logs["vadov"] = Lines(vadov.stderr, LIMIT)
    assert vlog.wait("VADOV: ready"), "vadov did not start:\n" + vlog.tail()
    first = subprocess.Popen([AGENT], env=env, stderr=subprocess.PIPE)
    procs.append(first)
    flog = logs["the first agent"] = Lines(first.stderr, LIMIT)
    assert flog.wait("InitializeSoftPhone: SP = 8:  created"), flog.tail()
    monitor = subprocess.Popen([MONITOR], env=env, stderr=subprocess.PIPE)
    procs.append(monitor)
    # The agents the monitor starts write here too.
    mlog = logs["the monitor and its agents"] = Lines(monitor.stderr, LIMIT)

    def takes_over():
        assert first.wait(timeout=LIMIT) == 0, flog.tail()
        assert mlog.wait("NOTE: Valid device info received!"), mlog.tail()
        assert mlog.wait("Agent (%s\\MirelAgent) Started by Monitor" % BIN), mlog.tail()
        assert mlog.count("Started by Monitor") == 1, mlog.tail()

    def tam_connected():
        eventually(("tooltip", mlog.tail()), lambda: "TAM Connected" in tooltip(env),
                   alive=[monitor], limit=LIMIT)

    def call_handling_apply():
        start = len(mlog)
        vstart = len(vlog)
        r = cli(env, "--file", os.path.join(DATA, "call_handling_apply.cmd"))
        assert r.returncode == 0, (r.stdout, r.stderr)
        pstn = values(env, ADAPTER + "\\Config\\IVR\\Pstn")
        assert pstn["Mode"] == "dword:00000002", pstn
        assert pstn["EnableAdminMode"] == "dword:00000001", pstn
        assert pstn["PhoneNumber"] == text("0123456789"), pstn
        ivr = values(env, ADAPTER + "\\Config\\IVR")
        assert ivr["Pin"] == text("1234"), ivr
        assert mlog.wait("MonitorNotifyRegistryChanges", after=start), mlog.tail()
        assert vlog.wait("VoIPHWCard: RegPath:", after=vstart), vlog.tail()
        assert "1234" not in "\n".join(mlog.lines[start:]), "a PIN in the log"

    def bad_pin_stores_nothing():
        before = export(env, ADAPTER + "\\Config\\IVR")
        r = cli(env, "--file", os.path.join(DATA, "call_handling_bad_pin.cmd"))
        out = r.stdout.decode()
        assert "Pin number should have 4 to 8 digits in length." in out, (out, r.stderr)
        assert cli(env, "answer", "OK").returncode == 0
        assert cli(env, "cancel").returncode == 0
        assert export(env, ADAPTER + "\\Config\\IVR") == before

    def keys_help_and_folder():
        start = len(mlog)
        for args in (["menu", "Configure"], ["key", "ctrl+shift+u"], ["key", "f1", "Send key"],
                     ["show", "Call recorder"], ["click", "Open folder"], ["cancel"]):
            r = cli(env, *args)
            assert r.returncode == 0, (args, r.stdout, r.stderr)
        assert mlog.wait("CTRL+SHIFT+U", after=start), mlog.tail()
        assert mlog.count("Update Visibility.") >= 1, mlog.tail()
        assert cli(env, "menu", "Configure").returncode == 0
        assert cli(env, "minimize").returncode == 0
        shown = cli(env, "show").stdout.decode()
        assert " iconic\n" in shown and "  paint icon=" in shown, shown
        assert cli(env, "restore").returncode == 0
        assert "  paint icon=" not in cli(env, "show").stdout.decode()
        assert cli(env, "cancel").returncode == 0
        shell = cli(env, "shell").stdout.decode().splitlines()
        assert len(shell) == 2, shell
        assert shell[0].startswith("help ") and shell[0].endswith("MirelMonitor.HLP contents"), shell
        assert shell[1].startswith("explore C:\\"), shell

    def reload():
        # Another softphone, whose client has a message engine (the
        # answering machine has its own dialog and none).
        set_softphone(env, 0)
        start = len(mlog)
        second = subprocess.Popen([MONITOR, "-reload"], env=env, stderr=subprocess.DEVNULL)
        assert second.wait(timeout=LIMIT) == 0
        assert mlog.wait("Started by Monitor", after=start), mlog.tail()
        assert mlog.wait("CMessageEngine>>> Name", after=start), mlog.tail()

    def adapter_gone():
        start = len(mlog)
        assert stop(vadov) == 0
        eventually(("tooltip", mlog.tail()),
                   lambda: "Halvern Device Not Present" in tooltip(env), alive=[monitor],
                   limit=LIMIT)
        assert mlog.wait("Sending shutdown command to Mirel app ID 2", after=start), mlog.tail()

    try:
        cases.run("an agent running is stopped, the monitor starts its own", takes_over)
        cases.run("TAM Connected once the agent connects", tam_connected)
        cases.run("-reload restarts the agent and exits", reload)
        cases.run("call handling Apply stores, tells the agent, reloads the driver",
                  call_handling_apply)
        cases.run("a PIN with a letter stores nothing", bad_pin_stores_nothing)
        cases.run("keys, F1 help, Open folder, minimise and restore through mirel-monitor-cli",
                  keys_help_and_folder)
        cases.run("adapter gone: Device Not Present, agent stopped", adapter_gone)
        cases.run("the monitor ends on SIGTERM", lambda: stop(monitor) == 0 or 1 / 0)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
    return cases.exit_code()


if __name__ == "__main__":
    sys.exit(main())
