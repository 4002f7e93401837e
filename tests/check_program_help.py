#!/usr/bin/env python3
"""The programs' messages and exit statuses.

Every program in the build's bin folder answers --help with its usage on
standard output and exit status 0, and refuses an option it does not know
with a message on standard error, nothing on standard output and a non-zero
exit status. Six vadovs started at the same moment on one registry and one
pipe folder: one serves, the others say that another serves the pipes. Then
a table of cases: a program, its words, the registry and
pipe folder it finds, the exit status wanted and what the first line of the
stream it writes to says; a program that keeps running (the agent and the
monitor without vadov) is stopped once it has said it, and must have said it
once. The cases marked "vadov" run, in order, against one vadov started on
the shipped settings, whose standard error carries only its status lines.
And the registry's file removed while vadov and the monitor run: the
monitor says once that what it writes cannot be kept; the pipe folder
removed under a vadov, twice: each time that vadov is said to run on
without its pipes until it ends, and the next one serves.

Usage: check_program_help.py BIN-DIR DEFAULT-SETTINGS
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from mirel_check import Lines, end_processes

BIN, DEFAULTS = (os.path.abspath(a) for a in sys.argv[1:3])
LIMIT = 60.0
# Programs that must be there, so that an empty folder cannot pass.
REQUIRED = ["vadov", "mirel-scenario", "mirel-reg", "mirel-phone"]
GENERAL = [(["--help"], 0, "stdout"), (["--no-such-option"], None, "stderr")]
REG_DIR = "the registry {dir}/r/registry.db"
# A pipe folder too long for its sockets (kind "longpipes"), and what every
# program that makes or looks for its sockets says of it.
LONG_PIPES = "{dir}/" + "a" * 100 + "/p"
TOO_LONG = ("the pipe folder " + LONG_PIPES + r" has \d+ characters, too long for a socket: with "
            r"a socket's name, a path in it takes up to \d+, and a socket's path may take 107 "
            r"at most \(a folder of at most 86 characters will do\): name a folder of your own ")
FULL_DISK = (REG_DIR + r" cannot be written: its disk is full \([^)]*\): make room on the disk "
             r"of {dir}/r \(df -h {dir}/r shows it\), then try again")
# How a "fulldisk", "nearlyfull" or "fullnew" case, or one whose words begin
# with "ondiskfull", runs its program: in a mount namespace of its own (a user
# namespace too when the check does not run as root), on a small file system
# at MIREL_FULL_DIR (the registry's folder, or {dir}/full for "ondiskfull")
# that holds the shipped settings when MIREL_FULL_SETTINGS names them and is
# then filled up, but for MIREL_FULL_ROOM KiB. The empty files the program
# leaves there are listed in MIREL_FULL_LEFT: a program that could write
# nothing leaves nothing.
FULL_DISK_RUN = ('mount -t tmpfs -o size=512k mirel-full "$MIREL_FULL_DIR" && '
                 '{ [ -z "$MIREL_FULL_SETTINGS" ] || '
                 '"$MIREL_FULL_REG" import "$MIREL_FULL_SETTINGS" >/dev/null; } && '
                 '{ dd if=/dev/zero of="$MIREL_FULL_DIR/fill" bs=4k 2>/dev/null; '
                 'truncate -s -"$MIREL_FULL_ROOM"K "$MIREL_FULL_DIR/fill"; } && '
                 'find "$MIREL_FULL_DIR" -type f -empty | sort >"$MIREL_FULL_LEFT.before" && '
                 '{ "$@"; status=$?; find "$MIREL_FULL_DIR" -type f -empty | sort | '
                 'comm -13 "$MIREL_FULL_LEFT.before" - >"$MIREL_FULL_LEFT"; exit $status; }')
# The kinds of registry that stand on such a full disk.
FULL_KINDS = {"fulldisk", "nearlyfull", "fullnew"}
# How a "readonlyfs" or "readonlyfolder" case runs its program: in a mount
# namespace of its own (a user namespace too when the check does not run as
# root), on a small file system at {dir}/ro that is made read-only once it
# holds what the case needs (for "readonlyfs" the shipped settings).
READ_ONLY_RUN = ('mount -t tmpfs -o size=1m mirel-ro "$MIREL_RO_DIR" && '
                 '{ [ -z "$MIREL_RO_REG" ] || "$MIREL_RO_REG" import "$MIREL_RO_SETTINGS" '
                 '>/dev/null; } && mount -o remount,ro "$MIREL_RO_DIR" && exec "$@"')
# What a program says of a path on that file system.
READ_ONLY = r"{dir}/ro is on a read-only file system"
# What a program says of a registry in a folder whose name is too long
# (kind "longname"), when it cannot be read or made.
LONG_NAME = (r"the registry {dir}/a{{300}}/registry\.db cannot be %s \(File name too long: a name "
             r"in it has 300 characters, more than the 255 a file system takes\): name a registry "
             r"with shorter names in MIREL_REGISTRY\n\Z")
# What every program says with no registry named at all.
NO_REGISTRY = (r"no registry is named: MIREL_REGISTRY is not set, nor XDG_DATA_HOME, nor HOME \(the "
               r"registry is \$HOME/\.local/share/mirel/registry\.db by default\): name the "
               r"registry's file in MIREL_REGISTRY\n\Z")
# How a case of kind "otheruser" runs its program as root: as nobody.
AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
# What "nearlyfull" leaves free: room to open the registry, not to take
# {dir}/big.reg.
NEARLY_FULL_ROOM = 128
# The first words of the drivers' and the bus's trace lines.
TRACE_CHANNELS = {"UsbDriver", "VoIPHWCard", "STATE_MACHINE", "OSDEP", "IsoModem", "usb"}

# (registry, words, exit status, stream, the first line's pattern); words
# may name {dir} (the case's folder) and {src} (the source tree). The
# registry: "none" missing, "nofolder" missing with its folder, "blank"
# missing in a folder whose name holds a blank, "relpipes" missing with
# MIREL_PIPE_DIR the relative folder relp, "empty" an
# empty file, "folder" a folder, "damaged" not a store, "nosettings" a store
# without the adapter's settings, "readonly" a store SQLite may only read,
# "shipped" the shipped settings imported, "logged" the same with the
# programs' log on standard error, "pipefile" the same with a file where the
# pipe folder should be, "longpipes" the same with a pipe folder too long for
# a socket, "fulldisk" the shipped settings on a disk with no room left (a
# small file system of the case's own), "fullnew" a registry not there yet on
# such a disk, "nearlyfull" the
# same with room for the registry to open but not for a large import
# ({dir}/big.reg, a value of 600000 characters), "vadov" the running
# vadov's, "vadovstopped" and "monitorstopped" the shipped settings with a
# vadov or a MirelMonitor of the case's own that was stopped (SIGSTOP) once it
# served, "textnumber" the shipped settings with DebugType stored as text
# ("textabc" as the text "abc"),
# "badlogfile" the same with DebugType 3 and a DebugFile in a folder that is
# not there, "badlogtype" the same with DebugType 99, "nologfile" with
# DebugType 3 and no DebugFile, "fulllogfile" with
# DebugType 3 and DebugFile /dev/full, "drivecfile" the shipped settings with MIREL_DRIVE_C naming a
# file, "relcfile" the same with MIREL_DRIVE_C the relative relC, a file in
# the case's folder, "linkpipes" the same with the pipe folder a symbolic link to a folder,
# "devnull" MIREL_REGISTRY=/dev/null, "folderdword" the shipped settings with
# SoftwareInstallationFolder stored as a number and a vadov of the case's
# own, "badsoftphone" and "textsoftphone" the same with SoftPhoneType
# damaged (its check byte wrong) or stored as the text "SKYPE", "nohome" no
# MIREL_REGISTRY, XDG_DATA_HOME nor HOME, "otheruser" the
# registry {dir}/ro/new/r.db below a folder of mode 0555 and a script
# {dir}/secret.txt of mode 0, the program run as another user (nobody) when
# the check runs as root, "readonlyfs" the registry {dir}/ro/r/registry.db
# (the shipped settings), drive C {dir}/ro/C and the pipe folder {dir}/ro/p
# on a file system mounted read-only at {dir}/ro, "readonlyfolder" the
# shipped settings with drive C there, "regtext" MIREL_REGISTRY naming
# {dir}/s.reg, a copy of the shipped settings' text ("regtext16" the same
# in UTF-16), "danglingreg"
# MIREL_REGISTRY naming {dir}/link.db, a symbolic link to
# {dir}/nowhere/r.db, "longname" a registry in a folder whose name has 300
# characters, "pipesgone" the shipped settings with a vadov of the case's
# own whose pipe folder was removed once it served. A registry left empty,
# or a registry text file, must be as it was after the case: a refusal
# changes nothing. A program that keeps running may be given a sixth
# item: a pattern no line of that stream may match; one started in the
# background, its exit status when it is stopped (0 when not given). A last
# word "<FILE" is the program's standard input (else it reads /dev/null); a
# first word "ondiskfull" runs the program on a full disk at {dir}/full.
CASES = [
    # vadov: its words, then what keeps it from starting.
    ("none", ["vadov", "--answer-after-rings", "x"], 2, "stderr",
     r"vadov: --answer-after-rings takes a number of rings up to 1000000, not x$"),
    ("none", ["vadov", "--hangup-after", "-1"], 2, "stderr",
     r"vadov: --hangup-after takes seconds from 0 to 86400, not -1$"),
    ("none", ["vadov", "--registry"], 2, "stderr", r"vadov: --registry needs a value$"),
    ("none", ["vadov", "start"], 2, "stderr", r"vadov: unexpected word start$"),
    ("none", ["vadov", "--help"], 0, "stdout", r"usage: vadov \[--registry FILE\]"),
    ("none", ["vadov"], 1, "stderr", "vadov: " + REG_DIR + " does not exist: import the "
     r"shipped settings into it first: MIREL_REGISTRY=\S+ mirel-reg import "
     r"config/default-settings.reg$"),
    # A path in a command to type is quoted when it holds a blank.
    ("blank", ["vadov"], 1, "stderr", r"vadov: the registry {dir}/my r/registry\.db does not "
     r"exist: import the shipped settings into it first: MIREL_REGISTRY='{dir}/my "
     r"r/registry\.db' mirel-reg import config/default-settings\.reg$"),
    ("nofolder", ["vadov"], 1, "stderr",
     r"vadov: the registry {dir}/n/r/registry.db does not exist, nor its folder {dir}/n/r: "),
    ("empty", ["vadov"], 1, "stderr", "vadov: " + REG_DIR + " is empty: import the shipped"),
    ("folder", ["vadov"], 1, "stderr", "vadov: " + REG_DIR + " is a folder: name the"),
    ("damaged", ["vadov"], 1, "stderr", "vadov: " + REG_DIR + r" is damaged \(file is not a "
     r"database\): move it aside, then import the shipped settings into a new one"),
    ("nosettings", ["vadov"], 1, "stderr", "vadov: " + REG_DIR + r" holds no settings of the "
     r"adapter \(HKLM\\SYSTEM\\.*\\0000\\Config\\General\): import the shipped settings"),
    ("readonly", ["vadov"], 1, "stderr", "vadov: " + REG_DIR + r" cannot be written \("),
    ("shipped", ["vadov", "--pipe-dir", "{dir}/r/registry.db"], 1, "stderr",
     r"vadov: the pipe folder {dir}/r/registry.db is not a folder: name a folder of your own"),
    ("shipped", ["vadov", "--pipe-dir", "{dir}/no/pipes"], 1, "stderr",
     r"vadov: the pipe folder {dir}/no/pipes cannot be made \(no folder {dir}/no\)"),
    ("shipped", ["vadov", "--pipe-dir", "/proc/mirel-pipes"], 1, "stderr",
     r"vadov: the pipe folder /proc/mirel-pipes cannot be made \(/proc is in the kernel's proc "
     r"file system, which takes no folders\): name a folder of your own with --pipe-dir$"),
    ("shipped", ["vadov", "--trace", "{dir}/no/vadov.log"], 1, "stderr",
     r"vadov: cannot write the trace {dir}/no/vadov.log \(No such file or directory\)"),
    # A trace that opens but takes no line (a full disk) is said once, as the
    # monitor and the agent say it of their log file; vadov serves on.
    ("shipped", ["vadov", "--trace", "/dev/full"], "runs", "stderr",
     r"vadov: cannot write the trace /dev/full \(No space left on device\): its lines are lost; "
     r"to keep them, start vadov again with --trace naming another file, or - for standard "
     r"error$"),
    # mirel-ring
    ("none", ["mirel-ring", "--timeout", "0"], 2, "stderr",
     r"mirel-ring: --timeout takes seconds from 1 to 86400, not 0$"),
    ("none", ["mirel-ring", "--handle", "x"], 2, "stderr",
     r"mirel-ring: --handle takes a number, not x$"),
    ("none", ["mirel-ring", "--name"], 2, "stderr", r"mirel-ring: --name needs a value$"),
    ("none", ["mirel-ring", "call"], 2, "stderr", r"mirel-ring: unexpected word call$"),
    ("shipped", ["mirel-ring"], 1, "stderr",
     r"mirel-ring: no vadov serves the pipes in {dir}/p: start vadov"),
    # the agent and the monitor
    ("none", ["MirelAgent", "now"], 2, "stderr",
     r"MirelAgent: unexpected word now \(it takes no arguments\)$"),
    ("nofolder", ["MirelAgent"], 1, "stderr",
     r"MirelAgent: the registry {dir}/n/r/registry.db does not exist, nor its folder"),
    ("shipped", ["MirelAgent"], "runs", "stderr",
     r"MirelAgent: no vadov serves the pipes in {dir}/p: start vadov \(with the same "
     r"MIREL_PIPE_DIR\); it connects once one does$"),
    ("pipefile", ["MirelAgent"], 1, "stderr",
     r"MirelAgent: the pipe folder {dir}/p is not a folder: name a folder of your own in "
     r"MIREL_PIPE_DIR$"),
    ("none", ["MirelMonitor"], 1, "stderr", r"MirelMonitor: " + REG_DIR + " does not exist"),
    # The monitor's words: -cfg, -cfw, -rec and -reload are found anywhere in
    # them; a word that holds none is named and the monitor runs (page mask 7
    # when no page is named). "logged" shows the page mask its log gives.
    ("shipped", ["MirelMonitor", "foo"], "runs", "stderr",
     r"MirelMonitor: foo holds none of -cfg, -cfw, -rec, -reload: ignored$"),
    ("shipped", ["MirelMonitor", "-cfg", "--bogus"], "runs", "stderr",
     r"MirelMonitor: --bogus holds none of -cfg, -cfw, -rec, -reload: ignored$"),
    ("logged", ["MirelMonitor", "foo"], "runs", "stderr", r"\{{MirelMonitor\}} Page Mask: 7 $"),
    ("logged", ["MirelMonitor", "--rec"], "runs", "stderr", r"\{{MirelMonitor\}} Page Mask: 4 $",
     r"MirelMonitor: .* holds none"),
    ("logged", ["MirelMonitor", "-rec-cfg"], "runs", "stderr", r"\{{MirelMonitor\}} Page Mask: 5 $",
     r"MirelMonitor: .* holds none"),
    ("pipefile", ["MirelMonitor"], 1, "stderr",
     r"MirelMonitor: the pipe folder {dir}/p is not a folder: name a folder of your own in "
     r"MIREL_PIPE_DIR$"),
    ("shipped", ["MirelMonitor"], "runs", "stderr",
     r"MirelMonitor: no vadov serves the pipes in {dir}/p: .*; it connects once one does$"),
    # mirel-monitor-cli: its commands are checked before the monitor is looked for.
    ("none", ["mirel-monitor-cli", "open"], 2, "stderr",
     r"mirel-monitor-cli: unknown command open \(help lists them\)$"),
    ("none", ["mirel-monitor-cli", "set", "Pin"], 2, "stderr",
     r"mirel-monitor-cli: set takes a control and a value$"),
    ("none", ["mirel-monitor-cli", "tray", "now"], 2, "stderr",
     r"mirel-monitor-cli: tray takes nothing more$"),
    ("none", ["mirel-monitor-cli", "--wait", "soon", "tray"], 2, "stderr",
     r"mirel-monitor-cli: --wait takes seconds up to 3600, not soon$"),
    ("none", ["mirel-monitor-cli", "--file"], 2, "stderr",
     r"mirel-monitor-cli: --file takes one command file$"),
    ("none", ["mirel-monitor-cli", "tray"], 1, "stderr",
     r"mirel-monitor-cli: no MirelMonitor runs on the desktop in {dir}/p/desktop: start it "
     r"with the same MIREL_PIPE_DIR$"),
    ("monitorstopped", ["mirel-monitor-cli", "tray"], 1, "stderr",
     r"mirel-monitor-cli: the MirelMonitor on the desktop in {dir}/p/desktop does not answer "
     r"\(stopped or busy\)$"),
    ("pipefile", ["mirel-monitor-cli", "tray"], 1, "stderr",
     r"mirel-monitor-cli: the pipe folder {dir}/p is not a folder: name a folder of your own in "
     r"MIREL_PIPE_DIR$"),
    # A file without an end is refused, not read for ever.
    ("none", ["mirel-monitor-cli", "--file", "/dev/zero"], 1, "stderr",
     r"mirel-monitor-cli: /dev/zero holds more than 1 MiB, more than any command file; nothing "
     r"of it was run\n\Z"),
    # A command file that cannot be read is named with the system's reason.
    ("none", ["mirel-monitor-cli", "--file", "{dir}/sub"], 1, "stderr",
     r"mirel-monitor-cli: cannot read {dir}/sub \(Is a directory\)\n\Z"),
    # A file that is not text is refused before anything of it is echoed.
    ("none", ["mirel-monitor-cli", "--file", "{dir}/binary.cmd"], 1, "stderr",
     r"mirel-monitor-cli: {dir}/binary.cmd is not a command file: it is not text \(byte 0x1B at "
     r"offset 5\)\n\Z"),
    # An unknown command on a file's third line is refused before the first runs.
    ("none", ["mirel-monitor-cli", "--file", "{dir}/third.cmd"], 1, "stderr",
     r"mirel-monitor-cli: {dir}/third.cmd:3: unknown command open \(help lists them\); nothing "
     r"of the file was run\n\Z"),
    # mirel-scenario: its words, the targets a file names, a run that skips everything.
    ("none", ["mirel-scenario", "--target", "queues", "x.scn"], 2, "stderr",
     r"mirel-scenario: --target takes sm or usb, not queues$"),
    ("none", ["mirel-scenario", "--fast", "x.scn"], 2, "stderr",
     r"mirel-scenario: unknown option --fast$"),
    ("none", ["mirel-scenario"], 2, "stderr", r"mirel-scenario: no scenario file$"),
    ("none", ["mirel-scenario", "--help"], 0, "stdout",
     r"usage: mirel-scenario .*\n(.*\n)*  sm .*\n  usb .*\n  queues .*\n  agent .*\n"
     r"  stack .*\n  drivers "),
    ("none", ["mirel-scenario", "{dir}/sm.scn"], 0, "stdout", r"(.*\n)*PASS {dir}/sm.scn"),
    ("none", ["mirel-scenario", "{dir}/foo.scn"], 1, "stdout",
     r"FAIL {dir}/foo.scn: unknown target foo \(targets: sm, usb, queues, agent, stack, "
     r"drivers\)$"),
    ("none", ["mirel-scenario", "--target", "usb", "{src}/scenarios/stack_skype_call.scn"], 1,
     "stdout", r"SKIP .*\n0 passed, 0 failed, 0 skipped\nevery file was skipped: none is for "
     r"target usb$"),
    # A file without an end is refused, not read for ever.
    ("none", ["mirel-scenario", "/dev/zero"], 1, "stdout",
     r"FAIL /dev/zero: it holds more than 1 MiB, more than any scenario file; nothing of it was "
     r"run\n0 passed, 1 failed, 0 skipped\n\Z"),
    # A whole-stack file prints its outcome alone; its figures come with -v.
    ("none", ["mirel-scenario", "--out", "{dir}", "{src}/scenarios/stack_eyebeam_call.scn"], 0,
     "stdout", r"PASS \S+/stack_eyebeam_call.scn \(\d+ of \d+ checks passed\)\n"
     r"\d+ passed, 0 failed, 0 skipped\n\Z"),
    # A recording the virtual audio device refuses (44100 Hz, then a second
    # stream) leaves no file and no line naming one.
    ("none", ["mirel-scenario", "--out", "{dir}", "{src}/scenarios/drivers_wave_streams.scn"], 0,
     "stdout", r"\S+/drivers_wave_streams.scn: audio record Wave1 "
     r"{dir}/drivers_wave_streams_wave1.wav\n\S+: audio record Wave2 "),
    # mirel-reg, mirel-audio, mirel-desktop, callmux-list: the word that was wrong.
    ("none", ["mirel-reg"], 2, "stderr", r"mirel-reg: no command \(import or export\)$"),
    ("none", ["mirel-reg", "load", "x.reg"], 2, "stderr", r"mirel-reg: unknown command load$"),
    ("none", ["mirel-reg", "import"], 2, "stderr", r"mirel-reg: import takes one FILE$"),
    ("none", ["mirel-reg", "export", "HKLM", "a", "b"], 2, "stderr",
     r"mirel-reg: export takes a KEY and at most one FILE$"),
    # mirel-reg names what is wrong with the registry as vadov does; export
    # only reads.
    ("damaged", ["mirel-reg", "export", "HKLM"], 1, "stderr", "mirel-reg: " + REG_DIR +
     r" is damaged \(file is not a database\): move it aside, then import the shipped settings "
     r"into a new one"),
    ("damaged", ["mirel-reg", "import", "{src}/config/default-settings.reg"], 1, "stderr",
     "mirel-reg: " + REG_DIR + r" is damaged \(file is not a database\): move it aside"),
    ("empty", ["mirel-reg", "export", "HKLM"], 1, "stderr",
     "mirel-reg: " + REG_DIR + " is empty: import the shipped settings into it first"),
    ("none", ["mirel-reg", "export", "HKLM"], 1, "stderr",
     "mirel-reg: " + REG_DIR + " does not exist: import the shipped settings into it first"),
    ("none", ["mirel-audio", "play", "Wave3", "x.wav"], 2, "stderr",
     r"mirel-audio: no wave filter Wave3 \(Wave1 or Wave2\)$"),
    ("none", ["mirel-audio", "record", "Wave1", "x.wav", "rate=fast", "seconds=1"], 2, "stderr",
     r"mirel-audio: record takes rate=HZ \(1 to 1000000\), not rate=fast$"),
    ("none", ["mirel-audio", "record", "Wave1", "x.wav", "rate=16000", "seconds=4000"], 2,
     "stderr", r"mirel-audio: record takes seconds=S \(1 to 3600\), not seconds=4000$"),
    ("none", ["mirel-audio", "stream", "Wave1"], 2, "stderr",
     r"mirel-audio: unknown command stream$"),
    # A file to play is read only while it can be a WAV file, and up to a
    # bound: an input without an end is refused at once.
    ("none", ["mirel-audio", "play", "Wave1", "/dev/zero"], 2, "stderr",
     r"mirel-audio: /dev/zero: not a RIFF WAVE file: it cannot be played \(convert it with sox "
     r"IN\.wav -r 48000 -c 1 -b 16 OUT\.wav\)\n\Z"),
    ("none", ["mirel-audio", "play", "Wave1", "{dir}/sub"], 2, "stderr",
     r"mirel-audio: cannot read {dir}/sub \(Is a directory\)\n\Z"),
    ("none", ["mirel-desktop", "click", "MirelMonitor"], 2, "stderr",
     r"mirel-desktop: click takes <window> <control id>$"),
    ("none", ["mirel-desktop", "list", "all"], 2, "stderr",
     r"mirel-desktop: list takes nothing more$"),
    ("none", ["mirel-desktop", "press"], 2, "stderr", r"mirel-desktop: unknown command press$"),
    ("none", ["callmux-list", "calls"], 2, "stderr",
     r"callmux-list: unexpected word calls \(it takes no arguments\)$"),
    ("none", ["callmux-list"], 1, "stderr",
     r"callmux-list: the call-manager service \(\\\\\.\\pipe\\VADOV\\CALLMUX\) cannot be reached: "
     r"no vadov serves the pipes in {dir}/p: start vadov \(with the same MIREL_PIPE_DIR\)$"),
    # mirel-softphone
    ("none", ["mirel-softphone"], 2, "stderr", r"mirel-softphone: no PROTOCOL$"),
    ("none", ["mirel-softphone", "skype", "--answer", "maybe"], 2, "stderr",
     r"mirel-softphone: --answer takes a status number or no, not maybe$"),
    ("none", ["mirel-softphone", "skype", "loud"], 2, "stderr",
     r"mirel-softphone: unexpected word loud$"),
    ("none", ["mirel-softphone", "skype", "--capture", "{dir}/no/capture.bin"], 1, "stderr",
     r"mirel-softphone: cannot write the capture {dir}/no/capture.bin \(No such file or "
     r"directory\)$"),
    ("pipefile", ["mirel-softphone", "qq"], 1, "stderr",
     r"mirel-softphone: cannot create the peer's window: the pipe folder {dir}/p is not a "
     r"folder: name a folder of your own in MIREL_PIPE_DIR$"),
    ("none", ["mirel-softphone", "bogus"], 2, "stderr",
     r"mirel-softphone: no softphone protocol bogus \(eyebeam, fernwick, qq, skype, teltel or "
     r"thinkit\)$"),
    ("none", ["mirel-softphone", "skype", "--script", "{dir}"], 2, "stderr",
     r"mirel-softphone: the script {dir} is a folder: name a file of steps "
     r"\(sim/softphones/scripts holds the README's\)$"),
    ("none", ["mirel-softphone", "--help"], 0, "stdout",
     r"usage: mirel-softphone (.*\n)*  PROTOCOL +skype, thinkit, fernwick, qq, eyebeam or teltel "
     r"\(fernwick\n +is not among the monitor's \"Soft phone type\" choices: no\n +agent "
     r"attaches to it\)\n"),
    # A script or typed steps without an end (/dev/zero), a NUL byte in a
    # typed step, a script without steps.
    ("none", ["mirel-softphone", "qq", "--script", "/dev/zero"], 2, "stderr",
     r"mirel-softphone: the script /dev/zero holds more than 1 MiB, more than any script of "
     r"steps\n\Z"),
    ("none", ["mirel-softphone", "qq", "</dev/zero"], 1, "stdout",
     r"ready \d+\n> available\nline 1: error: longer than 8192 bytes: no step is; standard "
     r"input is read no further\n\Z"),
    ("none", ["mirel-softphone", "qq", "<{dir}/nul.txt"], 0, "stdout",
     r"ready \d+\n> available\nline 1: error: a NUL byte at column 8 \(in quotes \\x00 is "
     r"one\)\n\Z"),
    ("none", ["mirel-softphone", "skype", "--script", "{dir}/nul.txt"], 2, "stderr",
     r"mirel-softphone: {dir}/nul.txt: line 1: a NUL byte at column 8 \(in quotes \\x00 is "
     r"one\)\n\Z"),
    ("none", ["mirel-softphone", "skype", "--script", "{dir}/empty.txt"], 2, "stderr",
     r"mirel-softphone: the script {dir}/empty.txt holds no steps: name a file of steps "
     r"\(sim/softphones/scripts holds the README's\)\n\Z"),
    # A script ends at its first failed step, naming it (the next would wait
    # an hour); QQ's stand-in announces itself first.
    ("none", ["mirel-softphone", "qq", "--script", "{dir}/fails.txt"], 1, "stdout",
     r"ready \d+\n> available\nline 2: FAILED: expect x within=1: no command matching it "
     r"within 1 ms\n\Z"),
    # A full disk is named as such, with where to make room.
    ("fulldisk", ["vadov"], 1, "stderr", "vadov: " + FULL_DISK + "$"),
    ("fulldisk", ["mirel-reg", "import", "{src}/config/default-settings.reg"], 1, "stderr",
     "mirel-reg: " + FULL_DISK + "$"),
    ("nearlyfull", ["mirel-reg", "import", "{dir}/big.reg"], 1, "stderr",
     "mirel-reg: " + FULL_DISK + "; nothing imported$"),
    # What a full disk took nothing of is not left behind, empty.
    ("fullnew", ["mirel-reg", "import", "{src}/config/default-settings.reg"], 1, "stderr",
     "mirel-reg: " + FULL_DISK + "\n\\Z"),
    ("shipped", ["ondiskfull", "mirel-reg", "export", "HKLM", "{dir}/full/out.reg"], 1, "stderr",
     r"mirel-reg: cannot write {dir}/full/out\.reg: No space left on device; the file is "
     r"removed, not left holding part of the export\n\Z"),
    # Output that finds no room says so, with the system's reason.
    ("shipped", ["mirel-reg", "export", "HKLM", "/dev/full"], 1, "stderr",
     r"mirel-reg: cannot write /dev/full: No space left on device\n\Z"),
    ("fulldisk", ["mirel-scenario", "--out", "{dir}/r", "{src}/scenarios/three_tone.scn"], 1,
     "stdout", r"(.*\n)*\S+/three_tone\.scn:\d+: error: cannot write {dir}/r/three_tone\.wav \(No space "
     r"left on device\)$"),
    # A file or folder asked for in the kernel's proc file system.
    ("shipped", ["mirel-reg", "export", "HKLM", "/proc/mirel.reg"], 1, "stderr",
     r"mirel-reg: cannot write /proc/mirel.reg \(/proc is in the kernel's proc file system, "
     r"which takes no files\): name a file in a folder of your own$"),
    ("none", ["mirel-scenario", "--out", "/proc/mirel-out", "{dir}/sm.scn"], 2, "stderr",
     r"mirel-scenario: cannot create the folder /proc/mirel-out \(/proc is in the kernel's proc "
     r"file system, which takes no folders\): name a folder of your own with --out$"),
    # Where the system's reason is another (a folder, a loop of symbolic
    # links, {dir}/loop), it is given as it is.
    ("shipped", ["mirel-reg", "export", "HKLM", "/proc/self"], 1, "stderr",
     r"mirel-reg: cannot write /proc/self: Is a directory$"),
    ("shipped", ["mirel-reg", "export", "HKLM", "{dir}/loop/mirel.reg"], 1, "stderr",
     r"mirel-reg: cannot write {dir}/loop/mirel.reg: Too many levels of symbolic links$"),
    ("none", ["mirel-scenario", "--out", "{dir}/loop/out", "{dir}/sm.scn"], 2, "stderr",
     r"mirel-scenario: cannot create {dir}/loop/out: Too many levels of symbolic links$"),
    # A pipe folder too long for a socket, as each program that uses it says.
    ("longpipes", ["vadov"], 1, "stderr", "vadov: " + TOO_LONG + "with --pipe-dir$"),
    ("longpipes", ["MirelMonitor"], 1, "stderr", "MirelMonitor: " + TOO_LONG + "in MIREL_PIPE_DIR$"),
    ("longpipes", ["MirelAgent"], 1, "stderr", "MirelAgent: " + TOO_LONG + "in MIREL_PIPE_DIR$"),
    ("longpipes", ["mirel-monitor-cli", "tray"], 1, "stderr",
     "mirel-monitor-cli: " + TOO_LONG + "in MIREL_PIPE_DIR$"),
    ("longpipes", ["mirel-phone", "hook", "off"], 1, "stderr",
     "mirel-phone: " + TOO_LONG + "in MIREL_PIPE_DIR$"),
    ("longpipes", ["mirel-ring"], 1, "stderr", "mirel-ring: " + TOO_LONG + "in MIREL_PIPE_DIR$"),
    ("longpipes", ["callmux-list"], 1, "stderr",
     r"callmux-list: the call-manager service \(\\\\\.\\pipe\\VADOV\\CALLMUX\) cannot be "
     "reached: " + TOO_LONG + "in MIREL_PIPE_DIR$"),
    ("longpipes", ["mirel-softphone", "teltel"], 1, "stderr",
     "mirel-softphone: cannot create the peer's window: " + TOO_LONG + "in MIREL_PIPE_DIR$"),
    ("none", ["mirel-recagent", "--seconds", "abc"], 2, "stderr",
     r"mirel-recagent: --seconds takes seconds from 1 to 86400, not abc$"),
    ("longpipes", ["mirel-recagent"], 1, "stderr",
     "mirel-recagent: " + TOO_LONG + "in MIREL_PIPE_DIR$"),
    ("longpipes", ["mirel-audio", "record", "Wave1", "{dir}/x.wav", "rate=16000", "seconds=1"],
     1, "stderr", "mirel-audio: " + TOO_LONG + "in MIREL_PIPE_DIR$"),
    ("longpipes", ["mirel-desktop", "list"], 1, "stderr",
     "mirel-desktop: " + TOO_LONG + "in MIREL_PIPE_DIR$"),
    # mirel-phone, then the telephone at a running vadov.
    ("none", ["mirel-phone"], 2, "stderr", r"mirel-phone: no command$"),
    ("none", ["mirel-phone", "wait", "soon"], 2, "stderr",
     r"mirel-phone: wait takes ringing or quiet, then at most seconds up to 86400$"),
    ("none", ["mirel-phone", "hook", "off"], 1, "stderr",
     r"mirel-phone: no vadov serves the pipes in {dir}/p: start vadov"),
    # A relative pipe folder is looked for from the folder the program runs
    # in: the message names it from /.
    ("relpipes", ["mirel-phone", "state"], 1, "stderr",
     r"mirel-phone: no vadov serves the pipes in {dir}/relp \(MIREL_PIPE_DIR relp, taken from "
     r"the current folder\): start vadov \(with the same MIREL_PIPE_DIR\)$"),
    ("vadovstopped", ["mirel-phone", "state"], 1, "stderr",
     r"mirel-phone: vadov does not answer \(no answer to \"state\" within 10 s\)$"),
    # The pipe folder removed under a vadov that runs on: said as that, not
    # as no vadov, nor as another vadov with pipes elsewhere.
    ("pipesgone", ["mirel-phone", "state"], 1, "stderr",
     r"mirel-phone: vadov's pipes in {dir}/p were removed while it ran: it runs on without them; "
     r"end that vadov \(pgrep -a vadov shows it\), then start vadov again\n\Z"),
    ("pipesgone", ["vadov"], 1, "stderr",
     r"vadov: the pipes in {dir}/p were removed while another vadov served them: it runs on "
     r"without them; end it \(pgrep -a vadov shows it\), then start this one again\n\Z"),
    ("pipesgone", ["MirelAgent"], "runs", "stderr",
     r"MirelAgent: vadov's pipes in {dir}/p were removed while it ran: .*; it connects once one "
     r"does$"),
    # A command that waits in the connection is carried out when vadov goes on.
    ("vadovstopped", ["mirel-phone", "ring"], 1, "stderr",
     r"mirel-phone: vadov does not answer \(no answer to \"ring\" within 10 s\): stopped or "
     r"busy, it may still carry it out when it goes on$"),
    ("vadovstopped", ["callmux-list"], 1, "stderr",
     r"callmux-list: vadov does not answer \(no node list from the call-manager service "
     r"\\\\\.\\pipe\\VADOV\\CALLMUX within 5 s\): stopped or busy$"),
    # The pipe folder as a symbolic link, and a registry that is a device.
    ("linkpipes", ["mirel-phone", "state"], 1, "stderr",
     r"mirel-phone: the pipe folder {dir}/p is a symbolic link \(to {dir}/real\), not a folder: "
     r"name a folder of your own in MIREL_PIPE_DIR$"),
    ("linkpipes", ["vadov"], 1, "stderr",
     r"vadov: the pipe folder {dir}/p is a symbolic link \(to {dir}/real\), not a folder: name "
     r"a folder of your own with --pipe-dir$"),
    ("devnull", ["vadov"], 1, "stderr",
     r"vadov: the registry /dev/null is a character device, not a file: name the registry's "
     r"file$"),
    ("devnull", ["mirel-reg", "import", "{src}/config/default-settings.reg"], 1, "stderr",
     r"mirel-reg: the registry /dev/null is a character device, not a file: name the "
     r"registry's file$"),
    # Settings of the wrong kind, each said once.
    # A number stored as text is said to be text, and its bytes are read as
    # no number.
    ("textnumber", ["MirelMonitor"], "runs", "stderr",
     r"MirelMonitor: the registry's DebugType \(HKEY_LOCAL_MACHINE\\Software\\Quarnel\\Ostrel\) "
     r"is text \(REG_SZ\), not a number \(REG_DWORD\): set it as \"DebugType\"=dword:N$",
     r"MirelMonitor: .*names no log"),
    ("textabc", ["MirelAgent"], "runs", "stderr",
     r"MirelAgent: the registry's DebugType \(HKEY_LOCAL_MACHINE\\Software\\Quarnel\\Ostrel\) "
     r"is text \(REG_SZ\), not a number \(REG_DWORD\): set it as \"DebugType\"=dword:N$",
     r"MirelAgent: .*names no log"),
    ("badlogfile", ["MirelMonitor"], "runs", "stderr",
     r"MirelMonitor: cannot write the log file named by DebugFile, {dir}/no/log.txt \(no "
     r"folder {dir}/no\)$"),
    ("drivecfile", ["MirelAgent"], "runs", "stderr",
     r"MirelAgent: drive C's folder {dir}/C is not a folder: recordings, voice messages and "
     r"TelTel's library have no place; name a folder of your own in MIREL_DRIVE_C$"),
    # A relative MIREL_DRIVE_C is taken from the current folder.
    ("relcfile", ["MirelAgent"], "runs", "stderr",
     r"MirelAgent: drive C's folder {dir}/relC \(MIREL_DRIVE_C relC, taken from the current "
     r"folder\) is not a folder: recordings, voice messages and TelTel's library have no place; "
     r"name a folder of your own in MIREL_DRIVE_C$"),
    ("relcfile", ["mirel-softphone", "teltel", "--script", "{dir}/install.txt"], 1, "stdout",
     r"ready \d+\nline 1: FAILED: send \"install C:\\\\WINDOWS\\\\SYSTEM32\": cannot write in "
     r"{dir}/relC/WINDOWS/SYSTEM32 \(drive C's folder {dir}/relC \(MIREL_DRIVE_C relC, taken from "
     r"the current folder\) is not a folder\): name a folder of your own in MIREL_DRIVE_C\n\Z"),
    # A SoftPhoneType that chooses nothing as it is stored: said, with what
    # the program does instead.
    ("badsoftphone", ["MirelAgent"], "runs", "stderr",
     r"MirelAgent: the registry's SoftPhoneType \(HKEY_LOCAL_MACHINE\\SYSTEM\\.*\\0000\\Config\\"
     r"General\) is damaged: its check byte does not match its value \(hex:ff,ff,ff,ff,00,00,00,"
     r"00\): the agent drives no softphone; choose the softphone again in the monitor "
     r"\(Configure, \"Soft phone type\"\), or import the shipped settings again$"),
    ("textsoftphone", ["MirelMonitor"], "runs", "stderr",
     r"MirelMonitor: the registry's SoftPhoneType \(HKEY_LOCAL_MACHINE\\SYSTEM\\.*\\0000\\Config"
     r"\\General\) is text \(REG_SZ\), not 8 bytes \(REG_BINARY\): the monitor takes it as no "
     r"softphone chosen; choose the softphone again in the monitor"),
    ("folderdword", ["MirelMonitor"], "runs", "stderr",
     r"MirelMonitor: cannot start the agent: SoftwareInstallationFolder \(HKEY_LOCAL_MACHINE\\"
     r"SYSTEM\\.*\\0000\) is a number \(REG_DWORD\), not text \(REG_SZ\): set it to the folder "
     r"of MirelAgent$"),
    # A .reg file or input without end is refused by its size.
    ("none", ["mirel-reg", "import", "/dev/zero"], 1, "stderr",
     r"mirel-reg: /dev/zero holds more than 64 MiB, more than any registry file; nothing "
     r"imported$"),
    ("vadov", ["vadov"], 1, "stderr",
     r"vadov: another vadov serves the pipes in {dir}/p \(\\\\.\\pipe\\VADOV\\IOMAN is taken\): "
     r"stop it, or name another folder with --pipe-dir$"),
    ("vadov", ["mirel-phone", "dial", "5"], 1, "stderr",
     r"mirel-phone: the handset is on hook: lift it first \(mirel-phone hook off\)$"),
    ("vadov", ["mirel-phone", "hook", "off"], 0, "stdout", r"ok$"),
    # At its open-file limit (prlimit: the world's socket takes the last
    # descriptor) it says so, not that vadov is missing; the handset stays.
    ("vadov", ["prlimit", "--nofile=4", "mirel-phone", "hook", "on"], 1, "stderr",
     r"pipe VADOV\.IOMAN: cannot connect \(Too many open files, open-file limit 4\): new "
     r"connections fail until a file is closed\nmirel-phone: vadov's pipes in {dir}/p cannot be "
     r"reached: no file descriptor is left \(open-file limit 4\): raise the limit \(ulimit -n\)$"),
    ("vadov", ["mirel-phone", "dial", "5#"], 0, "stdout", r"ok$"),
    # A blank among the digits to dial is no timing option.
    ("vadov", ["mirel-phone", "dial", "1 2"], 2, "stderr",
     r"mirel-phone: dial takes its DIGITS as one word without blanks \(0-9 \* # A-D\), not "
     r"'1 2'$"),
    ("vadov", ["mirel-phone", "hook", "on"], 0, "stdout", r"ok$"),
    ("vadov", ["mirel-phone", "wait", "quiet", "5"], 0, "stdout", r"ok ringing=0$"),
    ("vadov", ["mirel-phone", "lift"], 1, "stderr", r"mirel-phone: vadov: unknown command lift$"),
    ("vadov", ["mirel-phone", "adapter", "unplug"], 0, "stdout", r"ok$"),
    ("vadov", ["mirel-phone", "hook", "off"], 1, "stderr",
     r"mirel-phone: vadov's adapter is pulled out: put it back first \(mirel-phone adapter plug\)$"),
    ("vadov", ["mirel-phone", "adapter", "plug"], 0, "stdout", r"ok$"),
    ("vadov", ["mirel-phone", "hook", "off"], 0, "stdout", r"ok$"),
    ("vadov", ["mirel-phone", "hook", "on"], 0, "stdout", r"ok$"),
    # What the telephone hears goes where the user means: a relative path
    # from the folder mirel-phone runs in (sub is there only, not in vadov's),
    # a path with blanks as it is; a name too long for the file system or
    # for vadov's line says so.
    ("vadov", ["mirel-phone", "ear", "sub/ear.wav"], 0, "stdout", r"ok$"),
    ("vadov", ["mirel-phone", "ear", "{dir}/sub/my ear.wav"], 0, "stdout", r"ok$"),
    ("vadov", ["mirel-phone", "ear", "{dir}/" + "a" * 300 + ".wav"], 1, "stderr",
     r"mirel-phone: vadov: cannot write {dir}/a{{300}}\.wav \(File name too long\)$"),
    ("vadov", ["mirel-phone", "ear", "{dir}/" + "b/" * 550 + "ear.wav"], 1, "stderr",
     r"mirel-phone: the name {dir}/(b/){{550}}ear\.wav has \d+ characters, too long for vadov: "
     r"the file it records into has at most 1020$"),
    ("vadov", ["mirel-phone", "ear", "{dir}/fifo"], 1, "stderr",
     r"mirel-phone: {dir}/fifo is a named pipe, not a file: a WAV file's header is written "
     r"again as it grows, which only a file takes; name a file\n\Z"),
    ("vadov", ["mirel-phone", "ear", "off"], 0, "stdout", r"ok$"),
    # A recording into a device is refused before it starts, as one into a
    # named pipe (below).
    ("vadov", ["mirel-audio", "record", "Wave1", "/dev/full", "rate=16000", "seconds=1"], 2,
     "stderr", r"mirel-audio: /dev/full is a character device, not a file: a WAV file's header "
     r"is written again as it grows, which only a file takes; name a file\n\Z"),
    # Another vadov on the same registry, with pipes of its own.
    ("vadov", ["vadov", "--pipe-dir", "{dir}/p2"], 1, "stderr",
     r"vadov: another vadov uses the registry {dir}/r/registry\.db, with pipes in another "
     r"folder: stop it, or give this one a registry of its own with --registry$"),
    # The shipped settings name no folder of the agent: the monitor says so,
    # with no log setting.
    ("vadov", ["MirelMonitor"], "runs", "stderr",
     r"MirelMonitor: cannot start the agent: the registry holds no SoftwareInstallationFolder "
     r"\(HKEY_LOCAL_MACHINE\\SYSTEM\\.*\\0000\): set it to the folder of MirelAgent$"),
    # A second monitor or agent says that one runs, and what it asked of it.
    ("vadov", ["MirelMonitor"], "background", "window", "MirelDeviceMessageReceiver:1"),
    ("vadov", ["MirelMonitor"], 0, "stderr",
     r"MirelMonitor: a monitor runs already on the desktop in {dir}/p/desktop: it was asked to "
     r"come to the front; this one ends\n\Z"),
    ("vadov", ["MirelMonitor", "-reload"], 0, "stderr",
     r"MirelMonitor: a monitor runs already on the desktop in {dir}/p/desktop: it was asked to "
     r"restart the agent; this one ends\n\Z"),
    ("vadov", ["MirelAgent"], "background", "window", "MirelDeviceMessageReceiver:2"),
    ("vadov", ["MirelAgent"], 0, "stderr",
     r"MirelAgent: an agent runs already on the desktop in {dir}/p/desktop; this one ends\n\Z"),
    # An item the tray menu does not hold closes the menu again: nothing is
    # left open for the next command.
    ("vadov", ["mirel-monitor-cli", "menu", "Bogus"], 1, "stderr",
     r'error: no menu item "Bogus"\n\Z'),
    ("vadov", ["mirel-monitor-cli", "ok"], 1, "stderr",
     r"error: no dialog is open \(menu Configure opens the configuration\)\n\Z"),
    # A list's entry that is not among its choices is refused with them.
    ("vadov", ["mirel-monitor-cli", "menu", "Configure"], 0, "stdout", r"ok$"),
    ("vadov", ["mirel-monitor-cli", "set", "Soft phone type", "skype"], 1, "stderr",
     r'error: "skype" is not a choice of "Soft phone type" \(case matters\): SKYPE, QQ, THINKIT, '
     r"EYEBEAM, TAM, Transparent, TelTel\n\Z"),
    ("vadov", ["mirel-monitor-cli", "set", "203", "Skype"], 1, "stderr",
     r'error: "Skype" is not a choice of control 203 \(case matters\): SKYPE, '),
    # A radio button and a check box name the values they take.
    ("vadov", ["mirel-monitor-cli", "show", "Call handling"], 0, "stdout", r"sheet "),
    ("vadov", ["mirel-monitor-cli", "set", "2079", "maybe"], 1, "stderr",
     r"error: a radio button takes on \(or 1, yes\), not maybe: it goes off when another of its "
     r"group is set on\n\Z"),
    ("vadov", ["mirel-monitor-cli", "show", "Call recorder"], 0, "stdout", r"sheet "),
    ("vadov", ["mirel-monitor-cli", "set", "2179", "maybe"], 1, "stderr",
     r"error: a check box takes on or off \(or 1 or 0, yes or no\), not maybe\n\Z"),
    # A second stand-in of a softphone on the desktop is refused: the agent
    # would attach to either. The first ends by SIGTERM with the others.
    ("vadov", ["mirel-softphone", "qq", "--script", "{dir}/waits.txt"], "background", "window",
     "Scripted softphone", -signal.SIGTERM),
    ("vadov", ["mirel-softphone", "qq"], 1, "stderr",
     r"mirel-softphone: a qq stand-in runs on this desktop already \(window \d+\): end it "
     r"first\n\Z"),
    # What the user sees of a file named for output, a reason missing or
    # wrong, a setting said nowhere. A file there already is replaced only
    # when it is of the kind the program writes (or empty): any other is
    # kept, refused, and how to replace it said; a WAV file only into a file.
    ("vadov", ["mirel-phone", "ear", "{dir}/notes.txt"], 1, "stderr",
     r"mirel-phone: {dir}/notes.txt is not a WAV file \(it does not begin with a RIFF WAVE "
     r"header\): it is kept; to replace it, remove it first \(rm {dir}/notes.txt\), or name "
     r"another file\n\Z"),
    ("vadov", ["mirel-phone", "ear", "C:\\notes.txt"], 1, "stderr",
     r"mirel-phone: vadov: {dir}/C/notes.txt is not a WAV file \(it does not begin with a RIFF "
     r"WAVE header\): it is kept; "),
    ("vadov", ["mirel-phone", "ear", "/dev/null"], 1, "stderr",
     r"mirel-phone: /dev/null is a character device, not a file: a WAV file's header is written "
     r"again as it grows, which only a file takes; name a file\n\Z"),
    ("vadov", ["mirel-phone", "ear", "{dir}/old.wav"], 0, "stdout", r"ok$"),
    # A control of another page than the one shown: the page that holds it.
    ("vadov", ["mirel-monitor-cli", "set", "Soft phone type", "SKYPE"], 1, "stderr",
     r'error: no control "Soft phone type" on the page Call recorder: it is on the page '
     r'General \(show "General" first\)\n\Z'),
    ("vadov", ["mirel-monitor-cli", "show"], 0, "stdout",
     r"sheet .*\n  12320 tab .* sel=2\n"),
    ("vadov", ["mirel-phone", "ear", "off"], 0, "stdout", r"ok$"),
    ("shipped", ["mirel-reg", "export", "HKLM", "{dir}/my keep.txt"], 1, "stderr",
     r"mirel-reg: {dir}/my keep.txt is not a registry file \(its first line is not \"Windows "
     r"Registry Editor Version 5\.00\"\): it is kept; to replace it, remove it first \(rm "
     r"'{dir}/my keep.txt'\), or name another file\n\Z"),
    ("shipped", ["mirel-reg", "export", "HKLM", "{dir}/old.reg"], 0, "stderr", r"\Z"),
    # The registry's folder not the user's to write in, a script not the
    # user's to read: as another user (nobody, when the check runs as root,
    # to whom permissions mean nothing).
    ("otheruser", ["mirel-reg", "import", "{src}/config/default-settings.reg"], 1, "stderr",
     r"mirel-reg: the registry {dir}/ro/new/r\.db cannot be made \(no permission in {dir}/ro\): "
     r"make that folder writable by you, or name a registry in a folder of your own in "
     r"MIREL_REGISTRY\n\Z"),
    ("otheruser", ["mirel-softphone", "qq", "--script", "{dir}/secret.txt"], 2, "stderr",
     r"mirel-softphone: cannot read {dir}/secret\.txt \(Permission denied\)\n\Z"),
    # No registry named at all (no MIREL_REGISTRY, XDG_DATA_HOME nor HOME).
    ("nohome", ["mirel-reg", "export", "HKLM"], 1, "stderr", "mirel-reg: " + NO_REGISTRY),
    ("nohome", ["mirel-reg", "import", "{src}/config/default-settings.reg"], 1, "stderr",
     "mirel-reg: " + NO_REGISTRY),
    ("nohome", ["vadov"], 1, "stderr", "vadov: " + NO_REGISTRY),
    # A registry in a folder whose name is too long: the reason, and what to do.
    ("longname", ["vadov"], 1, "stderr", "vadov: " + LONG_NAME % "read"),
    ("longname", ["mirel-reg", "import", "{src}/config/default-settings.reg"], 1, "stderr",
     "mirel-reg: " + LONG_NAME % "made"),
    # A DebugType that names no log, a DebugFile that takes no lines: said
    # once, with what the setting takes or the system's reason.
    ("badlogtype", ["MirelMonitor"], "runs", "stderr",
     r"MirelMonitor: the registry's DebugType \(HKEY_LOCAL_MACHINE\\Software\\Quarnel\\Ostrel\) "
     r"is 99 \(dword:00000063\), which names no log: it takes 0 \(no log\), 1 \(the debug "
     r"device\), 2 \(standard error\), 3 \(the file DebugFile names\) or 4 \(the recorder "
     r"agent\); nothing is logged$"),
    ("nologfile", ["MirelMonitor"], "runs", "stderr",
     r"MirelMonitor: the registry's DebugType \(HKEY_LOCAL_MACHINE\\Software\\Quarnel\\Ostrel\) "
     r"is 3 \(the file DebugFile names\), but DebugFile is not there: nothing is logged; name "
     r"the log's file there as \"DebugFile\"=\"PATH\"$"),
    ("fulllogfile", ["MirelMonitor"], "runs", "stderr",
     r"MirelMonitor: cannot write the log file named by DebugFile, /dev/full \(No space left on "
     r"device\): its lines are lost$"),
    # TelTel's library placed in drive C when drive C is a file.
    ("drivecfile", ["mirel-softphone", "teltel", "--script", "{dir}/install.txt"], 1, "stdout",
     r"ready \d+\nline 1: FAILED: send \"install C:\\\\WINDOWS\\\\SYSTEM32\": cannot write in "
     r"{dir}/C/WINDOWS/SYSTEM32 \(drive C's folder {dir}/C is not a folder\): name a folder of "
     r"your own in MIREL_DRIVE_C\n\Z"),
    # The softphone's options before its protocol, as after it.
    ("none", ["mirel-softphone", "--script", "{dir}/fails.txt", "qq"], 1, "stdout",
     r"ready \d+\n> available\nline 2: FAILED: expect x within=1: no command matching it "
     r"within 1 ms\n\Z"),
    ("none", ["mirel-softphone", "--silent"], 2, "stderr", r"mirel-softphone: no PROTOCOL$"),
    # A bound said with the word that passes it.
    ("none", ["mirel-phone", "wait", "ringing", "0"], 2, "stderr",
     r"mirel-phone: wait ringing takes seconds above 0 and up to 86400, not 0$"),
    ("none", ["mirel-monitor-cli", "key", "ctrl+alt+del"], 2, "stderr",
     r"mirel-monitor-cli: key takes one key \(a letter, a digit, f1 to f12 or space\), after "
     r"ctrl, shift or alt joined to it by \+ \(ctrl\+shift\+u\), not ctrl\+alt\+del$"),
    # A WAV file too large to play is told from its size: under an address
    # space far smaller than the file it is refused, not read.
    ("none", ["prlimit", "--as=268435456", "mirel-audio", "play", "Wave1", "{dir}/big.wav"], 2,
     "stderr", r"mirel-audio: {dir}/big.wav holds more than 512 MiB, more than any WAV file read "
     r"whole\n\Z"),
    # A scenario's byte-order mark is skipped; a byte of it that is no
    # printable character shows as \xNN.
    ("none", ["mirel-scenario", "{dir}/bom.scn"], 0, "stdout",
     r"PASS {dir}/bom.scn \(1 of 1 checks passed\)\n"),
    ("none", ["mirel-scenario", "{dir}/raw.scn"], 1, "stdout",
     r"{dir}/raw.scn:1: error: unknown command \\x1B\[2J\\x07\u00e4\\xEF\\xBB\\xBF\\xC2\\x85"
     r"\\xFF\n"),
    ("none", ["mirel-scenario", "{dir}/rawtarget.scn"], 1, "stdout",
     r"FAIL {dir}/rawtarget.scn: unknown target \\x1B\]0;x\\x07 \(targets: "),
    # A raw file that stops taking records is said, with the system's reason.
    ("vadov", ["mirel-recagent", "--raw", "/dev/full", "--seconds", "2"], 2, "stderr",
     r"mirel-recagent: client \d+ open\nmirel-recagent: cannot write /dev/full \(No space left "
     r"on device\) after 0 bytes of records: it ends there\nmirel-recagent: \d+ records, \d+ "
     r"bytes\n\Z"),
    # A file on a full disk that took nothing is removed again.
    ("vadov", ["ondiskfull", "mirel-recagent", "--raw", "{dir}/full/raw.bin", "--seconds", "2"],
     2, "stderr",
     r"mirel-recagent: client \d+ open\nmirel-recagent: cannot write {dir}/full/raw\.bin \(No "
     r"space left on device\) after 0 bytes of records: it ends there; it took nothing and is "
     r"removed\nmirel-recagent: \d+ records, \d+ bytes\n\Z"),
    ("vadov", ["ondiskfull", "mirel-audio", "record", "Wave1", "{dir}/full/x.wav", "rate=16000",
               "seconds=1"], 2, "stderr",
     r"mirel-audio: cannot write {dir}/full/x\.wav \(No space left on device\)\n\Z"),
    # The stand-in shows what it was sent as it was typed, backslashes too.
    ("shipped", ["mirel-softphone", "teltel", "--script", "{dir}/install.txt"], 0, "stdout",
     r"ready \d+\n> install C:\\WINDOWS\\SYSTEM32\n\Z"),
    # mirel-audio record keeps mirel-phone ear's rule: a WAV file only into
    # a file, a file of another kind kept, an earlier WAV file replaced.
    ("vadov", ["mirel-audio", "record", "Wave1", "{dir}/fifo", "rate=16000", "seconds=1"], 2,
     "stderr", r"mirel-audio: {dir}/fifo is a named pipe, not a file: a WAV file's header is "
     r"written again as it grows, which only a file takes; name a file\n\Z"),
    ("vadov", ["mirel-audio", "record", "Wave1", "/dev/null", "rate=16000", "seconds=1"], 2,
     "stderr", r"mirel-audio: /dev/null is a character device, not a file: "),
    ("vadov", ["mirel-audio", "record", "Wave1", "{dir}/notes.txt", "rate=16000", "seconds=1"], 2,
     "stderr", r"mirel-audio: {dir}/notes.txt is not a WAV file \(it does not begin with a RIFF "
     r"WAVE header\): it is kept; to replace it, remove it first \(rm {dir}/notes.txt\), or "
     r"name another file\n\Z"),
    ("vadov", ["mirel-audio", "record", "Wave1", "{dir}/old.wav", "rate=16000", "seconds=1"], 0,
     "stdout", r"recorded 32000 bytes at 16000 Hz from Wave1\n\Z"),
    # A symbolic link whose target is not there is named as one, with why
    # its target cannot be made.
    ("vadov", ["mirel-audio", "record", "Wave1", "{dir}/dangling.wav", "rate=16000",
               "seconds=1"], 2, "stderr",
     r"mirel-audio: cannot write {dir}/dangling\.wav \({dir}/dangling\.wav is a symbolic link to "
     r"{dir}/nowhere/x\.wav, which is not there: no folder {dir}/nowhere\)\n\Z"),
    ("danglingreg", ["vadov"], 1, "stderr",
     r"vadov: the registry {dir}/link\.db is a symbolic link to {dir}/nowhere/r\.db, which does "
     r"not exist, nor its folder {dir}/nowhere: make that folder, or name the registry's file "
     r"itself in MIREL_REGISTRY\n\Z"),
    ("danglingreg", ["mirel-reg", "import", "{src}/config/default-settings.reg"], 1, "stderr",
     r"mirel-reg: the registry {dir}/link\.db cannot be made \({dir}/link\.db is a symbolic link "
     r"to {dir}/nowhere/r\.db, which is not there: no folder {dir}/nowhere\): make that folder, "
     r"or name the registry's file itself in MIREL_REGISTRY\n\Z"),
    # A file system mounted read-only is named as such, also to root.
    ("readonlyfs", ["vadov"], 1, "stderr",
     r"vadov: the registry {dir}/ro/r/registry\.db cannot be written \(it is on a read-only file "
     r"system\): the programs keep the adapter's settings and state there; name a registry on a "
     r"writable file system in MIREL_REGISTRY\n\Z"),
    ("readonlyfs", ["mirel-reg", "import", "{src}/config/default-settings.reg"], 1, "stderr",
     r"mirel-reg: the registry {dir}/ro/r/registry\.db cannot be written \(it is on a read-only "
     r"file system\)"),
    ("readonlyfs", ["mirel-reg", "export", "HKLM", "{dir}/ro/r/out.reg"], 1, "stderr",
     r"mirel-reg: cannot write {dir}/ro/r/out\.reg \({dir}/ro/r is on a read-only file "
     r"system\): name a file in a folder of your own\n\Z"),
    ("readonlyfs", ["mirel-scenario", "--out", "{dir}/ro/a/b", "{dir}/sm.scn"], 2, "stderr",
     r"mirel-scenario: cannot create the folder {dir}/ro/a/b \(" + READ_ONLY + r"\): name a "
     r"folder of your own with --out\n\Z"),
    ("readonlyfs", ["mirel-phone", "state"], 1, "stderr",
     r"mirel-phone: the pipe folder {dir}/ro/p cannot be made \(" + READ_ONLY + r"\): name a "
     r"folder of your own in MIREL_PIPE_DIR\n\Z"),
    ("readonlyfolder", ["MirelAgent"], "runs", "stderr",
     r"MirelAgent: drive C's folder {dir}/ro/C cannot be made \(" + READ_ONLY + r"\): "
     r"recordings, voice messages and TelTel's library have no place; name a folder of your own "
     r"in MIREL_DRIVE_C$"),
    # A registry text file named as the registry: said so, and left as it is.
    ("regtext", ["mirel-reg", "import", "{dir}/s.reg"], 1, "stderr",
     r"mirel-reg: the registry {dir}/s\.reg is a registry text file, not the registry's "
     r"database: it is left as it is; to import it, name the registry's database in "
     r"MIREL_REGISTRY: MIREL_REGISTRY={dir}/registry\.db mirel-reg import {dir}/s\.reg\n\Z"),
    ("regtext", ["vadov"], 1, "stderr",
     r"vadov: the registry {dir}/s\.reg is a registry text file, not the registry's database"),
    ("regtext16", ["mirel-reg", "export", "HKLM"], 1, "stderr",
     r"mirel-reg: the registry {dir}/s\.reg is a registry text file, not the registry's "
     r"database: it is left as it is; to import it, "),
    # A word of the telephone after phone in a scenario, an unknown one, a
    # NUL byte: each line named for what it is.
    ("none", ["mirel-scenario", "{dir}/phone.scn"], 1, "stdout",
     r"{dir}/phone\.scn:2: error: phone hook: the telephone's hook is hook off\|on, without phone "
     r"\(phone echo \[model=delay\|d2\.\.d9\] .*\| phone noise <rms> \(the telephone port's "
     r"hybrid\)\)\n{dir}/phone\.scn:3: error: phone hook: the telephone's hook is hook off\|on, "
     r"without phone .*\n{dir}/phone\.scn:4: error: unknown phone command frob \(phone echo .* "
     r"\(the telephone port's hybrid\); the telephone itself is hook, key and talk\)\n"
     r"{dir}/phone\.scn:5: error: a NUL byte at column 9: no command holds one\n"
     r"{dir}/phone\.scn:6: error: phone noise <rms>: 0 to 10000 \(phone echo "),
    # A WAV file whose data chunk comes before its format chunk.
    ("none", ["mirel-audio", "play", "Wave1", "{dir}/datafirst.wav"], 2, "stderr",
     r"mirel-audio: {dir}/datafirst\.wav: its data chunk comes before its format chunk \(a WAV "
     r"file's format comes first\): it cannot be played\n\Z"),
    # 16-bit mono PCM at 0 Hz: the rate is named.
    ("none", ["mirel-audio", "play", "Wave1", "{dir}/zerorate.wav"], 2, "stderr",
     r"mirel-audio: {dir}/zerorate\.wav: its format chunk gives a rate of 0 Hz, at which nothing "
     r"plays: it cannot be played\n\Z"),
]

# The kinds whose case runs beside a vadov of its own.
OWN_VADOV = {"folderdword", "badsoftphone", "textsoftphone", "pipesgone"}

# The files of the cases above that only they use: name, bytes.
CASE_FILES = {
    "bom.scn": b"\xef\xbb\xbf# with a byte-order mark\nstart\ntick\n"
               b"expect agent MSG_TYPE_HW_EVENT NOTIFY_HOOK_STATE HS_OnHook\n",
    "raw.scn": b"\x1b[2J\x07\xc3\xa4\xef\xbb\xbf\xc2\x85\xff start\n",
    "rawtarget.scn": b"target \x1b]0;x\x07\nstart\n",
    "phone.scn": b"start\nphone hook sideways\nphone hook\nphone frob\nphone ho\x00ok off\n"
                 b"phone noise loud\n",
    # 44 bytes of header, the data chunk (4 samples) before the format chunk.
    "datafirst.wav": b"RIFF\x2c\0\0\0WAVEdata\x08\0\0\0" + bytes(8) +
                     b"fmt \x10\0\0\0\x01\0\x01\0\x80\xbb\0\0\0\x77\x01\0\x02\0\x10\0",
    # 16-bit mono PCM whose header gives 0 Hz.
    "zerorate.wav": b"RIFF\x2c\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0" + bytes(8) +
                    b"\x02\0\x10\0data\x08\0\0\0" + bytes(8),
}


def registry_text(kind):
    """The registry text file of a case of kind "regtext" (the shipped
    settings as they ship) or "regtext16" (in UTF-16, as Windows writes
    them)."""
    with open(DEFAULTS, "rb") as f:
        text = f.read()
    return text if kind == "regtext" else b"\xff\xfe" + text.decode().encode("utf-16-le")


def prepare(kind, d):
    """The environment of a case of the given registry kind in folder d."""
    os.makedirs(os.path.join(d, "r"), exist_ok=True)
    os.makedirs(os.path.join(d, "sub"), exist_ok=True)
    registry = os.path.join(d, "n" if kind == "nofolder" else "",
                            "my r" if kind == "blank" else "r", "registry.db")
    pipes = LONG_PIPES.format(dir=d) if kind == "longpipes" else os.path.join(d, "p")
    os.makedirs(os.path.dirname(pipes), exist_ok=True)
    env = dict(os.environ, MIREL_REGISTRY=registry, MIREL_PIPE_DIR=pipes,
               MIREL_DRIVE_C=os.path.join(d, "C"))
    if kind == "devnull":
        env["MIREL_REGISTRY"] = os.devnull
    if kind == "nohome":
        for name in ("MIREL_REGISTRY", "XDG_DATA_HOME", "HOME"):
            env.pop(name, None)
    if kind == "otheruser":
        # Its folders open to another user, but one: not that user's to write in.
        os.chmod(os.path.dirname(d), 0o711)
        os.chmod(d, 0o711)
        os.makedirs(os.path.join(d, "ro"), exist_ok=True)
        os.chmod(os.path.join(d, "ro"), 0o555)
        env["MIREL_REGISTRY"] = os.path.join(d, "ro", "new", "r.db")
        with open(os.path.join(d, "secret.txt"), "w") as f:
            f.write("discovered\n")
        os.chmod(os.path.join(d, "secret.txt"), 0)
    if kind in ("readonlyfs", "readonlyfolder"):
        os.makedirs(os.path.join(d, "ro"), exist_ok=True)
        env["MIREL_DRIVE_C"] = os.path.join(d, "ro", "C")
    if kind == "readonlyfs":
        env["MIREL_REGISTRY"] = os.path.join(d, "ro", "r", "registry.db")
        env["MIREL_PIPE_DIR"] = os.path.join(d, "ro", "p")
    if kind.startswith("regtext"):
        env["MIREL_REGISTRY"] = os.path.join(d, "s.reg")
        with open(env["MIREL_REGISTRY"], "wb") as f:
            f.write(registry_text(kind))
    if kind == "longname":
        env["MIREL_REGISTRY"] = os.path.join(d, "a" * 300, "registry.db")
    if kind == "danglingreg":
        env["MIREL_REGISTRY"] = os.path.join(d, "link.db")
        os.symlink(os.path.join(d, "nowhere", "r.db"), env["MIREL_REGISTRY"])
    if kind == "relpipes":
        env["MIREL_PIPE_DIR"] = "relp"
    if kind == "blank":
        os.makedirs(os.path.dirname(registry), exist_ok=True)
    if kind == "linkpipes":
        os.makedirs(os.path.join(d, "real"), exist_ok=True)
        os.symlink(os.path.join(d, "real"), pipes)
    if kind == "relcfile":
        env["MIREL_DRIVE_C"] = "relC"
    if kind in ("drivecfile", "relcfile"):
        with open(os.path.join(d, env["MIREL_DRIVE_C"]), "w") as f:
            f.write("not a folder\n")
    reg = [os.path.join(BIN, "mirel-reg")]
    if kind == "empty":
        open(registry, "w").close()
    elif kind == "folder":
        os.makedirs(registry)
    elif kind == "damaged":
        with open(registry, "wb") as f:
            f.write(b"not a registry, " * 256)
    elif kind == "nosettings":
        subprocess.run(reg + ["import", "-"], env=env, check=True, stdout=subprocess.DEVNULL,
                       input=b"Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software]\n")
    elif kind in ("shipped", "logged", "readonly", "vadov", "pipefile", "longpipes",
                  "readonlyfolder",
                  "vadovstopped", "monitorstopped", "textnumber", "textabc", "badlogfile",
                  "badlogtype", "pipesgone",
                  "nologfile", "fulllogfile", "drivecfile",
                  "linkpipes", "folderdword", "badsoftphone", "textsoftphone", "relcfile"):
        subprocess.run(reg + ["import", DEFAULTS], env=env, check=True, stdout=subprocess.DEVNULL)
    settings = {
        "logged": '[HKEY_LOCAL_MACHINE\\Software\\Quarnel\\Ostrel]\n"DebugType"=dword:00000002\n',
        "textnumber": '[HKEY_LOCAL_MACHINE\\Software\\Quarnel\\Ostrel]\n"DebugType"="2"\n',
        "textabc": '[HKEY_LOCAL_MACHINE\\Software\\Quarnel\\Ostrel]\n"DebugType"="abc"\n',
        "badlogfile": '[HKEY_LOCAL_MACHINE\\Software\\Quarnel\\Ostrel]\n"DebugType"=dword:3\n'
                      '"DebugFile"="%s/no/log.txt"\n' % d,
        "badlogtype": '[HKEY_LOCAL_MACHINE\\Software\\Quarnel\\Ostrel]\n"DebugType"=dword:63\n',
        "nologfile": '[HKEY_LOCAL_MACHINE\\Software\\Quarnel\\Ostrel]\n"DebugType"=dword:3\n',
        "fulllogfile": '[HKEY_LOCAL_MACHINE\\Software\\Quarnel\\Ostrel]\n"DebugType"=dword:3\n'
                       '"DebugFile"="/dev/full"\n',
        "badsoftphone": "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
                        "{55280429-413E-460F-A31A-E19314823119}\\0000\\Config\\General]\n"
                        '"SoftPhoneType"=hex:ff,ff,ff,ff,00,00,00,00\n',
        "textsoftphone": "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
                         "{55280429-413E-460F-A31A-E19314823119}\\0000\\Config\\General]\n"
                         '"SoftPhoneType"="SKYPE"\n',
        "folderdword": "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
                       "{55280429-413E-460F-A31A-E19314823119}\\0000]\n"
                       '"SoftwareInstallationFolder"=dword:5\n',
    }
    if kind in settings:
        subprocess.run(reg + ["import", "-"], env=env, check=True, stdout=subprocess.DEVNULL,
                       input=("Windows Registry Editor Version 5.00\n\n" +
                              settings[kind]).encode())
    if kind == "pipefile":
        with open(os.path.join(d, "p"), "w") as f:
            f.write("not a folder\n")
    if kind == "nearlyfull":
        with open(os.path.join(d, "big.reg"), "w") as f:
            f.write('Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Big]\n'
                    '"Big"="%s"\n' % ("a" * 600000))
    if kind == "readonly":
        # A file format version that SQLite may read but not write: a
        # read-only registry even for root (to whom file modes mean nothing).
        import sqlite3
        db = sqlite3.connect(registry)
        db.execute("PRAGMA journal_mode=DELETE")
        db.close()
        with open(registry, "r+b") as f:
            f.seek(18)
            f.write(b"\x03")
    return env


def run_case(case, d, env):
    """The case's failures (texts)."""
    kind, words, status, where, pattern = case[:5]
    unsaid = case[5] if len(case) > 5 else None
    words = [w.format(dir=d, src=os.environ.get("MIREL_SOURCE_DIR", ".")) for w in words]
    # A last word "<FILE" is the program's standard input.
    stdin = words.pop()[1:] if words[-1].startswith("<") else None
    pattern = pattern.format(dir=re.escape(d))
    what = "%s (%s)" % (" ".join(words), kind)
    # A program run under prlimit: its limits, then the program of BIN; one
    # run on a full disk at {dir}/full.
    limits = words[:2] if words[0] == "prlimit" else []
    words = words[len(limits):]
    full_at = os.path.join(d, "full") if words[0] == "ondiskfull" else None
    words = words[1:] if full_at else words
    argv = limits + [os.path.join(BIN, words[0])] + words[1:]
    if limits and os.environ.get("MIREL_SANITIZED"):
        # The sanitizers' runtime needs descriptors of its own to check a
        # pointer, and address space for its shadow far beyond a small
        # limit: at the limit it reports every virtual call as bad, or ends.
        print("SKIP %s: the sanitizers need descriptors and address space of their own" % what)
        return []
    if kind == "otheruser" and os.geteuid() == 0:
        probe = [] if shutil.which("setpriv") is None else subprocess.run(
            AS_NOBODY + [argv[0], "--help"], capture_output=True, timeout=LIMIT, env=env)
        if not probe or probe.returncode != 0:
            print("SKIP %s: nobody cannot run %s here (setpriv)" % (what, argv[0]))
            return []
        argv = AS_NOBODY + argv
    full = None
    if kind in FULL_KINDS or full_at is not None:
        full = full_at or os.path.dirname(env["MIREL_REGISTRY"])
        unshare = own_mounts(what, full, False)
        if unshare is None:
            return []
        argv = unshare + ["sh", "-c", FULL_DISK_RUN, "sh"] + argv
        env = dict(env, MIREL_FULL_DIR=full, MIREL_FULL_REG=os.path.join(BIN, "mirel-reg"),
                   MIREL_FULL_SETTINGS=DEFAULTS if kind in ("fulldisk", "nearlyfull") and
                   full_at is None else "",
                   MIREL_FULL_ROOM=str(NEARLY_FULL_ROOM if kind == "nearlyfull" else 0),
                   MIREL_FULL_LEFT=os.path.join(d, "full-left"))
        if os.path.exists(env["MIREL_FULL_LEFT"]):
            os.remove(env["MIREL_FULL_LEFT"])
    if kind in ("readonlyfs", "readonlyfolder"):
        unshare = own_mounts(what, os.path.join(d, "ro"), True)
        if unshare is None:
            return []
        argv = unshare + ["sh", "-c", READ_ONLY_RUN, "sh"] + argv
        env = dict(env, MIREL_RO_DIR=os.path.join(d, "ro"),
                   MIREL_RO_REG=os.path.join(BIN, "mirel-reg") if kind == "readonlyfs" else "",
                   MIREL_RO_SETTINGS=DEFAULTS)
    if status == "runs":
        return run_keeps_running(argv, env, d, where, pattern, what, unsaid)
    if status == "background":
        return start_in_background(argv, env, pattern, what, unsaid or 0)
    try:
        with open(stdin, "rb") if stdin else open(os.devnull, "rb") as given:
            r = subprocess.run(argv, capture_output=True, timeout=LIMIT, env=env, stdin=given,
                               cwd=d)
    except subprocess.TimeoutExpired:
        return ["%s: still running after %d s" % (what, LIMIT)]
    out, err = r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")
    text = out if where == "stdout" else err
    failures = []
    if r.returncode != status:
        failures.append("%s: exit status %d, wanted %d" % (what, r.returncode, status))
    if not re.match(pattern, text, re.M):
        failures.append("%s: standard %s says %r" % (what, where[3:], text[:400]))
    if full is not None and not os.path.exists(env["MIREL_FULL_LEFT"]):
        failures.append("%s: the full disk was not made: %r" % (what, err[-400:]))
    elif full is not None:
        # SQLite's own empty log beside a registry that was there is its
        # (another process may be using it), not the program's.
        with open(env["MIREL_FULL_LEFT"]) as f:
            left = [n for n in f.read().split()
                    if kind == "fullnew" or not n.startswith(env["MIREL_REGISTRY"] + "-")]
        if left:
            failures.append("%s: it left empty files on the full disk: %s" % (what, left))
    registry = env.get("MIREL_REGISTRY", "")
    if kind == "empty" and (not os.path.isfile(registry) or os.path.getsize(registry) != 0):
        failures.append("%s: the empty registry is no longer empty" % what)
    if kind.startswith("regtext"):
        with open(registry, "rb") as f:
            if f.read() != registry_text(kind):
                failures.append("%s: the registry text file was changed" % what)
        beside = [n for n in os.listdir(d) if n.startswith("s.reg")]
        if beside != ["s.reg"]:
            failures.append("%s: files were made beside it: %s" % (what, beside))
    return failures


