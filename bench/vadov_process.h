// vadov as its own process for a benchmark: a private folder for its
// registry, with the shipped settings imported as an installation leaves
// them, and its pipes (MIREL_REGISTRY and MIREL_PIPE_DIR of this process
// point there too), its standard error to /dev/null; stopped with SIGTERM
// and the folder removed at the end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/win32/reg_file.h"
#include "platform/winbase/registry_store.h"

#ifndef MIREL_DEFAULT_SETTINGS_FILE
#error "MIREL_DEFAULT_SETTINGS_FILE names the shipped default settings file"
#endif

extern char** environ;

// A program of build/bin, beside the running benchmark.
inline std::string SiblingProgram(const char* program) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return program;
    self[n] = 0;
    std::string dir(self);
    return dir.substr(0, dir.rfind('/') + 1) + program;
}

class VadovProcess {
  public:
    VadovProcess() {
        char pattern[] = "/tmp/mirel-bench-vadov-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        setenv("MIREL_PIPE_DIR", (dir_ + "/pipes").c_str(), 1);
        setenv("MIREL_REGISTRY", (dir_ + "/registry.db").c_str(), 1);
        if (!ImportShippedSettings()) return;
        const std::string vadov = SiblingProgram("vadov");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>(vadov.c_str()), nullptr};
        if (posix_spawn(&pid_, vadov.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~VadovProcess() {
        if (pid_ != 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty()) {
            const std::string rm = "rm -rf " + dir_;
            if (std::system(rm.c_str()) != 0) std::abort();
        }
    }
    VadovProcess(const VadovProcess&) = delete;
    VadovProcess& operator=(const VadovProcess&) = delete;

    bool Started() const { return pid_ != 0; }

  private:
    // Into the registry MIREL_REGISTRY names; vadov opens it afresh.
    static bool ImportShippedSettings() {
        std::ifstream file(MIREL_DEFAULT_SETTINGS_FILE);
        std::stringstream text;
        text << file.rdbuf();
        mirel::registry::Store::CloseDefault();
        mirel::registry::Store* store = mirel::registry::Store::Default();
        mirel::registry::RegFileError error;
        const bool ok = file && store != nullptr &&
                        mirel::registry::ImportRegFile(*store, text.str(), &error) == ERROR_SUCCESS;
        mirel::registry::Store::CloseDefault();
        return ok;
    }

    std::string dir_;
    pid_t pid_ = 0;
};
