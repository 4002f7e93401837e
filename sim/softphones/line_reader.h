// Lines from a stream socket, as the scripted TelTel peer and its library
// read each other.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>

namespace mirel::sim {

// Reads fd until it ends or fails, handing each line ended by '\n' to
// onLine without its end; a last line without one is dropped.
template <typename OnLine>
void ReadLines(int fd, OnLine onLine) {
    std::string partial;
    char buffer[1024];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        partial.append(buffer, static_cast<size_t>(n));
        size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
            const std::string line = partial.substr(0, nl);
            partial.erase(0, nl + 1);
            onLine(line);
        }
    }
}

}  // namespace mirel::sim