def own_mounts(what, target, read_only):
    """The words that run a program in a mount namespace of its own (a user
    namespace too when the check does not run as root), where it may mount a
    small file system at target (read_only: and make it read-only); None
    after saying that it is skipped, when none can be had here."""
    unshare = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]
    probe = subprocess.run(unshare + ["sh", "-c", 'mount -t tmpfs -o size=1m x "$1"' +
                                      (' && mount -o remount,ro "$1"' if read_only else ""),
                                      "sh", target], capture_output=True, timeout=LIMIT)
    if probe.returncode == 0:
        return unshare
    print("SKIP %s: no file system of its own can be mounted%s here (%s)"
          % (what, " read-only" if read_only else "",
             probe.stderr.decode(errors="replace").strip()))
    return None


def run_keeps_running(argv, env, d, where, pattern, what, unsaid=None):
    """A program that says what is missing and goes on, run in folder d:
    stopped by SIGTERM once it has said it; it ends with 0 and has said it
    once, and nothing that matches unsaid."""
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, cwd=d)
    err = Lines(proc.stderr, LIMIT)
    out = Lines(proc.stdout, LIMIT)
    said = (out if where == "stdout" else err)
    with said.cond:
        found = said.cond.wait_for(
            lambda: proc.poll() is not None or any(re.match(pattern, l) for l in said.lines),
            timeout=LIMIT)
    code = end_processes([proc], LIMIT)[0]
    if code is None:
        return ["%s: did not end on SIGTERM" % what]
    said.ended.wait(LIMIT)
    times = sum(bool(re.match(pattern, l)) for l in said.lines)
    failures = []
    if not found or times != 1:
        failures.append("%s: said it %d times: %r" % (what, times, said.tail(5)))
    wrong = [l for l in said.lines if unsaid and re.match(unsaid, l)]
    if wrong:
        failures.append("%s: said %r" % (what, wrong[0]))
    if code != 0:
        failures.append("%s: exit status %d after SIGTERM" % (what, code))
    return failures


