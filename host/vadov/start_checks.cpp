#include "host/vadov/start_checks.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "common/pipe_folder_mark.h"
#include "platform/win32/named_pipe.h"
#include "platform/win32/pipe_path.h"

namespace mirel::vadov {

namespace {

// Every pipe vadov serves (its services' names).
constexpr const char* kPipeNames[] = {
    "VADOV\\IOMAN",  "VADOV\\HWENUM",    "VADOV\\CALLMUX",   "VADOV\\WORLD",
    "VADOV\\DEVICE", "VoIPAudio\\Wave1", "VoIPAudio\\Wave2",
};

// Claims the file or folder at path (which is there) for this vadov, for the
// rest of the process: a socket of the abstract namespace named after kind
// and the file's device and inode. No file is left behind, and the claim
// goes with the process however that ends. False only when another process
// holds it.
bool Claim(const char* kind, const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return true;
    const std::string name = std::string("mirel-vadov-") + kind + "-" + std::to_string(geteuid()) +
                             "-" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;  // no claim to be had: nothing to say against it
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return true;  // kept open
    const int error = errno;
    close(fd);
    return error != EADDRINUSE;
}

}  // namespace

std::string PipeFolderProblem(std::string* dir) {
    const std::string problem = win32::PipeDirectoryProblem(dir);
    if (!problem.empty()) return problem + ": name a folder of your own with --pipe-dir";
    for (const char* name : kPipeNames) {
        const std::string full = std::string("\\\\.\\pipe\\") + name;
        if (WaitNamedPipeA(full.c_str(), 0))
            return "another vadov serves the pipes in " + *dir + " (" + full +
                   " is taken): stop it, or name another folder with --pipe-dir";
    }
    // A vadov that served the folder's pipes until they were removed (with
    // the folder, or alone) runs on without them, holding the registry and
    // the adapter.
    if (PipeFolderMarked(*dir))
        return "the pipes in " + *dir + " were removed while another vadov served them: it " +
               "runs on without them; end it (pgrep -a vadov shows it), then start this one " +
               "again";
    // One that has started at the same moment and not served yet holds the
    // folder's claim: it is the one named, whatever registry it uses.
    if (!Claim("pipes", *dir))
        return "another vadov serves the pipes in " + *dir +
               " (it is starting): stop it, or name another folder with --pipe-dir";
    return "";
}

std::string RegistryClaimProblem(const std::string& path) {
    if (Claim("registry", path)) return "";
    return "another vadov uses the registry " + path +
           ", with pipes in another folder: stop it, or give this one a registry of its own "
           "with --registry";
}

}  // namespace mirel::vadov
