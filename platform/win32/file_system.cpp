/*
 * Carries out Windows-style file calls with POSIX ones, keeping drive C as a folder of the host. A
 * file name goes through MapPath, which puts DriveC's folder before drive paths, and the result
 * goes to the system call. OpenDiskFile and FindFirstFileA store a DiskFile or a FindSearch behind
 * a handle, and the calls that take a handle look that object up again by type. A failure leaves
 * its reason in the last error, often translated from errno by ErrnoToError. GetFullPathNameA and
 * the fixed folder getters work on text alone and do not consult the mapping.
 */
#include "platform/win32/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/win32/named_pipe.h"
#include "platform/win32/overlapped.h"
#include "platform/win32/pipe_path.h"

namespace mirel::win32 {
namespace {

// Several errno values share one code, and one not listed becomes ERROR_ACCESS_DENIED. Callers
// that need a finer answer test errno first: OpenDiskFile and CopyFileA turn EEXIST into
// ERROR_FILE_EXISTS, and CreateDirectoryA turns ENOENT into ERROR_PATH_NOT_FOUND.
DWORD ErrnoToError(int e) {
    switch (e) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case ENOSPC:
            return ERROR_DISK_FULL;
        case ENAMETOOLONG:
            return ERROR_INVALID_NAME;
        default:
            return ERROR_ACCESS_DENIED;
    }
}

// Returns FALSE so that a caller can set the error and leave in one statement; GetTempFileNameA
// uses the same value as its 0.
BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Must directly follow the failed call: another library call in between may overwrite errno.
BOOL FailErrno() {
    return Fail(ErrnoToError(errno));
}

bool IsSep(char c) {
    return c == '\\' || c == '/';
}

// Works the folder out anew on each call, so a changed environment takes effect at once. An
// absolute MIREL_DRIVE_C wins, then a relative one, then XDG_DATA_HOME if absolute, then HOME:
// with only HOME=/home/u set, the result is /home/u/.local/share/mirel/C. The result has no
// trailing slash unless it is "/" itself, since MapPath appends a rest that starts with one.
std::string DriveC() {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::string root;
    const char* forced = std::getenv("MIREL_DRIVE_C");
    const char* data = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (forced != nullptr && forced[0] == '/') {
        root = forced;
    } else if (forced != nullptr && forced[0] != '\0') {
        // Taken from the current folder, as a relative MIREL_PIPE_DIR is.
        std::error_code error;
        const std::filesystem::path absolute = std::filesystem::absolute(forced, error);
        // If the current folder cannot be determined, the text is used as given and the system
        // calls resolve it.
        root = error ? std::string(forced) : absolute.lexically_normal().string();
    } else if (data != nullptr && data[0] == '/') {
        root = std::string(data) + "/mirel/C";
    } else {
        root = std::string(home != nullptr ? home : "/tmp") + "/.local/share/mirel/C";
    }
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // The outcome is not checked here; if the folder cannot be made, the caller's own system call
    // on a path below it reports the error.
    MakeFolders(root);
    return root;
}

}  // namespace

// Adds the variable's own text only when it is relative, because then root alone does not show
// where the folder came from.
std::string DriveCFolderWords(const std::string& root) {
    const char* forced = std::getenv("MIREL_DRIVE_C");
    const std::string words = "drive C's folder " + root;
    if (forced == nullptr || forced[0] == '\0' || forced[0] == '/') return words;
    return words + " (MIREL_DRIVE_C " + forced + ", taken from the current folder)";
}

