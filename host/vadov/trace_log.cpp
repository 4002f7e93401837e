/*
 * Writes vadov's trace, log and status lines. Open installs the file; as long as file_ is null,
 * Trace and Line fall back to standard error, which covers both "-" and the time before Open. The
 * writers hold mutex_ for a whole line and flush it at once, and a failed write goes to
 * CheckWritten, which reports it once per opened file.
 */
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
        // A descriptor is left over here only when fdopen failed; once fdopen succeeds, the fclose
        // in Close ends both.
        if (fd >= 0) close(fd);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    file_ = file;
    path_ = path;
    failure_said_ = false;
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
    errno = 0;
    const bool written = std::fputs(text, out) >= 0 && std::fflush(out) == 0;
    if (!written) CheckWritten(out);
}

void TraceLog::Line(const char* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::FILE* out = file_ != nullptr ? file_ : stderr;
    errno = 0;
    const bool written = std::fprintf(out, "%s\n", text) >= 0 && std::fflush(out) == 0;
    if (!written) CheckWritten(out);
}

void TraceLog::Status(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    // Without a file the line is already out on standard error, so it is not written a second
    // time.
    if (file_ != nullptr) {
        errno = 0;
        if (std::fprintf(file_, "%s\n", text.c_str()) < 0 || std::fflush(file_) != 0)
            CheckWritten(file_);
    }
}

void TraceLog::CheckWritten(std::FILE* out) {
    // Saved before the fprintf below can change it. The writers set errno to 0 first, so a 0 here
    // means no reason was given, and EIO is named instead.
    const int error = errno;
    if (out != file_ || failure_said_) return;
    failure_said_ = true;
    std::fprintf(stderr,
                 "vadov: cannot write the trace %s (%s): its lines are lost; to keep them, start "
                 "vadov again with --trace naming another file, or - for standard error\n",
                 path_.c_str(), std::strerror(error != 0 ? error : EIO));
    std::fflush(stderr);
}

}  // namespace mirel::vadov
