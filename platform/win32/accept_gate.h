// Taking connections from a listening socket when the process is at its
// limits.
//
// With no descriptor left (EMFILE, ENFILE) or no memory for one more socket
// (ENOBUFS, ENOMEM), accept4 fails and leaves the connection waiting in the
// listener's backlog: the listener stays readable, and a loop that polls it
// again at once spins. An AcceptGate shuts instead: its owner stops watching
// the listener and tries again when a connection of this process ends
// (ConnectionEnded wakes the owner of every shut gate) or, for a descriptor
// freed some other way, after kRetryMs. It says so with one line on
// standard error for each time the process reaches the limit, not for each
// try; the time ends once the listener has no connection waiting (looked
// at after each connection taken while at the limit).
//
// Every listener of the project takes its connections through one (the
// desktop link's socket, the named pipes' listening sockets).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace mirel::win32 {

class AcceptGate {
  public:
    // How long the owner of a shut gate waits at most before it tries again.
    static constexpr int kRetryMs = 1000;

    // what names the listener in the line ("desktop", "pipe VADOV.WORLD");
    // wake ends the owner's wait (on any thread, never under the owner's
    // locks: it writes an eventfd, say).
    AcceptGate(std::string what, std::function<void()> wake);
    ~AcceptGate();
    AcceptGate(const AcceptGate&) = delete;
    AcceptGate& operator=(const AcceptGate&) = delete;

    // The next connection of a process of this user on the non-blocking
    // listening socket lfd (its descriptor close-on-exec, that process's
    // credentials in *peer; another user's connection is closed unseen), or
    // -1 with errno: EAGAIN when none waits, the limit's error when the
    // process is at its limit (the gate is then shut until the next try),
    // another error as accept4 gives it. Any thread.
    int Accept(int lfd, ucred* peer);
    // Whether the owner should leave the listener alone until it is woken
    // or kRetryMs have passed, and then call Accept again.
    bool Shut() const { return shut_.load(); }
    // The descriptor to poll for the listener lfd: -1 (not watched) while
    // shut.
    int Watch(int lfd) const { return Shut() ? -1 : lfd; }
    // A poll time-out for the owner: kRetryMs while shut, else otherwise.
    int TimeoutMs(int otherwise) const { return Shut() ? kRetryMs : otherwise; }

  private:
    friend void ConnectionEnded();

    const std::string what_;
    const std::function<void()> wake_;
    std::atomic<bool> shut_{false};
    std::mutex mutex_;       // guards at_limit_
    bool at_limit_ = false;  // the line for this time at the limit is out
};

// A connection's descriptor has been closed: the owner of every shut gate
// is woken to try its listener again. Cheap when no gate is shut.
void ConnectionEnded();

}  // namespace mirel::win32
