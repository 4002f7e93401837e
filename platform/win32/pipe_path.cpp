/*
 * Turns pipe names into socket and lock file paths inside a private directory, and explains in
 * words why that directory cannot serve. MapPipeName checks the name, then has PipeDirectory
 * choose, create and check the folder, and last tests the path's length. The functions ending in
 * Problem run the same directory checks and, on failure, look at the folder again to find the
 * reason. The lock functions work on a lock file the caller has opened.
 */
#include "platform/win32/pipe_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/win32/path_problem.h"

namespace mirel::win32 {
namespace {

// Length of "\\<server>\pipe\" when name starts so, else 0; server gets the
// server part.
size_t PipePrefix(const char* name, std::string* server) {
    if (name == nullptr || name[0] != '\\' || name[1] != '\\') return 0;
    const char* s = name + 2;
    const char* end = std::strchr(s, '\\');
    if (end == nullptr || end == s) return 0;
    if (strncasecmp(end, "\\pipe\\", 6) != 0) return 0;
    if (server != nullptr) server->assign(s, end);
    // For \\.\pipe\x the backslash after the server is at index 3, so the result is 3 + 6 = 9, the
    // index of x.
    return static_cast<size_t>(end + 6 - name);
}

// Tries mkdir first and then checks whatever is there, new or old. mkdir makes one level only, so
// a missing parent ends in ERROR_PATH_NOT_FOUND.
bool EnsurePrivateDir(const std::string& dir, DWORD* error) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
        return false;
    }
    struct stat st;
    // lstat does not follow links, so a symbolic link is refused even when it leads to a folder.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    if (st.st_uid != geteuid()) {
        *error = ERROR_ACCESS_DENIED;
        return false;
    }
    // 077 covers the group's and others' bits: 0750 leaves 050 and is narrowed to 0700, while 0700
    // leaves 0 and is not touched.
    if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
        *error = ERROR_ACCESS_DENIED;
        return false;
    }
    return true;
}

// Why dir cannot be a private directory of ours, or "" when it can.
std::string FolderProblem(const std::string& dir) {
    // Goes through the checks of EnsurePrivateDir in the same order, including the chmod, so the
    // reason found is the one that made it fail.
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            // Not followed: a link in a shared folder could lead anywhere.
            char target[4096];
            const ssize_t n = readlink(dir.c_str(), target, sizeof target - 1);
            // readlink writes no terminating NUL, hence the byte held back above; when it fails,
            // the target is shown as empty.
            target[n > 0 ? n : 0] = '\0';
            return std::string("is a symbolic link (to ") + target + "), not a folder";
        }
        if (!S_ISDIR(st.st_mode)) return "is not a folder";
        if (st.st_uid != geteuid()) return "belongs to another user";
        if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0)
            return std::string("cannot be made private to you (") + std::strerror(errno) + ")";
        return "";
    }
    const std::string why = MakePathProblem(dir, true);
    return why.empty() ? "cannot be made" : "cannot be made (" + why + ")";
}

static_assert(kMaxSocketPath + 1 == sizeof(sockaddr_un::sun_path));

}  // namespace

std::string SocketPathProblem(const std::string& dir, const std::string& name) {
    const size_t room = name.empty() ? kMaxSocketName : name.size();
    // A folder of 100 characters with the name VADOV.IOMAN~ needs 100 + 1 + 12 = 113, over 107,
    // and the hint names 107 - 12 - 1 = 94 as the longest folder.
    const size_t length = dir.size() + 1 + room;
    if (length <= kMaxSocketPath) return "";
    // The sizes are unsigned: without this test a name of 107 characters or more would make the
    // subtraction wrap to a huge number.
    const std::string most = kMaxSocketPath > room + 1
                                 ? " (a folder of at most " +
                                       std::to_string(kMaxSocketPath - room - 1) +
                                       " characters will do)"
                                 : "";
    return "has " + std::to_string(dir.size()) + " characters, too long for " +
           (name.empty() ? "a socket: with a socket's name, a path in it takes up to "
                         : "the socket " + name + ": its path takes ") +
           std::to_string(length) + ", and a socket's path may take " +
           std::to_string(kMaxSocketPath) + " at most" + most;
}

