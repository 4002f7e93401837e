#include "common/start_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "common/adapter_settings.h"
#include "common/pipe_folder_mark.h"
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

// What to do about a registry on a file system mounted read-only.
constexpr char kElsewhere[] =
    "the programs keep the adapter's settings and state there; name a registry on a writable "
    "file system in MIREL_REGISTRY";

std::string ImportCommand(const std::string& path) {
    return "MIREL_REGISTRY=" + ShellWord(path) + " mirel-reg import config/default-settings.reg";
}

std::string ImportHint(const std::string& path) {
    return "import the shipped settings into it first: " + ImportCommand(path);
}

std::string Problem(const std::string& path, const std::string& what, const std::string& todo) {
    return "the registry " + path + " " + what + ": " + todo;
}

// A registry on a file system mounted read-only: no program can keep its
// settings and state there, root no more than another user.
std::string ReadOnlyProblem(const std::string& path) {
    return Problem(path, "cannot be written (it is on a read-only file system)", kElsewhere);
}

// The nearest folder on path's way that is there (its folder, else the
// folder of that, up to / or .), or the last one looked at.
std::string NearestFolder(const std::string& path) {
    std::string there = FolderOf(path);
    struct stat st;
    while (stat(there.c_str(), &st) != 0 && there != "/" && there != ".") there = FolderOf(there);
    return there;
}

// A registry whose path holds a name too long for the file system (or is
// too long itself): what, and what to do. "" for another path.
std::string NameTooLongProblem(const std::string& path, const char* verb) {
    size_t longest = 0;
    for (size_t at = 0; at <= path.size();) {
        const size_t end = std::min(path.find('/', at), path.size());
        longest = std::max(longest, end - at);
        at = end + 1;
    }
    const std::string what =
        longest > NAME_MAX
            ? "a name in it has " + std::to_string(longest) + " characters, more than the " +
                  std::to_string(NAME_MAX) + " a file system takes"
            : "it has " + std::to_string(path.size()) + " characters, more than a path may have";
    return Problem(path, std::string(verb) + " (" + std::strerror(ENAMETOOLONG) + ": " + what + ")",
                   "name a registry with shorter names in MIREL_REGISTRY");
}

// What a path that is there but no regular file is: "is a folder", "is a
// named pipe, not a file", ...
const char* NotAFile(mode_t mode) {
    return S_ISDIR(mode)    ? "is a folder"
           : S_ISCHR(mode)  ? "is a character device, not a file"
           : S_ISBLK(mode)  ? "is a block device, not a file"
           : S_ISFIFO(mode) ? "is a named pipe, not a file"
           : S_ISSOCK(mode) ? "is a socket, not a file"
                            : "is not a file";
}

// The first bytes of the file at path, at most size; false with errno set
// when they cannot be read.
bool ReadHead(const std::string& path, size_t size, std::string* head) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    head->assign(size, '\0');
    ssize_t n;
    while ((n = read(fd, head->data(), size)) < 0 && errno == EINTR) {
    }
    const int error = errno;
    close(fd);
    errno = error;
    if (n < 0) return false;
    head->resize(static_cast<size_t>(n));
    return true;
}

constexpr std::string_view kRegFileFirstLine = "Windows Registry Editor Version 5.00";

// How much of a file's top BeginsAs needs: the first line in UTF-16 too.
constexpr size_t kHeadSize = 2 + 2 * kRegFileFirstLine.size();

// Whether head begins a file of the kind: a RIFF WAVE header, or a registry
// file's first line (UTF-8 with or without a byte-order mark, or UTF-16LE
// with one, as the import reads them).
bool BeginsAs(std::string_view head, OutputKind kind) {
    if (kind == OutputKind::kWav)
        return head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WAVE";
    if (head.substr(0, 2) == "\xFF\xFE") {
        std::string wide;
        for (const char c : kRegFileFirstLine) wide += std::string{c, '\0'};
        return head.substr(2, wide.size()) == wide;
    }
    if (head.substr(0, 3) == "\xEF\xBB\xBF") head.remove_prefix(3);
    return head.substr(0, kRegFileFirstLine.size()) == kRegFileFirstLine;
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
    // The vadov that served them may run on after they were removed.
    if (PipeFolderMarked(dir))
        return "vadov's pipes in " + shown + " were removed while it ran: it runs on without " +
               "them; end that vadov (pgrep -a vadov shows it), then start vadov again";
    return "no vadov serves the pipes in " + shown + ": start vadov (with the same MIREL_PIPE_DIR)";
}

}  // namespace

std::string RegistryStoreProblem(const std::string& path, DWORD code, const std::string& reason) {
    const std::string why = reason.empty() ? "" : " (" + reason + ")";
    switch (code) {
        case ERROR_BADDB:
            // A registry text file named as the registry itself: it is no
            // store, nor a damaged one, and is left as it is.
            if (std::string head;
                ReadHead(path, kHeadSize, &head) && BeginsAs(head, OutputKind::kRegistryFile)) {
                const std::string folder = FolderOf(path);
                const std::string store = folder == "." ? "registry.db" : folder + "/registry.db";
                return Problem(path, "is a registry text file, not the registry's database",
                               "it is left as it is; to import it, name the registry's "
                               "database in MIREL_REGISTRY: MIREL_REGISTRY=" +
                                   ShellWord(store) + " mirel-reg import " + ShellWord(path));
            }
            return Problem(path, "is damaged" + why,
                           "move it aside, then import the shipped settings into a new one: " +
                               ImportCommand(path));
        case ERROR_CANTWRITE:
            return Problem(path, "cannot be written" + why,
                           "the programs keep the adapter's settings and state there; make "
                           "the file and its folder writable");
        case ERROR_DISK_FULL: {
            // The folders a new registry would have been made in are gone
            // again: the disk is named by the nearest folder there.
            const std::string there = NearestFolder(path);
            return Problem(path, "cannot be written: its disk is full" + why,
                           "make room on the disk of " + there + " (df -h " + ShellWord(there) +
                               " shows it), then try again");
        }
        case ERROR_BUSY:
            return Problem(path, "is locked by another process" + why,
                           "end the process that holds it and start vadov again");
        default:
            return Problem(path, "cannot be opened" + why, "check the file and its folder");
    }
}

