#include "platform/win32/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/win32/pipe_path.h"

namespace mirel::win32 {
namespace {

class Mutex : public HandleObject {
  public:
    explicit Mutex(int fd, bool owned) : fd_(fd), owned_(owned) {}
    ~Mutex() override { OnClose(); }
    void OnClose() override {
        if (fd_ >= 0) close(fd_);  // drops the shared lock
        fd_ = -1;
    }
    bool Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!owned_) return false;
        owned_ = false;
        return true;
    }

  private:
    std::mutex mutex_;
    int fd_;
    bool owned_;
};

// File name of a mutex name: letters, digits, '-', '_' kept, every other
// byte as %XX, so no name reaches outside the directory.
std::string LockFileName(const char* name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = "mutex.";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
        if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
            *p == '-' || *p == '_') {
            out += static_cast<char>(*p);
        } else {
            out += '%';
            out += kHex[*p >> 4];
            out += kHex[*p & 15];
        }
    }
    return out;
}

// The lock file of a named mutex; false with the error for a name that is
// too long or an unusable desktop directory.
bool LockFilePath(const char* name, std::string* path, DWORD* error) {
    if (std::strlen(name) > MAX_MUTEX_NAME) {
        *error = ERROR_INVALID_NAME;
        return false;
    }
    std::string dir;
    if (!DesktopDirectory(&dir, error)) return false;
    *path = dir + "/" + LockFileName(name);
    return true;
}

int LockRetrying(int fd, int op) {
    int rc;
    do {
        rc = flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

bool NamedMutexHeld(const char* name) {
    std::string path;
    DWORD error = 0;
    if (name == nullptr || name[0] == '\0' || !LockFilePath(name, &path, &error)) return false;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;  // never made, so never held
    const int guard = open((path + ".guard").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (guard < 0) {
        close(fd);
        return false;
    }
    // Under the guard, as CreateMutexA tests: a holder keeps a shared lock,
    // so an exclusive one is refused exactly while the mutex is held; taken,
    // it is given back before the guard, so no creator ever sees it.
    LockRetrying(guard, LOCK_EX);
    const bool held = LockRetrying(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);  // gives back the exclusive lock, if taken
    close(guard);
    return held;
}

}  // namespace mirel::win32

HANDLE CreateMutexA(void* /*security*/, BOOL initial_owner, LPCSTR name) {
    using namespace mirel::win32;
    if (name == nullptr || name[0] == '\0') {
        SetLastError(ERROR_SUCCESS);
        return InsertHandle(std::make_shared<Mutex>(-1, initial_owner != FALSE));
    }
    std::string path;
    DWORD error = 0;
    if (!LockFilePath(name, &path, &error)) {
        SetLastError(error);
        return nullptr;
    }
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    int guard = open((path + ".guard").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || guard < 0) {
        if (fd >= 0) close(fd);
        if (guard >= 0) close(guard);
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Under the guard nobody else tests or converts, so "no other holder"
    // and taking our shared lock happen as one step.
    LockRetrying(guard, LOCK_EX);
    bool existed = LockRetrying(fd, LOCK_EX | LOCK_NB) != 0;
    LockRetrying(fd, LOCK_SH);
    close(guard);
    HANDLE h = InsertHandle(std::make_shared<Mutex>(fd, initial_owner != FALSE && !existed));
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

BOOL ReleaseMutex(HANDLE mutex) {
    auto m = mirel::win32::LookupHandleAs<mirel::win32::Mutex>(mutex);
    if (m == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!m->Release()) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    return TRUE;
}
