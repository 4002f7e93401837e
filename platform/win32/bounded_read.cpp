/*
 * Reads a whole file or a single line into a string under a byte limit, and words the failure of a
 * file read for the user.
 */
#include "platform/win32/bounded_read.h"

#include <cerrno>
#include <cstring>

namespace mirel::win32 {

BoundedRead ReadFileAtMost(const std::string& path, size_t limit, std::string* content) {
    content->clear();
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return BoundedRead::kCannotRead;
    BoundedRead result = BoundedRead::kRead;
    char buffer[65536];
    for (;;) {
        const size_t n = std::fread(buffer, 1, sizeof buffer, f);
        if (n == 0) break;
        // The content never exceeds limit, so the subtraction cannot wrap. With a limit of 100000,
        // a first chunk of 65536 leaves 34464, and a second full chunk is too large.
        if (n > limit - content->size()) {
            result = BoundedRead::kTooLarge;
            break;
        }
        content->append(buffer, n);
    }
    if (result == BoundedRead::kRead && std::ferror(f)) result = BoundedRead::kCannotRead;
    // fclose may change errno, which ReadFileProblem later turns into text; call that before
    // anything else touches errno.
    const int error = errno;
    std::fclose(f);
    errno = error;
    if (result != BoundedRead::kRead) content->clear();
    return result;
}

std::string ReadFileProblem(BoundedRead result, const std::string& path, size_t limit,
                            const std::string& kind) {
    if (result == BoundedRead::kTooLarge) {
        // Whole multiples of 1 MiB are shown as such: 4194304 gives "4 MiB", 1000000 gives
        // "1000000 bytes".
        const std::string most = (limit & 0xFFFFF) == 0 ? std::to_string(limit >> 20) + " MiB"
                                                        : std::to_string(limit) + " bytes";
        return path + " holds more than " + most + ", more than any " + kind;
    }
    if (result == BoundedRead::kCannotRead)
        return "cannot read " + path + " (" + std::strerror(errno) + ")";
    return "";
}

BoundedRead ReadLineAtMost(std::FILE* in, size_t limit, std::string* line) {
    line->clear();
    for (;;) {
        const int c = std::getc(in);
        if (c == EOF) {
            if (std::ferror(in)) return BoundedRead::kCannotRead;
            // A last line without a newline still counts as read.
            return line->empty() ? BoundedRead::kEnd : BoundedRead::kRead;
        }
        if (c == '\n') return BoundedRead::kRead;
        // Tested after the newline check, so a line of exactly limit bytes passes. The rest of a
        // longer line stays in the stream, and the next call starts there.
        if (line->size() == limit) {
            line->clear();
            return BoundedRead::kTooLarge;
        }
        line->push_back(static_cast<char>(c));
    }
}

}  // namespace mirel::win32
