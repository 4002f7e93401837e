// callmux-list: prints the adapter's nodes and calls through the call-manager
// library, then each event as it comes, with the lists read again, until
// interrupted (SIGINT or SIGTERM; exit 0). Exit 1 when the service cannot be
// reached at the start; a service that goes later and comes back is followed
// (the library reports both as events).
//
//   NODE id=1 type=3 availability=2 state=0
//   CALL id=2 state=1 parties=1,4
//   EVENT cmd=12
//   NODES result=1 available=0      (no answer: the service is away)
//
// A service that takes the connection but does not answer the first node
// list (within the library's 5 s) is refused with exit 1: vadov stopped.
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "callmux/pellmw.h"
#include "common/start_checks.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<uint32_t> g_events;  // Cmd of each event not yet printed
bool g_stop = false;

// On the library's pipe thread: only note the event.
void OnEvent(uint32_t, const void* message, void*) {
    uint32_t cmd = 0;
    std::memcpy(&cmd, message, sizeof cmd);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.push_back(cmd);
    g_changed.notify_all();
}

// A node or call pointer points at its id.
uint32_t Id(const void* object) {
    uint32_t id = 0;
    std::memcpy(&id, object, sizeof id);
    return id;
}

void Print(const PellMW_ApiTable& api) {
    PELLMW_HANDLE h = api.Handle;
    PELLMW_NODE nodes[64];
    uint32_t r = api.GetNodeList(h, nodes, 64);
    if (r != PELLMW_OK) std::printf("NODES result=%u available=%u\n", r, api.GetNumberOfNodes(h));
    for (uint32_t i = 0; r == PELLMW_OK && i < 64 && nodes[i] != nullptr; ++i) {
        uint32_t type = 0, availability = 0, state = 0;
        api.GetNodeType(h, nodes[i], &type);
        api.GetNodeAvailability(h, nodes[i], &availability);
        api.GetNodeState(h, nodes[i], &state);
        std::printf("NODE id=%u type=%u availability=%u state=%u\n", Id(nodes[i]), type,
                    availability, state);
    }
    PELLMW_CALL calls[32];
    r = api.GetCallList(h, calls, 32);
    if (r != PELLMW_OK) std::printf("CALLS result=%u\n", r);
    for (uint32_t i = 0; r == PELLMW_OK && i < 32 && calls[i] != nullptr; ++i) {
        uint32_t state = 0;
        api.GetCallState(h, calls[i], &state);
        PELLMW_NODE parties[64];
        std::string list;
        if (api.GetCallPartyList(h, calls[i], parties, 64) == PELLMW_OK) {
            for (uint32_t p = 0; p < 64 && parties[p] != nullptr; ++p)
                list += (list.empty() ? "" : ",") + std::to_string(Id(parties[p]));
        }
        std::printf("CALL id=%u state=%u parties=%s\n", Id(calls[i]), state, list.c_str());
    }
    std::fflush(stdout);
}

// The usage text on out; 0 when asked for with --help (stdout), else 2.
int Usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: callmux-list\n"
                 "  takes no arguments: prints the adapter's nodes and calls, then each event,\n"
                 "  until interrupted\n");
    return out == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        return Usage(stdout);
    }
    if (argc > 1) {
        std::fprintf(stderr, "callmux-list: unexpected word %s (it takes no arguments)\n", argv[1]);
        return Usage(stderr);
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread waiter([&] {
        int signal = 0;
        sigwait(&signals, &signal);
        std::lock_guard<std::mutex> lock(g_mutex);
        g_stop = true;
        g_changed.notify_all();
    });

    PellMW_ApiTable api{};
    if (PellMW_GetCallmuxHandle(&api) == nullptr) {
        // Where it was looked for, and what keeps it away.
        const std::string why = mirel::AdapterServiceProblem();
        std::fprintf(
            stderr,
            "callmux-list: the call-manager service (\\\\.\\pipe\\VADOV\\CALLMUX) "
            "cannot be reached: %s\n",
            why.empty() ? "vadov serves its pipes but does not answer on this one" : why.c_str());
        pthread_kill(waiter.native_handle(), SIGTERM);
        waiter.join();
        return 1;
    }
    // A vadov that takes the connection but never answers (stopped, or busy
    // for good) would leave the lists to wait for ever.
    PELLMW_NODE first[64];
    if (api.GetNodeList(api.Handle, first, 64) == PELLMW_ERR_NO_REPLY) {
        std::fprintf(stderr,
                     "callmux-list: vadov does not answer (no node list from the call-manager "
                     "service \\\\.\\pipe\\VADOV\\CALLMUX within 5 s): stopped or busy\n");
        api.ReleaseCallmuxHandle(api.Handle);
        pthread_kill(waiter.native_handle(), SIGTERM);
        waiter.join();
        return 1;
    }
    api.RegisterEventHandler(api.Handle, &OnEvent, nullptr);
    Print(api);
    for (;;) {
        std::vector<uint32_t> events;
        {
            std::unique_lock<std::mutex> lock(g_mutex);
            g_changed.wait(lock, [] { return g_stop || !g_events.empty(); });
            if (g_stop) break;
            events.swap(g_events);
        }
        for (uint32_t cmd : events) std::printf("EVENT cmd=%u\n", cmd);
        Print(api);
    }
    api.ReleaseCallmuxHandle(api.Handle);
    waiter.join();
    return 0;
}
