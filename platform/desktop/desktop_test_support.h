// Test helpers for the desktop: a private pipe directory per test binary,
// child processes whose first output line tells they are ready, and raw
// peers that write to a process's desktop socket as an attacker would.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock/wait_test_support.h"
#include "platform/desktop/desktop_frame.h"
#include "platform/desktop/window.h"

extern char** environ;

namespace mirel::desktop::testing {

// Runs what this thread's queue holds now, without waiting for more.
inline void Pump() {
    MSG msg;
    while (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
}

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

// The desktop directory inside the private pipe directory.
inline std::string PrivateDesktopDir() {
    return PrivatePipeDir() + "/desktop";
}

// A program started with its standard output on a pipe. Its reads and its
// wait are bounded and end when the program has.
class ChildProcess {
  public:
    explicit ChildProcess(const std::vector<std::string>& args) : name_(args.at(0)) {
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
        out_ = fds[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    ~ChildProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (out_ >= 0) close(out_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of its output, without the line feed; "" once its output
    // has ended, or when no line came while it ran (within the bound).
    std::string ReadLine() {
        const std::string what = "a line of output from " + name_;
        mirel::testing::WaitUntilWhileRunning(what.c_str(), pid_, [this] {
            return Drain() || pending_.find('\n') != std::string::npos;
        });
        const size_t end = pending_.find('\n');
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end == std::string::npos ? pending_.size() : end + 1);
        return line;
    }
    // Waits for the end; its exit status, 128 + the signal that ended it, or
    // -1. A program that does not end within the bound is killed (-1).
    int Wait() {
        if (pid_ <= 0) return -1;
        const std::string what = "the end of " + name_;
        const bool ended = mirel::testing::WaitUntil(
            what.c_str(), [this] { return !Alive(); }, [] { return true; });
        if (!ended) kill(pid_, SIGKILL);
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        if (!ended) return -1;
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t Pid() const { return pid_; }
    bool Alive() const { return mirel::testing::ProcessAlive(pid_); }
    // Stops the program (SIGSTOP) and waits until it has stopped as a whole:
    // its other threads run on for a moment after the signal is sent, until
    // the one that takes it has stopped them.
    bool Stop() {
        if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return false;
        const std::string what = "the stop of " + name_;
        return mirel::testing::WaitUntilWhileRunning(what.c_str(), pid_, [this] {
            siginfo_t info{};
            return waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WNOHANG) == 0 &&
                   info.si_pid == pid_ && info.si_code == CLD_STOPPED;
        });
    }

  private:
    // Reads what its output holds now; true once the output has ended.
    bool Drain() {
        if (out_ < 0) return true;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(out_, buffer, sizeof buffer);
            if (n > 0) {
                pending_.append(buffer, static_cast<size_t>(n));
                continue;
            }
            return n == 0 || (errno != EAGAIN && errno != EINTR);
        }
    }

    std::string name_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

// A peer as an attacker is one: a connection of its own to the desktop
// socket of the process behind a slot, on which it writes the records it
// likes and reads only when it wants to.
class RawPeer {
  public:
    RawPeer(const std::string& desktop_dir, uint32_t slot) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = desktop_dir + "/s" + std::to_string(slot);
        if (path.size() >= sizeof addr.sun_path) return;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawPeer() {
        if (fd_ >= 0) close(fd_);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool Connected() const { return fd_ >= 0; }
    // One record as it stands; false when it cannot be written at once (the
    // connection is full or has been closed).
    bool Write(const void* bytes, size_t size) {
        return fd_ >= 0 &&
               send(fd_, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(size);
    }
    bool Write(const Frame& frame) {
        std::vector<uint8_t> bytes;
        return EncodeFrame(frame, &bytes) && Write(bytes.data(), bytes.size());
    }
    // Reads and drops what has come back on the connection so far.
    void Drain() {
        char buffer[kMaxFrameSize];
        while (fd_ >= 0 && recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    }
    // Whether a record can be written at once.
    bool Writable() const {
        pollfd p{fd_, POLLOUT, 0};
        return fd_ >= 0 && poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
    }
    // Whether the other end has closed the connection (answers it sent may
    // still wait unread).
    bool Closed() const {
        pollfd p{fd_, POLLIN, 0};
        return fd_ < 0 || (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0);
    }
    // Asks for the window list again and again and reads no answer, until
    // the other end drops the connection or most requests are written; the
    // number written. Waits for room within the bound while alive() holds.
    template <typename Alive>
    size_t AskForWindowsWithoutReading(size_t most, Alive alive) {
        Frame ask;
        ask.kind = FrameKind::kListWindows;
        size_t asked = 0;
        while (asked < most && !Closed()) {
            if (Write(ask)) {
                ++asked;
            } else if (!mirel::testing::WaitUntil(
                           "room for a request, or the connection dropped",
                           [this] { return Writable() || Closed(); }, alive)) {
                break;
            }
        }
        return asked;
    }

  private:
    int fd_ = -1;
};

// A frame a peer writes by hand, lParam a number of its choosing: 0x1000,
// which points at nothing in any process.
inline Frame ForgedFrame(FrameKind kind, uint32_t hwnd, uint32_t message, uint32_t wparam) {
    Frame f;
    f.kind = kind;
    f.hwnd = hwnd;
    f.message = message;
    f.wparam = wparam;
    f.lparam = 0x1000;
    return f;
}
// A posted frame of numbers.
inline Frame PostedFrame(uint32_t hwnd, uint32_t message, uint32_t wparam = 0) {
    Frame f = ForgedFrame(FrameKind::kPost, hwnd, message, wparam);
    f.lparam = 0;
    return f;
}
// "sent message 13", "posted message 12".
inline std::string Describe(const Frame& f) {
    return std::string(f.kind == FrameKind::kSend ? "sent" : "posted") + " message " +
           std::to_string(f.message);
}

// A program built beside the tests.
inline std::string TestProgram(const char* name) {
    const char* bin = std::getenv("MIREL_BINARY_DIR");
    return std::string(bin != nullptr ? bin : ".") + "/tests/" + name;
}

}  // namespace mirel::desktop::testing
