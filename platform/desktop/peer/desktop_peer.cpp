// A process with one window, for the desktop's cross-process tests.
//
// desktop_peer <title>: creates a window of class "DesktopPeer" with that
// title, prints "ready <hwnd> <ping number>" and runs its message loop until
// the window is closed. Its window answers:
//   "DesktopTest.Ping" (w): w + 1
//   "DesktopTest.Bounce" (w = a window): 100 + SendMessage(w, Ping, 41)
//   "DesktopTest.Die": the process ends inside the handler
//   "DesktopTest.Count": after the posted messages waiting, how many "DesktopTest.Hello" arrived
//   "DesktopTest.Active": the peer's active window
//   "DesktopTest.Seq" (w): notes w as the next of the numbers it was given
//   "DesktopTest.SeqAt" (w): after the posted messages waiting, the w-th
//     number noted (WM_COPYDATA's dwData too), -1 past the last
//   (posted or sent) WM_COPYDATA: dwData + the sum of the bytes
//   WM_WINDOWPOSCHANGING: doubles the width asked
//   WM_CLOSE: destroys the window and quits
// desktop_peer --backlog <n> <title>: the same, its desktop socket taking at
// most about n new connections (a queue as full as the system's after a
// long stop, reached in a few connections).
// desktop_peer --mutex <name>: creates the named mutex, prints "mutex created"
// or "mutex existed" and waits to be killed.
// desktop_peer --post <hwnd> <message name>: posts that registered message to
// the window, prints "posted" (or "not posted <error>") and ends.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/desktop/window.h"
#include "platform/win32/named_mutex.h"

namespace {

UINT g_ping, g_bounce, g_die, g_count, g_hello, g_active, g_seq, g_seq_at;
int g_hellos = 0;
std::vector<LRESULT> g_numbers;  // as "DesktopTest.Seq" and WM_COPYDATA gave them

// Runs the posted messages waiting: sent messages come before posted ones.
void TakePosted() {
    MSG msg;
    while (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
}

LRESULT PeerProc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
    if (message == g_ping) return static_cast<LRESULT>(w + 1);
    if (message == g_bounce) return 100 + SendMessageA(static_cast<HWND>(w), g_ping, 41, 0);
    if (message == g_die) _exit(3);
    if (message == g_active) return static_cast<LRESULT>(GetActiveWindow());
    if (message == g_hello) {
        ++g_hellos;
        return 0;
    }
    if (message == g_count) {
        TakePosted();
        return g_hellos;
    }
    if (message == g_seq) {
        g_numbers.push_back(static_cast<LRESULT>(w));
        return 0;
    }
    if (message == g_seq_at) {
        TakePosted();
        return w < g_numbers.size() ? g_numbers[w] : -1;
    }
    if (message == WM_COPYDATA) {
        const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(l);
        g_numbers.push_back(static_cast<LRESULT>(cds->dwData));
        LRESULT sum = static_cast<LRESULT>(cds->dwData);
        for (DWORD i = 0; i < cds->cbData; ++i)
            sum += static_cast<const unsigned char*>(cds->lpData)[i];
        return sum;
    }
    if (message == WM_WINDOWPOSCHANGING) reinterpret_cast<WINDOWPOS*>(l)->cx *= 2;
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcA(hwnd, message, w, l);
}

// Gives the process's listening socket (its desktop socket, the only one) a
// queue of backlog new connections.
bool ShortenQueue(int backlog) {
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return false;
    bool done = false;
    while (dirent* e = readdir(fds)) {
        const int fd = std::atoi(e->d_name);
        int listening = 0;
        socklen_t len = sizeof listening;
        if (fd > 2 && getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 &&
            listening != 0) {
            done = listen(fd, backlog) == 0;
        }
    }
    closedir(fds);
    return done;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (argc == 3 && std::string(argv[1]) == "--mutex") {  // holds a named mutex until killed
        HANDLE m = CreateMutexA(nullptr, TRUE, argv[2]);
        std::printf("mutex %s\n", m != nullptr && GetLastError() == 0 ? "created" : "existed");
        std::fflush(stdout);
        for (;;) pause();
    }
    if (argc == 4 && std::string(argv[1]) == "--post") {
        const auto hwnd = static_cast<HWND>(std::strtoul(argv[2], nullptr, 0));
        if (PostMessageA(hwnd, RegisterWindowMessageA(argv[3]), 0, 0)) {
            std::printf("posted\n");
        } else {
            std::printf("not posted %lu\n", static_cast<unsigned long>(GetLastError()));
        }
        return 0;
    }
    int backlog = -1;
    if (argc == 4 && std::string(argv[1]) == "--backlog") {
        backlog = std::atoi(argv[2]);
        argv += 2;
    }
    g_ping = RegisterWindowMessageA("DesktopTest.Ping");
    g_bounce = RegisterWindowMessageA("DesktopTest.Bounce");
    g_die = RegisterWindowMessageA("DesktopTest.Die");
    g_count = RegisterWindowMessageA("DesktopTest.Count");
    g_hello = RegisterWindowMessageA("DesktopTest.Hello");
    g_active = RegisterWindowMessageA("DesktopTest.Active");
    g_seq = RegisterWindowMessageA("DesktopTest.Seq");
    g_seq_at = RegisterWindowMessageA("DesktopTest.SeqAt");
    WNDCLASSA wc{};
    wc.lpfnWndProc = PeerProc;
    wc.lpszClassName = "DesktopPeer";
    RegisterClassA(&wc);
    HWND hwnd = CreateWindowExA(0, "DesktopPeer", argv[1], WS_OVERLAPPED, 0, 0, 10, 10, 0, nullptr,
                                nullptr, nullptr);
    if (hwnd == 0) return 1;
    if (backlog >= 0 && !ShortenQueue(backlog)) return 1;
    std::printf("ready %u %u\n", hwnd, g_ping);
    std::fflush(stdout);
    MSG msg;
    while (GetMessageA(&msg, 0, 0, 0)) DispatchMessageA(&msg);
    return 0;
}
