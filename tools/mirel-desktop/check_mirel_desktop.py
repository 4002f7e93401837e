"""mirel-desktop as a new user tries it: list a running program's windows,
show its dialog, click a button, answer the message box it opens, close it.
Stopped (SIGSTOP), the program's windows are still listed, and showing its
dialog is refused at once."""
import os
import signal
import subprocess
import sys
import tempfile

from mirel_check import Lines, eventually

tool, demo = sys.argv[1], sys.argv[2]
env = dict(os.environ, MIREL_PIPE_DIR=tempfile.mkdtemp(prefix="mirel-desktop-cli-"))


def run(*args, ok=True):
    r = subprocess.run([tool, *args], env=env, capture_output=True, text=True, timeout=30)
    if ok and r.returncode != 0:
        sys.exit(f"mirel-desktop {' '.join(args)} failed: {r.stderr}")
    return r


def stopped(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] in ("T", "t")


program = subprocess.Popen([demo], env=env, stdout=subprocess.PIPE)
out = Lines(program.stdout, 30)  # each wait ends when the demo has
try:
    assert out.next_line(0) == "ready", out.tail()
    listing = run("list").stdout
    assert '#32770 "Demo" visible' in listing, listing
    program.send_signal(signal.SIGSTOP)
    try:
        eventually("the demo stopped", lambda: stopped(program.pid), alive=[program], limit=30)
        assert run("list").stdout == listing
        refused = run("show", "Demo", ok=False)
        assert refused.returncode == 1 and "does not answer" in refused.stderr, refused
    finally:
        program.send_signal(signal.SIGCONT)
    shown = run("show", "Demo").stdout
    assert 'dialog "Demo"' in shown and '101 button "Ask"' in shown, shown
    assert run("type", "Demo", "100", "hello world").stdout == "ok\n"
    # The click returns when its handler has finished: here, once the message
    # box it opens is answered.
    click = subprocess.Popen([tool, "click", "Demo", "101"], env=env, stdout=subprocess.PIPE, text=True)
    eventually("the message box", lambda: '"Demo question" visible' in run("list").stdout,
               alive=[program], limit=30)
    box = run("show", "Demo question").stdout
    assert '"Really?"' in box and 'button "Yes"' in box and 'picture "question"' in box, box
    refused = run("answer", "Demo question", "Maybe", ok=False)
    assert refused.returncode == 1 and "no button" in refused.stderr, refused
    assert run("answer", "Demo question", "yes").stdout == "ok\n"
    assert click.communicate(timeout=30)[0] == "ok\n"
    eventually("the answer in the dialog", lambda: '102 static "yes"' in run("show", "Demo").stdout,
               alive=[program], limit=30)
    assert '100 edit "hello world" modified' in run("show", "Demo").stdout
    assert run("click", "Demo", "1").stdout == "ok\n"
    assert out.next_line(1) == "result 1 yes", out.tail()
    assert program.wait(timeout=30) == 0
    assert run("show", "Demo", ok=False).returncode == 1
finally:
    if program.poll() is None:
        program.kill()
print("mirel-desktop ok")
