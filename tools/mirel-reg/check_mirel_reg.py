#!/usr/bin/python3
"""mirel-reg from the outside: a file of every value type round-trips byte for
byte through a registry of its own, the registry file copied alone once
mirel-reg has ended holds every value (read by the sqlite3 program), bad
files are refused with their line number and change nothing, and a file
typed on a terminal ("import -") ends at one Ctrl-D after its last line."""
import os
import pty
import shutil
import subprocess
import sys
import tempfile

TOOL = sys.argv[1]

EVERY_TYPE = (
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Class\\{X}\\0000]\n"
    "\"SWVersion\"=\"5.6.0\"\n"
    "@=\"caf\u00e9 \u20ac\"\n"
    "\"Dword\"=dword:deadbeef\n"
    "\"Binary\"=hex:c0,00,00,00,14,00,00,00\n"
    "\"NoTerminator\"=hex(1):2a,00\n"
    "\"Expand\"=hex(2):25,00,41,00,25,00,00,00\n"
    "\"Multi\"=hex(7):61,00,00,00,00,00\n"
    "\"Qword\"=hex(b):01,00,00,00,00,00,00,00\n"
    "\"None\"=hex(0):\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Class\\{X}\\0000\\Config]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Class\\{X}\\0000\\Config\\IVR]\n"
    "\"Pin\"=\"1234\"\n"
    "\n"
).encode("utf-8")

KEY = "HKLM\\System\\CurrentControlSet\\Control\\Class\\{X}\\0000"


def run(args, env, **kw):
    return subprocess.run([TOOL] + args, env=env, capture_output=True, **kw)


# How long a program is waited for at most (no duration is judged).
LIMIT = 60


def typed_on_a_terminal(env):
    """"import -" reading a terminal: the file's lines and one Ctrl-D, typed
    before it reads, are a whole import; a program still reading then is
    given a second Ctrl-D (and fails the check)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([TOOL, "import", "-"], env=env, stdin=slave, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    os.close(slave)
    os.write(master, b"Windows Registry Editor Version 5.00\n\n"
                     b"[HKEY_LOCAL_MACHINE\\Software\\Typed]\n\"A\"=dword:00000001\n\x04")
    try:
        out, _ = proc.communicate(timeout=LIMIT)
        ended = True
    except subprocess.TimeoutExpired:
        os.write(master, b"\x04")
        out, _ = proc.communicate(timeout=LIMIT)
        ended = False
    os.close(master)
    if not ended or proc.returncode != 0 or b"1 keys, 1 values set" not in out:
        print("import - on a terminal:", "ended" if ended else "still reading after one Ctrl-D",
              proc.returncode, out)
        return 1
    return 0


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, MIREL_REGISTRY=os.path.join(tmp, "registry.db"))
        src = os.path.join(tmp, "every.reg")
        with open(src, "wb") as f:
            f.write(EVERY_TYPE)

        r = run(["import", src], env)
        if r.returncode != 0:
            print("import failed:", r.stderr.decode())
            return 1
        confirm = ("mirel-reg: imported %s into %s: 3 keys, 10 values set, 0 keys and 0 values "
                   "deleted\n" % (src, env["MIREL_REGISTRY"]))
        if r.stdout.decode() != confirm:
            print("import not confirmed as expected:", r.stdout.decode())
            failures += 1
        # The file alone, as a copy or a backup takes it: no program has it
        # open, so its write-ahead log must already be in it.
        alone = os.path.join(tmp, "alone")
        os.mkdir(alone)
        shutil.copy(env["MIREL_REGISTRY"], alone)
        q = subprocess.run(["sqlite3", "-readonly", os.path.join(alone, "registry.db"),
                            "PRAGMA integrity_check; SELECT count(*) FROM reg_values;"],
                           capture_output=True, text=True)
        if q.returncode != 0 or q.stdout != "ok\n10\n":
            print("the registry file copied alone, read by sqlite3:", q.stdout, q.stderr)
            failures += 1
        out = os.path.join(tmp, "out.reg")
        r = run(["export", KEY, out], env)
        with open(out, "rb") as f:
            exported = f.read()
        if r.returncode != 0 or exported != EVERY_TYPE:
            print("export to a file differs:", r.stderr.decode(), exported)
            failures += 1
        r = run(["export", KEY.lower()], env)
        if r.returncode != 0 or r.stdout != EVERY_TYPE:
            print("export to standard output differs:", r.stdout)
            failures += 1

        # The same file written by Windows: UTF-16LE with a byte-order mark, CRLF.
        utf16 = os.path.join(tmp, "every-utf16.reg")
        with open(utf16, "wb") as f:
            f.write(b"\xff\xfe" + EVERY_TYPE.decode("utf-8").replace("\n", "\r\n")
                    .encode("utf-16-le"))
        env2 = dict(env, MIREL_REGISTRY=os.path.join(tmp, "second.db"))
        r = run(["import", utf16], env2)
        r2 = run(["export", KEY], env2)
        if r.returncode != 0 or r2.stdout != EVERY_TYPE:
            print("UTF-16 file did not import the same values:", r.stderr.decode(), r2.stdout)
            failures += 1

        # A bad file changes nothing and names its line.
        bad = os.path.join(tmp, "bad.reg")
        with open(bad, "wb") as f:
            f.write(b"Windows Registry Editor Version 5.00\n\n"
                    b"[HKEY_LOCAL_MACHINE\\Software\\New]\n"
                    b"\"Fine\"=dword:00000001\n"
                    b"\"Broken\"=hex:01,02,\n")
        r = run(["import", bad], env)
        expected = bad + ":5: truncated hex list: it ends with a comma; nothing imported\n"
        if r.returncode != 1 or r.stderr.decode() != "mirel-reg: " + expected:
            print("bad file not refused as expected:", r.returncode, r.stderr.decode())
            failures += 1
        r = run(["export", "HKLM\\Software\\New"], env)
        if r.returncode != 1 or "key not found" not in r.stderr.decode():
            print("a refused file left something behind:", r.stdout, r.stderr.decode())
            failures += 1
        r = run(["export", KEY], env)
        if r.stdout != EVERY_TYPE:
            print("a refused file changed the registry")
            failures += 1

        r = run(["import", os.path.join(tmp, "missing.reg")], env)
        if r.returncode != 1 or "cannot read" not in r.stderr.decode():
            print("missing file:", r.returncode, r.stderr.decode())
            failures += 1
        r = run(["frobnicate"], env)
        if r.returncode != 2 or "usage" not in r.stderr.decode():
            print("usage:", r.returncode, r.stderr.decode())
            failures += 1
        r = run(["--help"], env)
        if r.returncode != 0 or not r.stdout.decode().startswith("usage: mirel-reg import"):
            print("--help:", r.returncode, r.stdout.decode())
            failures += 1

        failures += typed_on_a_terminal(env)

    checks = 12
    print(f"{checks - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
