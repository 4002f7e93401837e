#!/usr/bin/env python3
"""check_layers.py on small trees: each case a few files and targets, and the breaks it
must report (by a piece of their line), or none."""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

# name: (type, folder, links, sources)
TARGETS = {
    "protocol": ("STATIC_LIBRARY", "protocol", "", "protocol/imm.cpp"),
    "platform_kernel": ("STATIC_LIBRARY", "platform/kernel", "protocol", "platform/kernel/irp.cpp"),
    "driver": ("STATIC_LIBRARY", "drivers/x", "platform_kernel", "drivers/x/card.cpp"),
    "common": ("STATIC_LIBRARY", "common", "protocol", "common/pipe.cpp"),
    "sim_adapter": ("STATIC_LIBRARY", "sim/adapter", "driver", "sim/adapter/sim.cpp"),
    "vadov_host": ("STATIC_LIBRARY", "host", "driver sim_adapter",
                   "host/usb_adapter_host.cpp host/world_control.cpp host/pipes.cpp"),
    "vadov": ("EXECUTABLE", "host", "vadov_host", "host/vadov/main.cpp"),
    "driver_test": ("EXECUTABLE", "drivers/x", "driver sim_adapter", "drivers/x/card_test.cpp"),
    "probe": ("EXECUTABLE", "tools/probe", "driver sim_adapter", "tools/probe/main.cpp"),
}
FILES = {
    "protocol/imm.h": "", "protocol/imm.cpp": '#include "protocol/imm.h"\n',
    "platform/kernel/irp.h": '#include "protocol/imm.h"\n', "platform/kernel/irp.cpp": "",
    "drivers/x/card.h": "", "drivers/x/card.cpp": '#include "platform/kernel/irp.h"\n',
    "drivers/x/card_test.cpp": '#include "sim/adapter/sim.h"\n',
    "drivers/x/rig_test_support.h": '#include "sim/adapter/sim.h"\n',
    "drivers/x/testing/rig.h": '#include "sim/adapter/sim.h"\n',
    "common/pipe.cpp": '#include "protocol/imm.h"\n#include <vector>\n',
    "sim/adapter/sim.h": '#include "drivers/x/card.h"\n', "sim/adapter/sim.cpp": "",
    "host/usb_adapter_host.cpp": '#include "sim/adapter/sim.h"\n',
    "host/world_control.cpp": '#include "sim/adapter/sim.h"\n',
    "host/pipes.cpp": '#include "drivers/x/card.h"\n',
    "host/vadov/main.cpp": '#include "host/pipes.h"\n', "host/pipes.h": "",
    "tools/probe/main.cpp": '#include "sim/adapter/sim.h"\n#include "tools/probe/args.h"\n',
    "tools/probe/args.h": "",
}
CASES = [
    ("the tree as laid out", {}, {}, []),
    ("a driver's header includes the simulated adapter",
     {"drivers/x/card.h": '#include "sim/adapter/sim.h"\n'}, {},
     ["drivers/x/card.h includes sim/adapter/sim.h: the system never"]),
    ("a file of the host beside the seam includes it",
     {"host/pipes.cpp": '#include "sim/adapter/sim.h"\n'}, {},
     ["host/pipes.cpp includes sim/adapter/sim.h"]),
    ("a library of the system links the simulated world, a program through it",
     {}, {"common": ("STATIC_LIBRARY", "common", "protocol sim_adapter", "common/pipe.cpp"),
          "agent": ("EXECUTABLE", "agent", "common", "agent/main.cpp")},
     ["common (common) links the simulated world: common -> sim_adapter",
      "agent (agent) links the simulated world: agent -> common -> sim_adapter"]),
    ("a library includes one it does not link",
     {"common/pipe.cpp": '#include "platform/kernel/irp.h"\n'}, {},
     ["common/pipe.cpp includes platform/kernel/irp.h, but common does not link "
      "platform_kernel"]),
    ("a platform layer includes a driver above it",
     {"platform/kernel/irp.cpp": '#include "drivers/x/card.h"\n'}, {},
     ["platform/kernel/irp.cpp includes drivers/x/card.h, but platform_kernel does not "
      "link driver"]),
    ("a program includes a tool's file that belongs to no library",
     {"host/vadov/main.cpp": '#include "tools/probe/args.h"\n'}, {},
     ["host/vadov/main.cpp includes tools/probe/args.h, which belongs to no library"]),
]


def run_case(files, targets):
    with tempfile.TemporaryDirectory() as root:
        for path, text in {**FILES, **files}.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        link_map = os.path.join(root, "link-map.txt")
        with open(link_map, "w") as f:
            for name, (kind, folder, links, sources) in {**TARGETS, **targets}.items():
                f.write(f"{name}\t{kind}\t{folder}\t{links}\t{sources}\n")
        return check_layers.violations(root, check_layers.read_link_map(link_map))


def main():
    failed = 0
    for what, files, targets, expected in CASES:
        found = run_case(files, targets)
        missing = [e for e in expected if not any(e in line for line in found)]
        extra = [line for line in found if not any(e in line for e in expected)]
        if missing or extra:
            failed += 1
            print(f"FAIL {what}: missing {missing}, not expected {extra}")
        else:
            print(f"ok   {what}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
