#include "platform/win32/file_limit.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

namespace mirel::win32 {
namespace {

// What the clients of the process could not connect to since a try last
// made its descriptor: the line for this time at the limit is out for each.
struct AtLimit {
    std::mutex mutex;
    std::set<std::string> said;
    std::atomic<bool> any{false};  // said is not empty
};

AtLimit& TheLimit() {
    static AtLimit* limit = new AtLimit;
    return *limit;
}

}  // namespace

bool AtFileLimit(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

unsigned long long OpenFileLimit() {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    return static_cast<unsigned long long>(files.rlim_cur);
}

void SayFileLimit(const std::string& what, const char* doing, int error, const char* then) {
    std::fprintf(stderr, "%s: cannot %s (%s, open-file limit %llu): %s\n", what.c_str(), doing,
                 std::strerror(error), OpenFileLimit(), then);
}

void NoteConnectTry(const std::string& what, int error) {
    AtLimit& limit = TheLimit();
    if (!AtFileLimit(error) && !limit.any.load()) return;
    std::lock_guard<std::mutex> lock(limit.mutex);
    if (!AtFileLimit(error)) {
        limit.said.clear();
        limit.any.store(false);
        return;
    }
    limit.any.store(true);
    if (limit.said.insert(what).second)
        SayFileLimit(what, "connect", error, "new connections fail until a file is closed");
}

}  // namespace mirel::win32