std::string PipeDirectoryProblem(std::string* dir) {
    DWORD error = ERROR_SUCCESS;
    if (PipeDirectory(dir, &error)) {
        // A folder that passes every check can still be too long to hold a socket.
        const std::string long_path = SocketPathProblem(*dir);
        return long_path.empty() ? "" : "the pipe folder " + *dir + " " + long_path;
    }
    const std::string what = FolderProblem(*dir);
    return "the pipe folder " + *dir + " " + (what.empty() ? "cannot be used" : what);
}

std::string DesktopDirectoryProblem() {
    std::string dir;
    const std::string pipes = PipeDirectoryProblem(&dir);
    if (!pipes.empty()) return pipes;
    DWORD error = ERROR_SUCCESS;
    // No length check of its own is needed here: kMaxSocketName already counts the "desktop/"
    // part.
    if (DesktopDirectory(&dir, &error)) return "";
    const std::string what = FolderProblem(dir);
    return "the desktop folder " + dir + " " + (what.empty() ? "cannot be used" : what);
}

bool IsPipeName(const char* name) {
    return PipePrefix(name, nullptr) != 0;
}

// An empty MIREL_PIPE_DIR counts as unset, and XDG_RUNTIME_DIR is used only when absolute. dir is
// filled in before the check, so callers can name the folder when it fails.
bool PipeDirectory(std::string* dir, DWORD* error) {
    const char* forced = std::getenv("MIREL_PIPE_DIR");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (forced != nullptr && forced[0] != '\0') {
        *dir = forced;
    } else if (runtime != nullptr && runtime[0] == '/') {
        *dir = std::string(runtime) + "/mirel";
    } else {
        *dir = "/tmp/mirel-" + std::to_string(geteuid());
    }
    return EnsurePrivateDir(*dir, error);
}

bool DesktopDirectory(std::string* dir, DWORD* error) {
    std::string base;
    // The outer folder has to come first, since the inner one cannot be made without it.
    if (!PipeDirectory(&base, error)) return false;
    *dir = base + "/desktop";
    return EnsurePrivateDir(*dir, error);
}

bool MapPipeName(const char* name, PipePaths* paths, DWORD* error) {
    std::string server;
    size_t prefix = PipePrefix(name, &server);
    if (prefix == 0) {
        *error = ERROR_INVALID_NAME;
        return false;
    }
    if (server != ".") {  // pipes of other machines are not reachable
        *error = ERROR_BAD_PATHNAME;
        return false;
    }
    std::string mapped;
    // True while the current component has no character yet. It is still true after the loop when
    // a component is empty or the name ends in a backslash, and the check below refuses both.
    bool component_start = true;
    for (const char* p = name + prefix; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\\') {
            if (component_start) break;  // empty component
            mapped += '.';
            component_start = true;
            continue;
        }
        // A '/' would lead into another folder, and a leading '.' is kept for the lock files, so
        // no socket name can equal a lock file's.
        if (c < 0x20 || c > 0x7E || c == '/' || (component_start && c == '.')) {
            component_start = true;  // refused below
            mapped.clear();
            break;
        }
        mapped += static_cast<char>(c);
        component_start = false;
    }
    std::string dir;
    if (mapped.empty() || component_start) {
        *error = ERROR_INVALID_NAME;
        return false;
    }
    if (!PipeDirectory(&dir, error)) return false;
    // The socket is set up under its name with a '~' before it takes its own.
    if (!SocketPathProblem(dir, mapped + "~").empty()) {
        *error = ERROR_INVALID_NAME;
        return false;
    }
    paths->socket = dir + "/" + mapped;
    // The lock is an ordinary file, so the limit on socket paths does not apply to it.
    paths->lock = dir + "/." + mapped + ".lock";
    return true;
}

namespace {

// A write lock on the whole file.
struct flock WholeFile() {
    // The zeroed start and length mean from the first byte to the end, however far the file grows;
    // the zeroed l_pid is required by the F_OFD commands.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    return whole;
}

}  // namespace

bool HoldPipeLock(int fd) {
    struct flock whole = WholeFile();
    // F_OFD_SETLK does not wait: a lock held through another open of the file makes it fail at
    // once.
    return fcntl(fd, F_OFD_SETLK, &whole) == 0;
}

bool PipeLockHeld(int fd) {
    struct flock whole = WholeFile();
    // F_OFD_GETLK overwrites the record with a conflicting lock, or sets F_UNLCK when there is
    // none. A lock held through fd's own open file does not conflict, so a server asking with its
    // own descriptor gets false.
    return fcntl(fd, F_OFD_GETLK, &whole) == 0 && whole.l_type != F_UNLCK;
}

}  // namespace mirel::win32
