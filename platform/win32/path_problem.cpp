#include "platform/win32/path_problem.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mirel::win32 {

namespace {

// The links the kernel follows at most on the way to a file (its MAXSYMLINKS).
constexpr int kMaxLinkHops = 40;

// The nearest folder on the way to path's folder that is there (the folder
// itself when it is); "/" or "." when none is.
std::string NearestThere(const std::string& path) {
    std::string there = FolderOf(path);
    struct stat st;
    while (stat(there.c_str(), &st) != 0 && there != "/" && there != ".") there = FolderOf(there);
    return there;
}

// MakePathProblem for the folder path names its last part in.
std::string FolderProblem(const std::string& path, bool folder) {
    const std::string parent = FolderOf(path);
    // A missing folder inside the kernel's file systems is named by the
    // file system.
    const std::string there = NearestThere(path);
    struct statfs fs;
    if (statfs(there.c_str(), &fs) == 0 &&
        (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC)) {
        return there + " is in the kernel's " + (fs.f_type == PROC_SUPER_MAGIC ? "proc" : "sys") +
               " file system, which takes no " + (folder ? "folders" : "files");
    }
    struct stat st;
    if (stat(there.c_str(), &st) != 0) return "no folder " + parent;
    if (!S_ISDIR(st.st_mode)) return there + " is not a folder";
    // Nothing is made on a read-only file system, the missing folders on
    // the way no more than the path: that is the reason to give, also to
    // root, whom permissions do not stop.
    if (OnReadOnlyFileSystem(there)) return there + " is on a read-only file system";
    if (there != parent) return "no folder " + parent;
    if (access(parent.c_str(), W_OK) != 0) return "no permission in " + parent;
    return "";
}

}  // namespace

std::string FolderOf(const std::string& path) {
    const size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return "/";
    const size_t slash = path.find_last_of('/', end);
    if (slash == std::string::npos) return ".";
    const size_t last = path.find_last_not_of('/', slash);
    return last == std::string::npos ? "/" : path.substr(0, last + 1);
}

bool OnReadOnlyFileSystem(const std::string& path) {
    struct stat st;
    const std::string there = stat(path.c_str(), &st) == 0 ? path : NearestThere(path);
    struct statvfs fs;
    return statvfs(there.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
}

std::string DanglingLinkTarget(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return "";
    if (stat(path.c_str(), &st) == 0 || errno != ENOENT) return "";
    // A link to a link is followed to the path that is missing at the end,
    // no further than the kernel follows links.
    std::string at = path;
    for (int hop = 0; hop < kMaxLinkHops && lstat(at.c_str(), &st) == 0; ++hop) {
        if (!S_ISLNK(st.st_mode)) return "";
        char target[4096];
        const ssize_t n = readlink(at.c_str(), target, sizeof target);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return "";
        const std::string to(target, static_cast<size_t>(n));
        const std::string folder = FolderOf(at);
        at = to[0] == '/' || folder == "." ? to : folder == "/" ? "/" + to : folder + "/" + to;
    }
    return lstat(at.c_str(), &st) == 0 ? "" : at;
}

std::string MakePathProblem(const std::string& path, bool folder) {
    const std::string target = DanglingLinkTarget(path);
    if (target.empty()) return FolderProblem(path, folder);
    const std::string dangling = path + " is a symbolic link to " + target + ", which is not there";
    if (folder) return dangling;
    const std::string why = FolderProblem(target, false);
    return why.empty() ? "" : dangling + ": " + why;
}

std::string MakePathProblem(const std::string& path, bool folder, int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case EACCES:
        case EPERM:
        case EROFS:
        case EEXIST:
            return MakePathProblem(path, folder);
        default:
            return "";
    }
}

std::string OpenFailure(const std::string& path, bool folder, int error) {
    const std::string why = MakePathProblem(path, folder, error);
    return why.empty() ? std::strerror(error) : why;
}

}  // namespace mirel::win32
