#!/usr/bin/python3
"""No test takes the user's registry, pipe folder or drive C from the shell
that runs ctest: this check runs as if the user's session had exported
MIREL_REGISTRY, MIREL_PIPE_DIR and MIREL_DRIVE_C (its test's environment),
and none of them reaches it. tests/user_settings_test.cpp checks the same
for a GoogleTest case."""
import os
import sys

LEFT = [name for name in ("MIREL_REGISTRY", "MIREL_PIPE_DIR", "MIREL_DRIVE_C")
        if name in os.environ]
if LEFT:
    print("FAIL the user's %s reached the test" % ", ".join(LEFT))
    sys.exit(1)
print("PASS the user's settings stay out of the test")
