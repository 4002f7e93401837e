// A write of all of a block at an offset of a file descriptor, going on
// after a signal or a short write.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace mirel::win32 {

// Writes size bytes at offset at of fd; false (errno says why) when it could
// not write them all.
bool WriteAllAt(int fd, const void* bytes, size_t size, off_t at);

}  // namespace mirel::win32
