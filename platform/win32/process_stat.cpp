#include "platform/win32/process_stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mirel::win32 {

bool ReadProcessStat(uint32_t pid, ProcessStat* out) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char stat[1024];
    ssize_t n;
    do {
        n = ::read(fd, stat, sizeof stat - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return false;
    stat[n] = '\0';
    // "pid (name) state ppid ...": the name may hold blanks and parentheses;
    // the start is the 22nd field, the 20th after the name.
    const char* p = std::strrchr(stat, ')');
    if (p == nullptr || p[1] != ' ' || p[2] == '\0') return false;
    p += 2;
    out->state = *p;
    for (int field = 3; field < 22; ++field) {
        p = std::strchr(p, ' ');
        if (p == nullptr) return false;
        ++p;
    }
    char* end = nullptr;
    errno = 0;
    out->start = std::strtoull(p, &end, 10);
    return end != p && errno == 0;
}

}  // namespace mirel::win32
