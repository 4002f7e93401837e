#include "host/vadov/start_checks.h"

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
    const std::string problem = win32::PipeDirectoryProblem(dir);
    if (!problem.empty()) return problem + ": name a folder of your own with --pipe-dir";
    for (const char* name : kPipeNames) {
        const std::string full = std::string("\\\\.\\pipe\\") + name;
        if (WaitNamedPipeA(full.c_str(), 0))
            return "another vadov serves the pipes in " + *dir + " (" + full +
                   " is taken): stop it, or name another folder with --pipe-dir";
    }
    return "";
}

}  // namespace mirel::vadov
