/*
 * Repeats pwrite until the block is written, moving pointer, size and offset on together.
 */
#include "platform/win32/write_at.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace mirel::win32 {

bool WriteAllAt(int fd, const void* bytes, size_t size, off_t at) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, p, size, at);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 must end the loop, or it could repeat forever.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}

}  // namespace mirel::win32
