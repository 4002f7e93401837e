"""The thread-sanitizer build's test launcher (scripts/tsan-test) loses no
report of a program that a test starts. The test here starts a program with
a data race as many tests start theirs: its standard error dropped and its
exit status not looked at. Run as it stands, the test passes and shows
nothing; through the launcher it fails, and the report is in its output.

Usage: check_tsan_test.py <scripts/tsan-test> <a program with a data race>"""
import os
import subprocess
import sys

import mirel_check


def main():
    launcher, probe = sys.argv[1], sys.argv[2]
    check = mirel_check.Cases()
    # Started and forgotten: what was said on standard error and how it ended.
    careless = ["/bin/sh", "-c", '"$0" 2>/dev/null; exit 0', probe]
    env = dict(os.environ, TSAN_OPTIONS="halt_on_error=1")

    def alone():
        run = subprocess.run(careless, env=env, capture_output=True, text=True, timeout=120)
        assert run.returncode == 0 and "ThreadSanitizer" not in run.stdout + run.stderr, run
    check.run("run as it stands, the test passes and the report is lost", alone)

    def launched():
        run = subprocess.run([launcher, *careless], env=env, capture_output=True, text=True,
                             timeout=120)
        assert run.returncode != 0, run
        assert "WARNING: ThreadSanitizer: data race" in run.stderr, run.stderr
        assert "tsan_race_probe.cpp" in run.stderr, run.stderr
    check.run("through scripts/tsan-test it fails with the report shown", launched)
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
