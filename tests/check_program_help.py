#!/usr/bin/env python3
"""Every program in the build's bin folder answers --help with its
usage on standard output and exit status 0, and refuses an option it does not
know with a message on standard error, nothing on standard output and a
non-zero exit status.

Usage: check_program_help.py BIN-DIR
"""
import os
import subprocess
import sys

# Programs that must be there, so that an empty folder cannot pass.
REQUIRED = ["vadov", "mirel-scenario", "mirel-reg"]

# (arguments, exit status wanted (None: any but 0), where the text goes)
CASES = [
    (["--help"], 0, "stdout"),
    (["--no-such-option"], None, "stderr"),
]


def run(path, args, env):
    try:
        r = subprocess.run([path] + args, capture_output=True, timeout=60, env=env,
                           stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return None
    return r


def main():
    bin_dir = sys.argv[1]
    # Shared libraries land there too; they are no programs.
    programs = sorted(p for p in os.listdir(bin_dir)
                      if os.access(os.path.join(bin_dir, p), os.X_OK)
                      and os.path.isfile(os.path.join(bin_dir, p)) and ".so" not in p)
    failures = [f"{p}: missing from {bin_dir}" for p in REQUIRED if p not in programs]
    # No program may reach the user's registry or pipes, even by mistake.
    scratch = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"program-help-{os.getpid()}")
    os.makedirs(scratch, exist_ok=True)
    env = dict(os.environ, MIREL_REGISTRY=os.path.join(scratch, "registry.db"),
               MIREL_PIPE_DIR=os.path.join(scratch, "pipes"))
    for program in programs:
        path = os.path.join(bin_dir, program)
        for args, status, where in CASES:
            what = f"{program} {' '.join(args)}"
            r = run(path, args, env)
            if r is None:
                failures.append(f"{what}: still running after 60 s")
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
    for f in failures:
        print("FAIL", f)
    print(f"{len(programs)} programs, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
