#include "host/vadov/start_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/win32/named_pipe.h"
#include "platform/win32/pipe_path.h"

namespace mirel::vadov {

namespace {

// Every pipe vadov serves (its services' names).
constexpr const char* kPipeNames[] = {
    "VADOV\\IOMAN",  "VADOV\\HWENUM",    "VADOV\\CALLMUX",   "VADOV\\WORLD",
    "VADOV\\DEVICE", "VoIPAudio\\Wave1", "VoIPAudio\\Wave2",
};

}  // namespace

std::string PipeFolderProblem(std::string* dir) {
    DWORD error = ERROR_SUCCESS;
    if (!win32::PipeDirectory(dir, &error)) {
        const std::string& d = *dir;
        const std::string parent = std::filesystem::path(d).parent_path().string();
        struct stat st;
        const bool exists = lstat(d.c_str(), &st) == 0;
        std::string what = "cannot be made private to you";
        if (exists && !S_ISDIR(st.st_mode)) {
            what = "is not a folder";
        } else if (exists && st.st_uid != geteuid()) {
            what = "belongs to another user";
        } else if (!exists) {
            what = std::string("cannot be made (") +
                   (error == ERROR_ACCESS_DENIED ? "no permission in " : "no folder ") + parent +
                   ")";
        }
        return "the pipe folder " + d + " " + what + ": name a folder of your own with --pipe-dir";
    }
    for (const char* name : kPipeNames) {
        const std::string full = std::string("\\\\.\\pipe\\") + name;
        if (WaitNamedPipeA(full.c_str(), 0))
            return "another vadov serves the pipes in " + *dir + " (" + full +
                   " is taken): stop it, or name another folder with --pipe-dir";
    }
    return "";
}

}  // namespace mirel::vadov
