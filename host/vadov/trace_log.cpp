#include "host/vadov/trace_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mirel::vadov {

bool TraceLog::Open(const std::string& path, std::string& error) {
    Close();
    if (path == "-") return true;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::FILE* file = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (file == nullptr) {
        error = "cannot write the trace " + path + " (" + std::strerror(errno) +
                "): name another file with --trace, or - for standard error";
        if (fd >= 0) close(fd);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    file_ = file;
    return true;
}

void TraceLog::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

void TraceLog::Trace(const char* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::FILE* out = file_ != nullptr ? file_ : stderr;
    std::fputs(text, out);
    std::fflush(out);
}

void TraceLog::Line(const char* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::FILE* out = file_ != nullptr ? file_ : stderr;
    std::fprintf(out, "%s\n", text);
    std::fflush(out);
}

void TraceLog::Status(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    if (file_ != nullptr) {
        std::fprintf(file_, "%s\n", text.c_str());
        std::fflush(file_);
    }
}

}  // namespace mirel::vadov
