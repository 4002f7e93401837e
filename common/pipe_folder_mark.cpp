/*
 * Marks a folder as served by binding an abstract Unix socket. Hold binds the name, Release closes
 * the socket, and PipeFolderMarked searches the system's socket list for it, so both sides must
 * build the name with PipeFolderMarkName. The system refuses a second bind of the same name, which
 * allows one holder at a time.
 */
#include "common/pipe_folder_mark.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace mirel {

std::string PipeFolderMarkName(const std::string& dir) {
    std::error_code error;
    std::filesystem::path folder = std::filesystem::absolute(dir, error).lexically_normal();
    // A trailing slash leaves an empty last part: "/a/pipes/" becomes "/a/pipes", while "/" has no
    // relative path and stays.
    if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
    // FNV-1a over the path: the same in every process.
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : error ? dir : folder.string()) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    char name[64];
    std::snprintf(name, sizeof name, "mirel-vadov-served-%u-%016llx",
                  static_cast<unsigned>(geteuid()), static_cast<unsigned long long>(hash));
    return name;
}

bool PipeFolderMark::Hold(const std::string& dir) {
    // An earlier mark is given up even if the new one cannot be had.
    Release();
    const std::string name = PipeFolderMarkName(dir);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // Counts the leading zero byte that makes the name abstract, but no terminator, which would
    // become part of the name.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void PipeFolderMark::Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool PipeFolderMarked(const std::string& dir) {
    // Each bound socket is a line whose last word is its name, an abstract
    // one after "@".
    const std::string ending = " @" + PipeFolderMarkName(dir);
    std::ifstream sockets("/proc/net/unix");
    std::string line;
    while (std::getline(sockets, line)) {
        if (line.size() >= ending.size() &&
            line.compare(line.size() - ending.size(), ending.size(), ending) == 0)
            return true;
    }
    return false;
}

}  // namespace mirel
