#include "common/start_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/adapter_settings.h"
#include "platform/win32/file_limit.h"
#include "platform/win32/file_system.h"
#include "platform/win32/named_pipe.h"
#include "platform/win32/path_problem.h"
#include "platform/win32/pipe_path.h"
#include "platform/winbase/registry_store.h"

namespace mirel {

namespace {

using win32::FolderOf;

// A path as one word of a shell command: as it is when it holds only
// characters no shell takes apart, else in single quotes.
std::string ShellWord(const std::string& path) {
    if (!path.empty() &&
        path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                               "0123456789_./,:@%+=-") == std::string::npos)
        return path;
    std::string quoted = "'";
    for (const char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string ImportCommand(const std::string& path) {
    return "MIREL_REGISTRY=" + ShellWord(path) + " mirel-reg import config/default-settings.reg";
}

std::string ImportHint(const std::string& path) {
    return "import the shipped settings into it first: " + ImportCommand(path);
}

std::string Problem(const std::string& path, const std::string& what, const std::string& todo) {
    return "the registry " + path + " " + what + ": " + todo;
}

// What keeps this process from vadov's pipes ("" when vadov serves them),
// and whether that is the open-file limit.
std::string ServiceProblem(bool* atFileLimit) {
    *atFileLimit = false;
    std::string dir;
    const std::string folder = win32::PipeDirectoryProblem(&dir);
    if (!folder.empty()) return folder + ": name a folder of your own in MIREL_PIPE_DIR";
    if (WaitNamedPipeA("\\\\.\\pipe\\VADOV\\IOMAN", 0)) return "";
    if (GetLastError() == ERROR_TOO_MANY_OPEN_FILES) {
        *atFileLimit = true;
        return "vadov's pipes in " + dir +
               " cannot be reached: no file descriptor is left (open-file limit " +
               std::to_string(win32::OpenFileLimit()) + "): raise the limit (ulimit -n)";
    }
    // A relative folder is found from the folder the program runs in: the
    // one looked in is named from /.
    std::error_code error;
    const std::string absolute = std::filesystem::absolute(dir, error).string();
    const std::string shown = dir[0] == '/' || error ? dir
                                                     : absolute + " (MIREL_PIPE_DIR " + dir +
                                                           ", taken from the current folder)";
    return "no vadov serves the pipes in " + shown + ": start vadov (with the same MIREL_PIPE_DIR)";
}

}  // namespace

std::string RegistryStoreProblem(const std::string& path, DWORD code, const std::string& reason) {
    const std::string why = reason.empty() ? "" : " (" + reason + ")";
    switch (code) {
        case ERROR_BADDB:
            return Problem(path, "is damaged" + why,
                           "move it aside, then import the shipped settings into a new one: " +
                               ImportCommand(path));
        case ERROR_CANTWRITE:
            return Problem(path, "cannot be written" + why,
                           "the programs keep the adapter's settings and state there; make "
                           "the file and its folder writable");
        case ERROR_DISK_FULL:
            return Problem(path, "cannot be written: its disk is full" + why,
                           "make room on the disk of " + FolderOf(path) + " (df -h " +
                               ShellWord(FolderOf(path)) + " shows it), then try again");
        case ERROR_BUSY:
            return Problem(path, "is locked by another process" + why,
                           "end the process that holds it and start vadov again");
        default:
            return Problem(path, "cannot be opened" + why, "check the file and its folder");
    }
}

std::string RegistryPlaceProblem(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
    const char* what = S_ISDIR(st.st_mode)    ? "is a folder"
                       : S_ISCHR(st.st_mode)  ? "is a character device, not a file"
                       : S_ISBLK(st.st_mode)  ? "is a block device, not a file"
                       : S_ISFIFO(st.st_mode) ? "is a named pipe, not a file"
                       : S_ISSOCK(st.st_mode) ? "is a socket, not a file"
                                              : "is not a file";
    return Problem(path, what, "name the registry's file");
}

std::string RegistryFileProblem(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        const int error = errno;
        if (error != ENOENT)
            return Problem(path, std::string("cannot be read (") + std::strerror(error) + ")",
                           "check the file and its folder");
        struct stat folder;
        const std::string dir = FolderOf(path);
        const std::string what = stat(dir.c_str(), &folder) != 0
                                     ? "does not exist, nor its folder " + dir
                                     : "does not exist";
        return Problem(path, what, ImportHint(path));
    }
    const std::string place = RegistryPlaceProblem(path);
    if (!place.empty()) return place;
    if (st.st_size == 0) return Problem(path, "is empty", ImportHint(path));
    if (access(path.c_str(), R_OK) != 0)
        return Problem(path, "cannot be read (" + std::string(std::strerror(errno)) + ")",
                       "make it readable and writable by you");
    return "";
}

std::string RegistryProblem(const std::string& path) {
    const std::string file = RegistryFileProblem(path);
    if (!file.empty()) return file;
    if (access(path.c_str(), W_OK) != 0 || access(FolderOf(path).c_str(), W_OK) != 0)
        return RegistryStoreProblem(
            path, ERROR_CANTWRITE,
            access(path.c_str(), W_OK) != 0 ? "the file is read-only" : "its folder is read-only");

    registry::Store store;
    DWORD code = store.Open(path);
    if (code == ERROR_SUCCESS) code = store.CheckIntegrity();
    // A write lock taken and given back: a store that opens but cannot be
    // written fails here.
    if (code == ERROR_SUCCESS) code = store.Transact([] { return DWORD{ERROR_SUCCESS}; });
    if (code != ERROR_SUCCESS) return RegistryStoreProblem(path, code, store.LastErrorText());

    registry::KeyId root = 0, key = 0;
    std::string general = std::string(kFirstAdapterSoftwareKey) + "\\Config\\General";
    const std::u16string name(general.begin(), general.end());
    code = store.Root(registry::RootKey::kLocalMachine, &root);
    if (code == ERROR_SUCCESS) code = store.OpenKey(root, name, &key);
    if (code == ERROR_FILE_NOT_FOUND)
        return Problem(path, "holds no settings of the adapter (HKLM\\" + general + ")",
                       ImportHint(path));
    if (code != ERROR_SUCCESS) return RegistryStoreProblem(path, code, store.LastErrorText());
    return "";
}

std::string DefaultRegistryProblem() {
    return RegistryProblem(registry::Store::DefaultPath());
}

std::string PipeFolderProblem() {
    const std::string problem = win32::DesktopDirectoryProblem();
    if (problem.empty()) return "";
    return problem + ": name a folder of your own in MIREL_PIPE_DIR";
}

std::string DriveCProblem() {
    std::string root;
    if (!win32::MapPath("C:", &root)) return "";
    struct stat st;
    std::string what;
    if (stat(root.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return "";
        what = "is not a folder";
    } else {
        const std::string why = win32::MakePathProblem(root, true);
        what = why.empty() ? "cannot be made" : "cannot be made (" + why + ")";
    }
    return "drive C's folder " + root + " " + what +
           ": recordings, voice messages and TelTel's library have no place; name a folder of "
           "your own in MIREL_DRIVE_C";
}

std::string AdapterServiceProblem() {
    bool atFileLimit = false;
    return ServiceProblem(&atFileLimit);
}

bool ReportStartProblems(const char* program) {
    const std::string registry = DefaultRegistryProblem();
    if (!registry.empty()) {
        std::fprintf(stderr, "%s: %s\n", program, registry.c_str());
        return false;
    }
    const std::string folder = PipeFolderProblem();
    if (!folder.empty()) {
        std::fprintf(stderr, "%s: %s\n", program, folder.c_str());
        return false;
    }
    bool atFileLimit = false;
    const std::string service = ServiceProblem(&atFileLimit);
    if (!service.empty())
        std::fprintf(stderr, "%s: %s; it connects once %s\n", program, service.c_str(),
                     atFileLimit ? "a descriptor is free" : "one does");
    return true;
}

}  // namespace mirel