std::string RegistryPlaceProblem(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return Problem(path, NotAFile(st.st_mode), "name the registry's file");
        return win32::OnReadOnlyFileSystem(path) ? ReadOnlyProblem(path) : "";
    }
    if (errno == ENAMETOOLONG) return NameTooLongProblem(path, "cannot be made");
    if (errno != ENOENT) return "";
    // A symbolic link to nothing: the file is made at its target, in a
    // folder that must be there.
    if (const std::string target = win32::DanglingLinkTarget(path); !target.empty()) {
        const std::string why = win32::MakePathProblem(path, false);
        return why.empty() ? ""
                           : Problem(path, "cannot be made (" + why + ")",
                                     "make that folder, or name the registry's file itself in "
                                     "MIREL_REGISTRY");
    }
    // The import makes the file and the folders missing on its way: the
    // nearest folder that is there takes them.
    const std::string there = NearestFolder(path);
    if (stat(there.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
    if (win32::OnReadOnlyFileSystem(there))
        return Problem(path, "cannot be made (" + there + " is on a read-only file system)",
                       kElsewhere);
    if (access(there.c_str(), W_OK | X_OK) == 0) return "";
    return Problem(path, "cannot be made (no permission in " + there + ")",
                   "make that folder writable by you, or name a registry in a folder of your "
                   "own in MIREL_REGISTRY");
}

std::string RegistryNameProblem() {
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && value[0] != '\0';
    };
    const char* data = std::getenv("XDG_DATA_HOME");
    if (set("MIREL_REGISTRY") || (data != nullptr && data[0] == '/') || set("HOME")) return "";
    return "no registry is named: MIREL_REGISTRY is not set, nor XDG_DATA_HOME, nor HOME (the "
           "registry is $HOME/.local/share/mirel/registry.db by default): name the registry's "
           "file in MIREL_REGISTRY";
}

std::string OutputFileProblem(const std::string& path, OutputKind kind) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return "";
    if (!S_ISREG(st.st_mode)) {
        if (kind != OutputKind::kWav) return "";
        return path + " " + NotAFile(st.st_mode) +
               ": a WAV file's header is written again as it grows, which only a file takes; "
               "name a file";
    }
    if (st.st_size == 0) return "";
    const bool wav = kind == OutputKind::kWav;
    const std::string what = wav ? "a WAV file" : "a registry file";
    const std::string keep = ": it is kept; to replace it, remove it first (rm " + ShellWord(path) +
                             "), or name another file";
    std::string head;
    if (!ReadHead(path, kHeadSize, &head))
        return "cannot tell whether " + path + " is " + what + " (" + std::strerror(errno) + ")" +
               keep;
    if (BeginsAs(head, kind)) return "";
    return path + " is not " + what +
           (wav ? " (it does not begin with a RIFF WAVE header)"
                : " (its first line is not \"" + std::string(kRegFileFirstLine) + "\")") +
           keep;
}

std::string RegistryFileProblem(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        const int error = errno;
        if (error == ENAMETOOLONG) return NameTooLongProblem(path, "cannot be read");
        if (error != ENOENT)
            return Problem(path, std::string("cannot be read (") + std::strerror(error) + ")",
                           "check the file and its folder");
        // A symbolic link to nothing is named with its target, where the
        // import makes the file; it makes a missing folder of the path, not
        // one of the target.
        const std::string target = win32::DanglingLinkTarget(path);
        const std::string dir = FolderOf(target.empty() ? path : target);
        struct stat folder;
        const bool folderThere = stat(dir.c_str(), &folder) == 0;
        const std::string what =
            (target.empty() ? "" : "is a symbolic link to " + target + ", which ") +
            (folderThere ? "does not exist" : "does not exist, nor its folder " + dir);
        return Problem(path, what,
                       target.empty() || folderThere
                           ? ImportHint(path)
                           : "make that folder, or name the registry's file itself in "
                             "MIREL_REGISTRY");
    }
    if (!S_ISREG(st.st_mode))
        return Problem(path, NotAFile(st.st_mode), "name the registry's file");
    if (st.st_size == 0) return Problem(path, "is empty", ImportHint(path));
    if (access(path.c_str(), R_OK) != 0)
        return Problem(path, "cannot be read (" + std::string(std::strerror(errno)) + ")",
                       "make it readable and writable by you");
    return "";
}

std::string RegistryProblem(const std::string& path) {
    const std::string file = RegistryFileProblem(path);
    if (!file.empty()) return file;
    if (win32::OnReadOnlyFileSystem(path)) return ReadOnlyProblem(path);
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
    const std::string unnamed = RegistryNameProblem();
    return unnamed.empty() ? RegistryProblem(registry::Store::DefaultPath()) : unnamed;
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
    return win32::DriveCFolderWords(root) + " " + what +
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
