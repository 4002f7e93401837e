// Waits in tests and fuzz targets: every wait has a bound and gives up as
// soon as what it waits on has gone, so a fault is a failure that says what
// was awaited, never a hang.
//
// The bound is on the steady clock, whatever clock the code under test
// runs on: it only turns a fault into a failure and is generous, so a
// loaded machine never reaches it (no test asserts a duration with it).
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/clock/clock.h"

namespace mirel::testing {

// Below ctest's time-out of a test binary, so the failure names the wait.
constexpr std::chrono::milliseconds kWaitBound{60'000};

// Whether the process is still running. A child that ended is not reaped:
// its exit status stays for whoever waits for it.
inline bool ProcessAlive(pid_t pid) {
    if (pid <= 0) return false;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
        return info.si_pid == 0;
    return errno != ECHILD || kill(pid, 0) == 0;  // not our child: does it exist
}

// Polls ready() until it holds. False, with a line on standard error naming
// what, when alive() says what is awaited has gone (ready() is asked once
// more after that, so a last state it left is still seen) or when the bound
// has passed. Polls at once at first, then every millisecond.
template <typename Ready, std::invocable Alive>
bool WaitUntil(const char* what, Ready ready, Alive alive,
               std::chrono::milliseconds bound = kWaitBound) {
    const auto start = std::chrono::steady_clock::now();
    for (int tries = 0;; ++tries) {
        if (ready()) return true;
        if (!alive()) {
            if (ready()) return true;
            std::fprintf(stderr, "gave up waiting for %s: it has gone\n", what);
            return false;
        }
        if (std::chrono::steady_clock::now() - start > bound) {
            std::fprintf(stderr, "gave up waiting for %s after %lld ms\n", what,
                         static_cast<long long>(bound.count()));
            return false;
        }
        if (tries < 100) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// A wait on this process's own threads, which cannot go away unseen.
template <typename Ready>
bool WaitUntil(const char* what, Ready ready, std::chrono::milliseconds bound = kWaitBound) {
    return WaitUntil(
        what, ready, [] { return true; }, bound);
}

// A wait on a child process: gives up when it has ended.
template <typename Ready>
bool WaitUntilWhileRunning(const char* what, pid_t pid, Ready ready,
                           std::chrono::milliseconds bound = kWaitBound) {
    return WaitUntil(
        what, ready, [pid] { return ProcessAlive(pid); }, bound);
}

// Until at least count threads wait on the virtual clock (a thread of the
// code under test has reached its timed wait).
inline bool WaitForClockWaiters(int count = 1) {
    return WaitUntil("a thread waiting on the virtual clock",
                     [count] { return mirel::clock::VirtualWaiterCount() >= count; });
}

// A gate for a thread of the code under test (a completion routine, a
// callback): Pass holds it there until the test opens the gate, at most
// kWaitBound; the test sees whether it has entered and left.
class Gate {
  public:
    // On the held thread; false when the bound passed before Open.
    bool Pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        const bool opened = changed_.wait_for(lock, kWaitBound, [this] { return open_; });
        left_ = true;
        return opened;
    }
    // Until a thread has entered (bounded).
    bool WaitEntered() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kWaitBound, [this] { return entered_; });
    }
    bool Entered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entered_;
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool Left() {
        std::lock_guard<std::mutex> lock(mutex_);
        return left_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false, open_ = false, left_ = false;
};

// Gives a socket's blocking reads, writes and accepts the bound: one that
// waits longer fails (EAGAIN) instead of hanging the test.
inline bool BoundSocketWaits(int fd) {
    const timeval bound{static_cast<time_t>(kWaitBound.count() / 1000), 0};
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) == 0;
}

// For a stress of two things at once: a thread that runs step(round) as soon
// as the test starts a round, while the test does its own side; Done(round)
// waits (bounded) until that round's step has returned. The thread ends with
// the object.
class RoundPartner {
  public:
    explicit RoundPartner(std::function<void(int)> step)
        : step_(std::move(step)), thread_([this] { Run(); }) {}
    ~RoundPartner() {
        stop_ = true;
        thread_.join();
    }
    RoundPartner(const RoundPartner&) = delete;
    RoundPartner& operator=(const RoundPartner&) = delete;

    // Rounds count up from 1.
    void Start(int round) { round_ = round; }
    bool Done(int round) {
        return WaitUntil("the other thread's step", [&] { return done_.load() == round; });
    }

  private:
    void Run() {
        for (int seen = 0; !stop_.load();) {
            if (round_.load() == seen) {
                std::this_thread::yield();
                continue;
            }
            seen = round_.load();
            step_(seen);
            done_ = seen;
        }
    }

    std::function<void(int)> step_;
    std::atomic<int> round_{0};
    std::atomic<int> done_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace mirel::testing
