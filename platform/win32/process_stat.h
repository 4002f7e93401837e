// What the kernel says of a running process in /proc/<pid>/stat: its state
// and when it started. Used to tell a stopped process (it answers nothing
// until it goes on) and a process that is still the one a pid once named.
#pragma once

#include <cstdint>

namespace mirel::win32 {

struct ProcessStat {
    char state = '?';    // 'R', 'S', 'T' (stopped), 't' (traced), 'Z' (zombie), ...
    uint64_t start = 0;  // clock ticks after boot
};

// The stat of process pid; false when there is no such process or the
// system's line cannot be read.
bool ReadProcessStat(uint32_t pid, ProcessStat* out);

}  // namespace mirel::win32
