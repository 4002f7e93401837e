/*
 * Accepts connections from processes of the same user and keeps a process-wide registry and count
 * of gates shut by resource limits. Accept sets its gate's state from the accept4 result, and
 * ConnectionEnded, when the count is not zero, walks the registry and calls the wake callbacks of
 * shut gates. The registry has its own mutex, apart from the one in each gate.
 */
#include "platform/win32/accept_gate.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/win32/file_limit.h"

namespace mirel::win32 {
namespace {

// The gates of the process; ConnectionEnded looks at them only while one is
// shut.
struct Gates {
    std::mutex mutex;
    std::vector<AcceptGate*> all;
    std::atomic<int> shut{0};
};

Gates& TheGates() {
    // Never deleted, so a gate destroyed during process exit can still unregister.
    static Gates* gates = new Gates;
    return *gates;
}

// Whether a connection waits on listening socket lfd.
bool Waiting(int lfd) {
    pollfd p{lfd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace

AcceptGate::AcceptGate(std::string what, std::function<void()> wake)
    : what_(std::move(what)), wake_(std::move(wake)) {
    Gates& gates = TheGates();
    std::lock_guard<std::mutex> lock(gates.mutex);
    gates.all.push_back(this);
}

AcceptGate::~AcceptGate() {
    Gates& gates = TheGates();
    std::lock_guard<std::mutex> lock(gates.mutex);
    gates.all.erase(std::remove(gates.all.begin(), gates.all.end(), this), gates.all.end());
    // A gate that dies shut takes back its share of the count.
    if (shut_.exchange(false)) --gates.shut;
}

int AcceptGate::Accept(int lfd, ucred* peer) {
    for (;;) {
        const int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        // Saved at once, because the calls below can overwrite errno.
        const int error = errno;
        if (c < 0 && (error == EINTR || error == ECONNABORTED)) continue;
        const bool limit = c < 0 && AtFileLimit(error);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (limit && !at_limit_) {
                at_limit_ = true;
                SayFileLimit(what_, "take a new connection", error,
                             "new connections wait until one ends");
            } else if (!limit && at_limit_ && !Waiting(lfd)) {
                at_limit_ = false;  // every waiting connection taken
            }
            // Only a change of state moves the count: two failed tries in a row add 1, and the
            // next success takes it away.
            if (shut_.exchange(limit) != limit) TheGates().shut += limit ? 1 : -1;
        }
        if (c < 0) {
            errno = error;
            return -1;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
            cred.uid == geteuid()) {
            *peer = cred;
            return c;
        }
        close(c);
    }
}

void ConnectionEnded() {
    Gates& gates = TheGates();
    if (gates.shut.load() == 0) return;
    std::lock_guard<std::mutex> lock(gates.mutex);
    for (AcceptGate* gate : gates.all) {
        // wake_ runs with the registry mutex held, so it must not create or destroy a gate.
        if (gate->Shut() && gate->wake_) gate->wake_();
    }
}

}  // namespace mirel::win32