# Programs started in the background by the cases marked "vadov", stopped
# with vadov.
BACKGROUND = []


def start_in_background(argv, env, title, what, stopped):
    """Starts a program that keeps running, and waits until its window titled
    title is on the desktop; stopped is its exit status when it is stopped."""
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    BACKGROUND.append((proc, what, stopped))
    deadline = time.monotonic() + LIMIT
    while proc.poll() is None and time.monotonic() < deadline:
        listed = subprocess.run([os.path.join(BIN, "mirel-desktop"), "list"], env=env,
                                capture_output=True, timeout=LIMIT, stdin=subprocess.DEVNULL)
        if '"%s"' % title in listed.stdout.decode(errors="replace"):
            return []
        time.sleep(0.05)
    return ["%s: no window %s (%s)" % (what, title, "it ended" if proc.poll() is not None
                                        else "still none after %d s" % LIMIT)]


def stop_background():
    """Stops the programs started in the background: each ends with the exit
    status its case gives (0, or the signal that stops it)."""
    codes = end_processes([proc for proc, _, _ in BACKGROUND], LIMIT)
    return ["%s: exit status %s when stopped" % (what, code)
            for (_, what, stopped), code in zip(BACKGROUND, codes) if code != stopped]


class Vadov:
    """vadov on the shipped settings for the cases marked "vadov"."""

    def __init__(self, env):
        # In a folder of its own: the programs run in the case's folder.
        folder = os.path.dirname(env["MIREL_REGISTRY"])
        self.proc = subprocess.Popen([os.path.join(BIN, "vadov")], env=env, cwd=folder,
                                     stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.err = Lines(self.proc.stderr, LIMIT)
        self.ready = self.err.wait("VADOV: ready")

    def failures(self):
        """What is wrong with its standard error: the drivers' trace there, or
        no word of where it went."""
        if not self.ready:
            return ["vadov did not start: " + self.err.tail()]
        trace = [l for l in self.err.lines if l.split(":")[0] in TRACE_CHANNELS]
        if trace:
            return ["vadov's standard error holds the trace: %r" % trace[:5]]
        if not any(re.match(r"VADOV: registry .*, trace in .*/vadov\.log$", l)
                   for l in self.err.lines):
            return ["vadov did not say where its trace goes: " + self.err.tail()]
        return []

    def stop(self):
        """Its exit status once ended, None when it had to be killed."""
        return end_processes([self.proc], LIMIT)[0]


class Stopped:
    """The vadov or the MirelMonitor of a case of kind "vadovstopped" or
    "monitorstopped", stopped (SIGSTOP) once it serves."""

    def __init__(self, kind, env):
        self.failures = []
        if kind == "vadovstopped":
            self.vadov = Vadov(env)
            self.proc = self.vadov.proc
            ready = self.vadov.ready
        else:
            self.vadov = None
            self.proc = subprocess.Popen([os.path.join(BIN, "MirelMonitor")], env=env,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            # It serves once its tray answers.
            ready = subprocess.run([os.path.join(BIN, "mirel-monitor-cli"), "--wait",
                                    str(int(LIMIT)), "tray"], env=env, capture_output=True,
                                   timeout=2 * LIMIT).returncode == 0
        if ready:
            os.kill(self.proc.pid, signal.SIGSTOP)
        else:
            self.failures.append("%s: the program to stop did not start" % kind)

    def end(self):
        """Lets it go on and ends it; what went wrong."""
        if end_processes([self.proc], LIMIT)[0] is None:
            self.failures.append("%s: did not end on SIGTERM" % self.proc.args[0])
        return self.failures


# How each vadov but one of those started at the same moment on one pipe
# folder says why it does not start.
RACING = (r"vadov: another vadov serves the pipes in {dir}/p \((\\\\\.\\pipe\\\S+ is taken|it "
          r"is starting)\): stop it, or name another folder with --pipe-dir$")


def racing_vadovs(d, count=6):
    """vadovs started at the same moment on one registry and one pipe folder:
    one serves; each other ends with exit status 1, saying that another
    serves the pipes, not that one uses the registry with pipes elsewhere."""
    env = prepare("shipped", d)
    procs = [subprocess.Popen([os.path.join(BIN, "vadov")], env=env, cwd=d,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE) for _ in range(count)]
    errs = [Lines(proc.stderr, LIMIT) for proc in procs]
    failures, serving = [], []
    pattern = RACING.format(dir=re.escape(d))
    for number, (proc, err) in enumerate(zip(procs, errs)):
        with err.cond:
            err.cond.wait_for(lambda: err.ended.is_set() or "VADOV: ready" in err.lines,
                              timeout=LIMIT)
            lines = list(err.lines)
        if "VADOV: ready" in lines:
            serving.append(number)
        elif proc.wait(timeout=LIMIT) != 1 or not any(re.match(pattern, l) for l in lines):
            failures.append("vadov %d of %d started at once: exit status %s, said %r"
                            % (number + 1, count, proc.returncode, lines[-3:]))
    if len(serving) != 1:
        failures.append("%d of %d vadovs started at once serve, not 1" % (len(serving), count))
    if any(code not in (0, 1) for code in end_processes(procs, LIMIT)):
        failures.append("a vadov started at once did not end cleanly")
    return failures


# What the monitor says once when the registry's file is removed under it.
NOT_KEPT = ("MirelMonitor: the registry %s was removed (or another file put in its place) while "
            "this program ran: the settings it writes cannot be kept, and are lost when the "
            "programs end; end vadov, the monitor and the agent, and start them again on a "
            "registry that is there")


def registry_removed(d):
    """vadov and the monitor run on a registry whose file is then removed: a
    choice in the monitor (Configure, "Soft phone type", OK) is still taken,
    and the monitor says once that the settings cannot be kept."""
    env = prepare("shipped", d)
    vadov = Vadov(env)
    if not vadov.ready:
        vadov.stop()
        return ["registry removed: vadov did not start: " + vadov.err.tail()]
    monitor = subprocess.Popen([os.path.join(BIN, "MirelMonitor")], env=env, cwd=d,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    err = Lines(monitor.stderr, LIMIT)
    failures = []
    for words in (["tray"], "remove", ["menu", "Configure"], ["set", "Soft phone type", "SKYPE"],
                  ["ok"]):
        if words == "remove":
            os.remove(env["MIREL_REGISTRY"])
            continue
        r = subprocess.run([os.path.join(BIN, "mirel-monitor-cli"), "--wait", str(int(LIMIT))] +
                           words, env=env, capture_output=True, timeout=2 * LIMIT,
                           stdin=subprocess.DEVNULL)
        if r.returncode != 0:
            failures.append("registry removed: mirel-monitor-cli %s: exit status %d: %r"
                            % (" ".join(words), r.returncode, r.stderr.decode(errors="replace")))
            break
    said = NOT_KEPT % env["MIREL_REGISTRY"]
    if not failures and not err.wait(said):
        failures.append("registry removed: the monitor did not say that the settings cannot be "
                        "kept: %s" % err.tail(5))
    codes = end_processes([vadov.proc, monitor], LIMIT)  # the monitor first
    err.ended.wait(LIMIT)
    if err.count(said) > 1:
        failures.append("registry removed: the monitor said it %d times" % err.count(said))
    if codes != [0, 0]:
        failures.append("registry removed: vadov and the monitor ended with %s" % codes)
    return failures


def pipes_removed_then_ended(d):
    """A vadov whose pipe folder was removed under it, then ended: its mark
    goes with it, so that the programs say again that no vadov serves the
    folder, and a vadov started there serves it."""
    env = prepare("shipped", d)
    failures = []
    phone = [os.path.join(BIN, "mirel-phone"), "state"]
    for which in ("first", "second"):
        vadov = Vadov(env)
        if not vadov.ready:
            vadov.stop()
            return failures + ["pipes removed under the %s vadov: it did not start: %s"
                               % (which, vadov.err.tail())]
        shutil.rmtree(env["MIREL_PIPE_DIR"])
        said = subprocess.run(phone, env=env, capture_output=True, timeout=LIMIT,
                              stdin=subprocess.DEVNULL).stderr.decode(errors="replace")
        if "were removed while it ran" not in said:
            failures.append("pipes removed under the %s vadov: mirel-phone said %r" % (which, said))
        if vadov.stop() != 0:
            failures.append("pipes removed under the %s vadov: vadov did not end cleanly" % which)
        said = subprocess.run(phone, env=env, capture_output=True, timeout=LIMIT,
                              stdin=subprocess.DEVNULL).stderr.decode(errors="replace")
        if not said.startswith("mirel-phone: no vadov serves the pipes in "):
            failures.append("pipes removed under the %s vadov: once it ended mirel-phone said %r"
                            % (which, said))
    return failures


def general_cases(env):
    """--help and an unknown option, for every program in the bin folder."""
    programs = sorted(p for p in os.listdir(BIN)
                      if os.access(os.path.join(BIN, p), os.X_OK)
                      and os.path.isfile(os.path.join(BIN, p)) and ".so" not in p)
    failures = [f"{p}: missing from {BIN}" for p in REQUIRED if p not in programs]
    for program in programs:
        for args, status, where in GENERAL:
            what = f"{program} {' '.join(args)}"
            try:
                r = subprocess.run([os.path.join(BIN, program)] + args, capture_output=True,
                                   timeout=LIMIT, env=env, stdin=subprocess.DEVNULL)
            except subprocess.TimeoutExpired:
                failures.append(f"{what}: still running after {LIMIT} s")
                continue
            out, err = r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")
            if status is None and r.returncode == 0:
                failures.append(f"{what}: exit status 0")
            if status is not None and r.returncode != status:
                failures.append(f"{what}: exit status {r.returncode}, wanted {status}")
            text, other = (out, err) if where == "stdout" else (err, out)
            if not text.strip():
                failures.append(f"{what}: nothing on standard {where[3:]}")
            if other.strip():
                failures.append(f"{what}: unexpected text on the other stream: {other[:80]!r}")
    return failures, len(programs)


def main():
    scratch = tempfile.mkdtemp(prefix="program-help-")
    # No program may reach the user's registry or pipes, even by mistake.
    failures, count = general_cases(prepare("none", os.path.join(scratch, "general")))
    failures += racing_vadovs(os.path.join(scratch, "racing"))
    failures += registry_removed(os.path.join(scratch, "removed"))
    failures += pipes_removed_then_ended(os.path.join(scratch, "pipes-removed"))
    vadov_dir = os.path.join(scratch, "vadov")
    vadov = None
    for number, case in enumerate(CASES):
        d = vadov_dir if case[0] == "vadov" else os.path.join(scratch, str(number))
        # The cases marked "vadov" share its environment wherever they stand.
        if case[0] != "vadov":
            env = prepare(case[0], d)
        elif vadov is None:
            env = vadov_env = prepare(case[0], d)
        else:
            env = vadov_env
        with open(os.path.join(d, "sm.scn"), "w") as f:
            f.write("target sm\nstart\ntick\nexpect agent MSG_TYPE_HW_EVENT NOTIFY_HOOK_STATE "
                    "HS_OnHook\n")
        with open(os.path.join(d, "foo.scn"), "w") as f:
            f.write("target foo\nstart\n")
        with open(os.path.join(d, "binary.cmd"), "wb") as f:
            f.write(b"tray\n\x1b[2J\x00menu Configure\n")
        with open(os.path.join(d, "third.cmd"), "w") as f:
            f.write("tray\n# the monitor's menu\nopen\n")
        with open(os.path.join(d, "notes.txt"), "w") as f:
            f.write("notes of the user's own\n")
        with open(os.path.join(d, "my keep.txt"), "w") as f:
            f.write("notes of the user's own\n")
        with open(os.path.join(d, "old.wav"), "wb") as f:
            f.write(b"RIFF\x24\0\0\0WAVEfmt " + bytes(28))
        with open(os.path.join(d, "old.reg"), "wb") as f:
            f.write(b"\xef\xbb\xbfWindows Registry Editor Version 5.00\r\n\r\n")
        if case[0] == "vadov":
            os.makedirs(os.path.join(d, "C"), exist_ok=True)
            with open(os.path.join(d, "C", "notes.txt"), "w") as f:
                f.write("notes of the user's own\n")
        with open(os.path.join(d, "install.txt"), "w") as f:
            f.write('send "install C:\\\\WINDOWS\\\\SYSTEM32"\n')
        with open(os.path.join(d, "nul.txt"), "wb") as f:
            f.write(b'send "a\x00b"\n')
        open(os.path.join(d, "empty.txt"), "w").close()
        with open(os.path.join(d, "waits.txt"), "w") as f:
            f.write("discovered within=3600000\n")
        with open(os.path.join(d, "fails.txt"), "w") as f:
            f.write("# the first expectation fails\nexpect x within=1\ndiscovered within=3600000\n")
        os.makedirs(os.path.join(d, "full"), exist_ok=True)
        if not os.path.lexists(os.path.join(d, "loop")):
            os.symlink("loop", os.path.join(d, "loop"))
        if not os.path.lexists(os.path.join(d, "dangling.wav")):
            os.symlink(os.path.join(d, "nowhere", "x.wav"), os.path.join(d, "dangling.wav"))
        if not os.path.lexists(os.path.join(d, "fifo")):
            os.mkfifo(os.path.join(d, "fifo"))
        for name, content in CASE_FILES.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(content)
        if "{dir}/big.wav" in case[1]:
            # A sparse file of 600 MB that begins as a WAV file.
            with open(os.path.join(d, "big.wav"), "wb") as f:
                f.write(b"RIFF\xf8\x0f\xc4\x23WAVEfmt ")
                f.truncate(600 * 1000 * 1000)
        if case[0] == "vadov" and vadov is None:
            vadov = Vadov(env)
        stopped = Stopped(case[0], env) if case[0].endswith("stopped") else None
        own = Vadov(env) if case[0] in OWN_VADOV else None
        if own is not None and own.ready and case[0] == "pipesgone":
            shutil.rmtree(env["MIREL_PIPE_DIR"])
        if own is not None and not own.ready:
            failures.append("%s: vadov did not start: %s" % (case[0], own.err.tail()))
        elif stopped is None or not stopped.failures:
            failures += run_case(case, d, env)
        if stopped is not None:
            failures += stopped.end()
        if own is not None and own.stop() != 0:
            failures.append("%s: vadov did not end cleanly on SIGTERM" % case[0])
    failures += stop_background()
    if vadov is not None:
        failures += vadov.failures()
        if vadov.stop() != 0:
            failures.append("vadov: did not end cleanly on SIGTERM")
    for f in failures:
        print("FAIL", f)
    print(f"{count} programs, {len(CASES)} cases, {len(failures)} failures")
    if not failures:
        shutil.rmtree(scratch, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