namespace {

// Owns one descriptor. The mutex keeps a transfer whole against other transfers and against
// OnClose, as all of them share the descriptor and its file position.
class DiskFile : public IoObject {
  public:
    explicit DiskFile(int fd) : fd_(fd) {}
    ~DiskFile() override { OnClose(); }
    // Runs on an explicit close and again from the destructor; setting fd_ to -1 makes the second
    // run do nothing, so a descriptor number the system has reused meanwhile is not closed by
    // mistake.
    void OnClose() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // Reads at the descriptor's current position; the OVERLAPPED argument and any offset in it are
    // ignored. At the end of the file it returns TRUE with 0 bytes done, which is how a caller
    // recognizes the end.
    BOOL Read(void* buffer, DWORD n, DWORD* done, OVERLAPPED*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ssize_t r;
        do {
            r = read(fd_, buffer, n);
        } while (r < 0 && errno == EINTR);
        if (r < 0) return FailErrno();
        if (done != nullptr) *done = static_cast<DWORD>(r);
        return TRUE;
    }
    // Repeats until all n bytes are out, since write may take fewer than asked. For n of 0 it
    // makes no call and reports 0 bytes done.
    BOOL Write(const void* buffer, DWORD n, DWORD* done, OVERLAPPED*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t total = 0;
        while (total < n) {
            ssize_t r = write(fd_, static_cast<const char*>(buffer) + total, n - total);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                // Tells how much had reached the file before the error, for example 4096 of 10000
                // bytes on a full disk.
                if (done != nullptr) *done = static_cast<DWORD>(total);
                return FailErrno();
            }
            total += static_cast<size_t>(r);
        }
        if (done != nullptr) *done = static_cast<DWORD>(total);
        return TRUE;
    }
    int Fd() const { return fd_; }

  private:
    std::mutex mutex_;
    int fd_;
};

// A finished listing taken by FindFirstFileA; next is the index of the entry FindNextFileA hands
// out. Files made or deleted after the search began do not change it.
class FindSearch : public HandleObject {
  public:
    std::vector<WIN32_FIND_DATAA> entries;
    size_t next = 0;
};

// 100 ns units since 1601 of a Unix time.
FILETIME ToFileTime(time_t t) {
    // The first constant is the number of seconds from 1601 to 1970, so t = 0 gives
    // 116444736000000000, the same offset SetFileTime subtracts.
    uint64_t v = (static_cast<uint64_t>(t) + 11644473600ULL) * 10000000ULL;
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// Uses stat, so a symbolic link is described by its target, and one whose target is gone returns
// false and is left out of the listing.
bool FillFindData(const std::string& path, const char* name, WIN32_FIND_DATAA* d) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    std::memset(d, 0, sizeof(*d));
    d->dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
    if ((st.st_mode & S_IWUSR) == 0) d->dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
    // FILE_ATTRIBUTE_NORMAL stands only alone, so it is set when no other attribute applies.
    if (d->dwFileAttributes == 0) d->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
    d->ftLastWriteTime = ToFileTime(st.st_mtime);
    // stat's structure has no portable creation time, so the last write time stands in for it.
    d->ftCreationTime = d->ftLastWriteTime;
    d->ftLastAccessTime = ToFileTime(st.st_atime);
    uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    d->nFileSizeLow = static_cast<DWORD>(size);
    d->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    // Copies at most MAX_PATH - 1 characters; the memset above supplies the terminator when a
    // longer name is cut.
    std::strncpy(d->cFileName, name, MAX_PATH - 1);
    return true;
}

// Returns the length without the terminator on success, but the size needed with it when the
// buffer is null or too small. For "C:\WINDOWS" (10 characters), a size of 10 gives 11 and writes
// nothing, and a size of 11 gives 10.
UINT CopyOut(const std::string& s, LPSTR buffer, UINT size) {
    if (buffer == nullptr || s.size() + 1 > size) return static_cast<UINT>(s.size() + 1);
    std::memcpy(buffer, s.c_str(), s.size() + 1);
    return static_cast<UINT>(s.size());
}

}  // namespace

