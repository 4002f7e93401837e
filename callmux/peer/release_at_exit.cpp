// An application that ends while one of its threads releases a handle in
// which another thread's call still is: its exit must wait for neither.
//
// It serves the call manager's pipe itself (in MIREL_PIPE_DIR) and answers
// nothing. Thread A asks for the node list and is held inside that call (a
// signal handler that never returns parks it there); thread B releases the
// handle and waits for A's call to leave. Once B waits, main prints
// "exiting" and returns 0. A line "failed: ..." and status 1 when a step
// does not come within the bound.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "callmux/pellmw.h"
#include "platform/clock/wait_test_support.h"
#include "platform/win32/pipe_path.h"

namespace {

int g_parked[2] = {-1, -1};

// Tells main, then never returns: the thread stays inside its call.
void Park(int) {
    const char byte = 'p';
    if (write(g_parked[1], &byte, 1) != 1) _exit(1);
    sigset_t all;
    sigfillset(&all);
    for (;;) sigsuspend(&all);
}

// Whether the thread sleeps (its state S in /proc): blocked in a wait.
bool Sleeps(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

// Whether fd has something to read (or its end) within the bound.
bool Readable(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    return poll(&pfd, 1, static_cast<int>(mirel::testing::kWaitBound.count())) == 1;
}

int Fail(const char* what) {
    std::printf("failed: %s\n", what);
    std::fflush(stdout);
    return 1;
}

}  // namespace

int main() {
    mirel::win32::PipePaths paths;
    DWORD error = 0;
    if (!mirel::win32::MapPipeName("\\\\.\\PIPE\\VADOV\\CALLMUX", &paths, &error))
        return Fail("no pipe folder");
    const int lock = open(paths.lock.c_str(), O_CREAT | O_RDWR, 0600);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, paths.socket.c_str(), sizeof addr.sun_path - 1);
    if (lock < 0 || !mirel::win32::HoldPipeLock(lock) ||
        bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 4) != 0)
        return Fail("cannot serve the pipe");
    PellMW_ApiTable table{};
    PELLMW_HANDLE handle = PellMW_GetCallmuxHandle(&table);
    const int service = accept(listener, nullptr, nullptr);
    if (handle == nullptr || service < 0) return Fail("no handle");

    if (pipe(g_parked) != 0) return Fail("no pipe");
    struct sigaction park {};
    park.sa_handler = Park;
    sigemptyset(&park.sa_mask);
    sigaction(SIGUSR1, &park, nullptr);

    std::atomic<pid_t> asking{0};
    std::thread a([&] {
        asking = gettid();
        PELLMW_NODE nodes[4];
        PellMW_GetNodeList(handle, nodes, 4);
    });
    // Its request read, it waits for the answer: held there.
    char request[32];
    if (!Readable(service) || read(service, request, sizeof request) <= 0)
        return Fail("no request");
    if (!mirel::testing::WaitUntil("the call waiting", [&] { return Sleeps(asking); }))
        return Fail("the call does not wait");
    pthread_kill(a.native_handle(), SIGUSR1);
    char byte;
    if (!Readable(g_parked[0]) || read(g_parked[0], &byte, 1) != 1)
        return Fail("the call not held");
    a.detach();

    std::atomic<pid_t> releasing{0};
    std::thread([&] {
        releasing = gettid();
        PellMW_ReleaseCallmuxHandle(handle);
    }).detach();
    // Its connection closed, nothing is left for the release but to wait
    // for the call to leave.
    if (!Readable(service) || read(service, request, sizeof request) != 0)
        return Fail("the connection not closed");
    if (!mirel::testing::WaitUntil("the release waiting",
                                   [&] { return releasing != 0 && Sleeps(releasing); }))
        return Fail("the release does not wait");
    std::printf("exiting\n");
    std::fflush(stdout);
    return 0;
}
