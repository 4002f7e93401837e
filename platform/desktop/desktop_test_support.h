// Test helpers for the desktop: a private pipe directory per test binary,
// and child processes whose first output line tells they are ready.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace mirel::desktop::testing {

// Sets MIREL_PIPE_DIR to a fresh directory for the whole test binary (the
// desktop keeps its socket for the life of the process).
inline const std::string& PrivatePipeDir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/mirel-desktop-XXXXXX";
        std::string d = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
        setenv("MIREL_PIPE_DIR", d.c_str(), 1);
        return d;
    }();
    return dir;
}

// A program started with its standard output on a pipe.
class ChildProcess {
  public:
    explicit ChildProcess(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fdopen(fds[0], "r");
    }
    ~ChildProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (out_ != nullptr) fclose(out_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of its output, without the line feed ("" at the end).
    std::string ReadLine() {
        char line[1024];
        if (out_ == nullptr || std::fgets(line, sizeof(line), out_) == nullptr) return "";
        std::string s = line;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    // Waits for the end; the exit status, or -1.
    int Wait() {
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t Pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

// A program built beside the tests.
inline std::string TestProgram(const char* name) {
    const char* bin = std::getenv("MIREL_BINARY_DIR");
    return std::string(bin != nullptr ? bin : ".") + "/tests/" + name;
}

}  // namespace mirel::desktop::testing