// Makes each level in turn: "/a/b" calls mkdir for "/a" at i = 2 and for "/a/b" at i = 4. A level
// that exists already is no error. An empty path returns false.
bool MakeFolders(const std::string& path) {
    std::string partial;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || (path[i] == '/' && i != 0)) {
            partial = path.substr(0, i);
            if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

// Turns a caller's name into a host path. "C:\a\b" and "\a\b" both land below DriveC's folder,
// while "a\b" stays relative to the host's current folder and "/a/b" is taken as a host path as it
// stands. Other drive letters, null and empty names return false with *out untouched.
bool MapPath(const char* p, std::string* out) {
    if (p == nullptr || p[0] == '\0') return false;
    std::string rest;
    if (((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':') {
        if (p[0] != 'c' && p[0] != 'C') return false;
        *out = DriveC();
        rest = p + 2;
        if (!rest.empty() && !IsSep(rest[0])) rest = "/" + rest;  // "C:x" taken as "C:\x"
    } else if (p[0] == '\\') {
        if (p[1] == '\\') return false;  // UNC and device paths
        *out = DriveC();
        rest = p;
    } else {
        out->clear();
        rest = p;
    }
    // Runs on the rest only, before it is joined, so a backslash in the name of DriveC's own
    // folder survives.
    for (char& c : rest) {
        if (c == '\\') c = '/';
    }
    *out += rest;
    return true;
}

// Maps the access and creation values to open's flags and wraps the descriptor in a DiskFile. Of
// the attributes only FILE_ATTRIBUTE_READONLY matters, and only when the file is created.
HANDLE OpenDiskFile(const char* name, DWORD access, DWORD creation, DWORD attributes) {
    std::string path;
    if (!MapPath(name, &path)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    int flags = O_CLOEXEC;
    bool r = (access & GENERIC_READ) != 0, w = (access & GENERIC_WRITE) != 0;
    // With neither GENERIC_READ nor GENERIC_WRITE the file is opened for reading, as open has no
    // mode without access.
    flags |= r && w ? O_RDWR : w ? O_WRONLY : O_RDONLY;
    switch (creation) {
        case CREATE_NEW:
            flags |= O_CREAT | O_EXCL;
            break;
        case CREATE_ALWAYS:
            flags |= O_CREAT | O_TRUNC;
            break;
        case OPEN_EXISTING:
            break;
        case OPEN_ALWAYS:
            flags |= O_CREAT;
            break;
        case TRUNCATE_EXISTING:
            flags |= O_TRUNC;
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    // Has to be asked before open, which may create the file and so hide whether it was there.
    bool existed = stat(path.c_str(), &st) == 0;
    // Folders are turned away here because open with O_RDONLY would succeed on one.
    if (existed && S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // The mode governs later opens: a file created as 0400 can still be written through the
    // descriptor that created it.
    mode_t mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0400 : 0600;
    int fd = open(path.c_str(), flags, mode);
    if (fd < 0) {
        // GetTempFileNameA relies on ERROR_FILE_EXISTS here to tell a taken name from a real
        // failure.
        SetLastError(errno == EEXIST ? ERROR_FILE_EXISTS : ErrnoToError(errno));
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = InsertHandle(std::make_shared<DiskFile>(fd));
    // As on the target: opening over an existing file says so.
    SetLastError(existed && (creation == CREATE_ALWAYS || creation == OPEN_ALWAYS)
                     ? ERROR_ALREADY_EXISTS
                     : ERROR_SUCCESS);
    return h;
}

}  // namespace mirel::win32

using mirel::win32::DiskFile;
using mirel::win32::MapPath;

// fsync gives EINVAL for a descriptor that does not support syncing, such as a pipe or some
// devices; that counts as success because there is nothing to flush.
BOOL FlushFileBuffers(HANDLE file) {
    auto f = mirel::win32::LookupHandleAs<DiskFile>(file);
    if (f == nullptr) return mirel::win32::Fail(ERROR_INVALID_HANDLE);
    return fsync(f->Fd()) == 0 || errno == EINVAL ? TRUE : mirel::win32::FailErrno();
}

// Returns the low 32 bits and puts the high ones in *high. A file of 5368709120 bytes gives
// 1073741824 with *high = 1; without high, the upper part is lost.
DWORD GetFileSize(HANDLE file, LPDWORD high) {
    auto f = mirel::win32::LookupHandleAs<DiskFile>(file);
    struct stat st;
    if (f == nullptr || fstat(f->Fd(), &st) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_FILE_SIZE;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (high != nullptr) *high = static_cast<DWORD>(size >> 32);
    return static_cast<DWORD>(size);
}

// A null high makes distance a signed 32-bit offset, so -10 with FILE_END means ten bytes before
// the end. Otherwise the two halves form one 64-bit offset, and *high receives the upper half of
// the new position.
DWORD SetFilePointer(HANDLE file, LONG_W distance, LONG_W* high, DWORD method) {
    auto f = mirel::win32::LookupHandleAs<DiskFile>(file);
    if (f == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_SET_FILE_POINTER;
    }
    // The low half is cast to unsigned first; sign extension of a value such as 0x80000000 would
    // otherwise set all the upper bits and wipe out *high.
    int64_t d = high != nullptr
                    ? (static_cast<int64_t>(*high) << 32) | static_cast<uint32_t>(distance)
                    : distance;
    int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
    off_t at = lseek(f->Fd(), d, whence);
    if (at < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (high != nullptr) *high = static_cast<LONG_W>(at >> 32);
    return static_cast<DWORD>(at);
}

// The creation time is ignored, since futimens sets only the access and modification times. A null
// pointer leaves that time as it is.
BOOL SetFileTime(HANDLE file, const FILETIME*, const FILETIME* access, const FILETIME* write) {
    auto f = mirel::win32::LookupHandleAs<DiskFile>(file);
    if (f == nullptr) return mirel::win32::Fail(ERROR_INVALID_HANDLE);
    auto to_ts = [](const FILETIME* ft, timespec* ts) {
        if (ft == nullptr) {
            ts->tv_nsec = UTIME_OMIT;
            return;
        }
        uint64_t v = (static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
        int64_t unix100 = static_cast<int64_t>(v) - 116444736000000000LL;
        ts->tv_sec = static_cast<time_t>(unix100 / 10000000);
        ts->tv_nsec = static_cast<long>((unix100 % 10000000) * 100);
        // Division rounds toward zero, so a time before 1970 can leave negative nanoseconds, which
        // futimens refuses. Half a second before 1970 gives 0 s and -500000000 ns, which becomes
        // -1 s and 500000000 ns.
        if (ts->tv_nsec < 0) {
            ts->tv_nsec += 1000000000;
            ts->tv_sec -= 1;
        }
    };
    // futimens expects the access time first and the modification time second.
    timespec times[2];
    to_ts(access, &times[0]);
    to_ts(write, &times[1]);
    return futimens(f->Fd(), times) == 0 ? TRUE : mirel::win32::FailErrno();
}

// The date holds 7 bits of years since 1980, 4 of month and 5 of day: 0x5821 gives 44, 1 and 1,
// which is 1 January 2024. The time holds 5 bits of hours, 6 of minutes and 5 of two-second steps,
// so a step field of 30 or 31 is refused. The result is still local time; LocalFileTimeToFileTime
// makes it UTC.
BOOL DosDateTimeToFileTime(WORD date, WORD time, FILETIME* out) {
    std::tm tm{};
    tm.tm_year = ((date >> 9) & 0x7F) + 80;
    tm.tm_mon = ((date >> 5) & 0x0F) - 1;
    tm.tm_mday = date & 0x1F;
    tm.tm_hour = (time >> 11) & 0x1F;
    tm.tm_min = (time >> 5) & 0x3F;
    tm.tm_sec = (time & 0x1F) * 2;
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday == 0 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 59 || out == nullptr) {
        return mirel::win32::Fail(ERROR_INVALID_PARAMETER);
    }
    *out = mirel::win32::ToFileTime(timegm(&tm));  // a local time, as the 1601 count
    return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* out) {
    if (local == nullptr || out == nullptr) return mirel::win32::Fail(ERROR_INVALID_PARAMETER);
    uint64_t v = (static_cast<uint64_t>(local->dwHighDateTime) << 32) | local->dwLowDateTime;
    // localtime_r needs a Unix time to look up the zone's offset, so the local count is used as if
    // it were UTC.
    time_t probe = static_cast<time_t>(v / 10000000ULL - 11644473600ULL);
    std::tm tm{};
    localtime_r(&probe, &tm);
    // tm_gmtoff is the number of seconds east of UTC: at 3600, one hour or 36000000000 units are
    // taken off.
    v -= static_cast<uint64_t>(static_cast<int64_t>(tm.tm_gmtoff) * 10000000LL);
    *out = FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
    return TRUE;
}

// Read-only means that the owner's write bit is missing, whoever the process runs as. Each
// failure, an unmappable name included, is reported as ERROR_FILE_NOT_FOUND.
DWORD GetFileAttributesA(LPCSTR name) {
    std::string path;
    struct stat st;
    if (!MapPath(name, &path) || stat(path.c_str(), &st) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD a = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
    if ((st.st_mode & S_IWUSR) == 0) a |= FILE_ATTRIBUTE_READONLY;
    return a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
}

BOOL SetFileAttributesA(LPCSTR name, DWORD attributes) {
    std::string path;
    struct stat st;
    if (!MapPath(name, &path) || stat(path.c_str(), &st) != 0) {
        return mirel::win32::Fail(ERROR_FILE_NOT_FOUND);
    }
    mode_t mode = st.st_mode & 07777;
    // Only the read-only attribute has an effect. Setting it removes every write bit and clearing
    // it gives back the owner's alone, so 0666 becomes 0444 and then 0644.
    mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222) : (mode | S_IWUSR);
    return chmod(path.c_str(), mode) == 0 ? TRUE : mirel::win32::FailErrno();
}

BOOL DeleteFileA(LPCSTR name) {
    std::string path;
    struct stat st;
    // lstat looks at a symbolic link itself, so a link to a folder passes the folder test below
    // and is removed without touching its target.
    if (!MapPath(name, &path) || lstat(path.c_str(), &st) != 0) {
        return mirel::win32::Fail(ERROR_FILE_NOT_FOUND);
    }
    // unlink asks for write permission on the containing folder, not on the file, so the read-only
    // rule must be kept by hand.
    if (S_ISDIR(st.st_mode) || (st.st_mode & S_IWUSR) == 0) {
        return mirel::win32::Fail(ERROR_ACCESS_DENIED);  // folders and read-only files stay
    }
    return unlink(path.c_str()) == 0 ? TRUE : mirel::win32::FailErrno();
}

// With fail_if_exists set, O_EXCL makes the check and the creation one step; otherwise an existing
// target is emptied first. The copy gets a new file's mode and times, not those of the source.
BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL fail_if_exists) {
    std::string src, dst;
    if (!MapPath(from, &src) || !MapPath(to, &dst)) return mirel::win32::Fail(ERROR_PATH_NOT_FOUND);
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return mirel::win32::FailErrno();
    int out = open(dst.c_str(),
                   O_WRONLY | O_CREAT | O_CLOEXEC | (fail_if_exists ? O_EXCL : O_TRUNC), 0600);
    if (out < 0) {
        DWORD e = errno == EEXIST ? ERROR_FILE_EXISTS : mirel::win32::ErrnoToError(errno);
        close(in);
        return mirel::win32::Fail(e);
    }
    char buf[65536];
    ssize_t n;
    bool ok = true;
    while ((n = read(in, buf, sizeof(buf))) > 0) {
        if (write(out, buf, static_cast<size_t>(n)) != n) {
            ok = false;
            break;
        }
    }
    ok = ok && n == 0;
    // Saved before the closes, which may change errno.
    int e = errno;
    close(in);
    // close comes first in the expression so that it runs even when the copy has failed; its own
    // result counts because some write errors appear only there.
    ok = close(out) == 0 && ok;
    if (!ok) {
        errno = e;
        return mirel::win32::FailErrno();
    }
    return TRUE;
}

BOOL MoveFileA(LPCSTR from, LPCSTR to) {
    std::string src, dst;
    struct stat st;
    if (!MapPath(from, &src) || !MapPath(to, &dst)) return mirel::win32::Fail(ERROR_PATH_NOT_FOUND);
    // rename would silently replace an existing target, so one is refused beforehand. lstat makes
    // a link whose target is gone count as existing too.
    if (lstat(dst.c_str(), &st) == 0) return mirel::win32::Fail(ERROR_ALREADY_EXISTS);
    return rename(src.c_str(), dst.c_str()) == 0 ? TRUE : mirel::win32::FailErrno();
}

BOOL CreateDirectoryA(LPCSTR name, void*) {
    std::string path;
    if (!MapPath(name, &path)) return mirel::win32::Fail(ERROR_PATH_NOT_FOUND);
    if (mkdir(path.c_str(), 0700) == 0) return TRUE;
    // ENOENT from mkdir means that a parent is missing, as only the last folder of the path is
    // made here.
    return mirel::win32::Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND
                                              : mirel::win32::ErrnoToError(errno));
}

BOOL RemoveDirectoryA(LPCSTR name) {
    std::string path;
    if (!MapPath(name, &path)) return mirel::win32::Fail(ERROR_PATH_NOT_FOUND);
    return rmdir(path.c_str()) == 0 ? TRUE : mirel::win32::FailErrno();
}

// Splits the path at its last slash into a folder and a name pattern, collects all matches at once
// and hands out the first. No match fails with ERROR_FILE_NOT_FOUND, a folder that cannot be
// opened with ERROR_PATH_NOT_FOUND.
HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data) {
    std::string path;
    if (data == nullptr || !MapPath(pattern, &path)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto search = std::make_shared<mirel::win32::FindSearch>();
    // Without a wildcard the name is looked up directly, with no need to read the folder.
    if (name.find_first_of("*?") == std::string::npos) {
        WIN32_FIND_DATAA d;
        if (!name.empty() && mirel::win32::FillFindData(path, name.c_str(), &d)) {
            search->entries.push_back(d);
        }
    } else if (DIR* dp = opendir(dir.c_str())) {
        // "*.*" has to be handled apart: fnmatch would demand a dot and drop a name such as
        // "README".
        bool all = name == "*" || name == "*.*";
        while (dirent* e = readdir(dp)) {
            if (!all && fnmatch(name.c_str(), e->d_name, 0) != 0) continue;
            WIN32_FIND_DATAA d;
            if (mirel::win32::FillFindData(dir + "/" + e->d_name, e->d_name, &d)) {
                search->entries.push_back(d);
            }
        }
        closedir(dp);
    } else {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (search->entries.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    *data = search->entries[0];
    // Entry 0 has just been handed out, so FindNextFileA continues with entry 1.
    search->next = 1;
    return mirel::win32::InsertHandle(search);
}

// Running out of entries is reported as ERROR_NO_MORE_FILES, the normal end of a search; the
// handle stays open until FindClose.
BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data) {
    auto s = mirel::win32::LookupHandleAs<mirel::win32::FindSearch>(find);
    if (s == nullptr) return mirel::win32::Fail(ERROR_INVALID_HANDLE);
    if (s->next >= s->entries.size()) return mirel::win32::Fail(ERROR_NO_MORE_FILES);
    *data = s->entries[s->next++];
    return TRUE;
}

BOOL FindClose(HANDLE find) {
    return CloseHandle(find);
}

// Works on the text only, so the name need not exist. "C:\a\..\b" becomes "C:\b", and "x\y" in
// /home/u becomes "/home/u/x/y". A null or short buffer gives the size needed with the terminator,
// and neither it nor *file_part is written.
DWORD GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buffer, LPSTR* file_part) {
    if (name == nullptr || name[0] == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string full = name;
    // Or-ing with 0x20 folds upper case letters to lower case, so one range test covers both.
    bool drive =
        ((full[0] | 0x20) >= 'a' && (full[0] | 0x20) <= 'z' && full.size() >= 2 && full[1] == ':');
    if (!drive && !mirel::win32::IsSep(full[0])) {
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd)) == nullptr) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return 0;
        }
        full = std::string(cwd) + "/" + full;
    }
    // Resolve "." and ".." after the root part (drive, or leading separator).
    size_t root = drive ? 2 : 0;
    std::string head = full.substr(0, root);
    std::vector<std::string> parts;
    std::vector<char> seps;
    std::string cur;
    // The first separator after the root is used throughout the result. "C:x" has none and gets a
    // backslash, becoming "C:\x" as in MapPath.
    char sep = full.size() > root && mirel::win32::IsSep(full[root]) ? full[root] : '\\';
    // Goes one step past the last character so that the final part is stored as well.
    for (size_t i = root; i <= full.size(); ++i) {
        if (i == full.size() || mirel::win32::IsSep(full[i])) {
            if (cur == "..") {
                // A ".." at the root has nothing to remove and is dropped: "C:\..\a" gives "C:\a".
                if (!parts.empty()) parts.pop_back();
            } else if (!cur.empty() && cur != ".") {
                parts.push_back(cur);
            }
            cur.clear();
        } else {
            cur += full[i];
        }
    }
    std::string out = head;
    for (const std::string& p : parts) out += sep + p;
    // A bare root gets its one separator here; the next line keeps a trailing one only after at
    // least one part, so "C:\" does not end in two.
    if (parts.empty()) out += sep;
    if (!full.empty() && mirel::win32::IsSep(full.back()) && !parts.empty()) out += sep;
    if (buffer == nullptr || out.size() + 1 > size) return static_cast<DWORD>(out.size() + 1);
    std::memcpy(buffer, out.c_str(), out.size() + 1);
    if (file_part != nullptr) {
        // A result that ends in a separator names a folder and has no file part, so *file_part
        // becomes null.
        size_t last = out.find_last_of("\\/");
        *file_part =
            last == std::string::npos || last + 1 == out.size() ? nullptr : buffer + last + 1;
    }
    return static_cast<DWORD>(out.size());
}

// A fixed answer in drive C's terms; nothing is created, and MapPath finds its place on the host
// when the path is used.
UINT GetWindowsDirectoryA(LPSTR buffer, UINT size) {
    return mirel::win32::CopyOut("C:\\WINDOWS", buffer, size);
}

UINT GetSystemDirectoryA(LPSTR buffer, UINT size) {
    return mirel::win32::CopyOut("C:\\WINDOWS\\system32", buffer, size);
}

// Ends in a separator, unlike the two folders above, so a file name can be appended directly.
DWORD GetTempPathA(DWORD size, LPSTR buffer) {
    return mirel::win32::CopyOut("C:\\WINDOWS\\Temp\\", buffer, size);
}

// Joins the path, up to three characters of prefix, a hexadecimal number and ".tmp": "C:\T" with
// "setup" gives "C:\T\set1.tmp". A nonzero unique only builds the name, while 0 tries numbers from
// 1 up and leaves an empty file behind.
UINT GetTempFileNameA(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR buffer) {
    if (path == nullptr || buffer == nullptr) return mirel::win32::Fail(ERROR_INVALID_PARAMETER);
    std::string base = path;
    if (!base.empty() && !mirel::win32::IsSep(base.back())) base += '\\';
    base += std::string(prefix != nullptr ? prefix : "").substr(0, 3);
    for (UINT n = unique != 0 ? unique : 1; n <= 0xFFFF; ++n) {
        char hex[8];
        std::snprintf(hex, sizeof(hex), "%X", n & 0xFFFF);
        std::string name = base + hex + ".tmp";
        // Keeps the name and its terminator within MAX_PATH characters, the size the buffer must
        // have for the strcpy calls below.
        if (name.size() >= MAX_PATH) return mirel::win32::Fail(ERROR_INVALID_NAME);
        if (unique != 0) {
            std::strcpy(buffer, name.c_str());
            return unique;
        }
        // CREATE_NEW fails if the name is taken, so of two callers trying the same number only one
        // gets it.
        HANDLE h = mirel::win32::OpenDiskFile(name.c_str(), GENERIC_WRITE, CREATE_NEW, 0);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            std::strcpy(buffer, name.c_str());
            return n;
        }
        // Only a taken name is worth another number; an error such as a missing folder would recur
        // for each one.
        if (GetLastError() != ERROR_FILE_EXISTS) return 0;
    }
    return 0;
}
