/*
 * Makes a fresh folder under TMPDIR, or /tmp when that is unset or empty, and exports its pipes
 * subfolder.
 */
#include "tools/mirel-scenario/runner_pipe_dir.h"

#include <sys/stat.h>

#include <cstdlib>

namespace mirel::scenario {

const std::string& RunnerPipeDir() {
    static const std::string dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/mirel-stack-XXXXXX";
        // mkdtemp replaces the X's inside pattern itself, hence the writable string.
        const char* made = mkdtemp(pattern.data());
        std::string pipes = std::string(made != nullptr ? made : "/tmp") + "/pipes";
        mkdir(pipes.c_str(), 0700);
        setenv("MIREL_PIPE_DIR", pipes.c_str(), 1);
        return pipes;
    }();
    return dir;
}

}  // namespace mirel::scenario
