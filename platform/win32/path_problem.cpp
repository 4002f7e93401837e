#include "platform/win32/path_problem.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

namespace mirel::win32 {

std::string FolderOf(const std::string& path) {
    const size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return "/";
    const size_t slash = path.find_last_of('/', end);
    if (slash == std::string::npos) return ".";
    const size_t last = path.find_last_not_of('/', slash);
    return last == std::string::npos ? "/" : path.substr(0, last + 1);
}

std::string MakePathProblem(const std::string& path, bool folder) {
    const std::string parent = FolderOf(path);
    // The nearest folder on the way that is there: a missing folder inside
    // the kernel's file systems is named by the file system.
    std::string there = parent;
    struct stat st;
    while (stat(there.c_str(), &st) != 0 && there != "/" && there != ".") there = FolderOf(there);
    struct statfs fs;
    if (statfs(there.c_str(), &fs) == 0 &&
        (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC)) {
        return there + " is in the kernel's " + (fs.f_type == PROC_SUPER_MAGIC ? "proc" : "sys") +
               " file system, which takes no " + (folder ? "folders" : "files");
    }
    if (stat(there.c_str(), &st) != 0) return "no folder " + parent;
    if (!S_ISDIR(st.st_mode)) return there + " is not a folder";
    if (there != parent) return "no folder " + parent;
    if (access(parent.c_str(), W_OK) != 0) return "no permission in " + parent;
    return "";
}

std::string MakePathProblem(const std::string& path, bool folder, int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case EACCES:
        case EPERM:
        case EROFS:
            return MakePathProblem(path, folder);
        default:
            return "";
    }
}

}  // namespace mirel::win32
