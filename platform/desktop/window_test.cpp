#include "platform/desktop/window.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/clock/wait_test_support.h"
#include "platform/desktop/common_dialogs.h"
#include "platform/desktop/desktop_link.h"
#include "platform/desktop/desktop_test_support.h"
#include "platform/desktop/icon.h"
#include "platform/desktop/subclass.h"
#include "platform/win32/named_mutex.h"
#include "platform/winbase/scoped_env_test_support.h"

namespace {

using mirel::desktop::Frame;
using mirel::desktop::FrameKind;
using mirel::desktop::testing::ChildProcess;
using mirel::desktop::testing::RawPeer;
using mirel::desktop::testing::TestProgram;

UINT Msg(const char* name) {
    return RegisterWindowMessageA(name);
}

// Test windows: a registered "DesktopTest.Ping" answers w + 1; a window
// whose user data is 1 refuses to be shown.
LRESULT TestProc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
    static UINT ping = Msg("DesktopTest.Ping");
    static UINT hello = Msg("DesktopTest.Hello");
    if (message == ping) return static_cast<LRESULT>(w + 1);
    if (message == hello) {
        SetWindowLongPtrA(hwnd, GWLP_ID, GetWindowLongPtrA(hwnd, GWLP_ID) + 1);
        return 0;
    }
    if (message == WM_WINDOWPOSCHANGING && GetWindowLongPtrA(hwnd, GWLP_USERDATA) == 1) {
        reinterpret_cast<WINDOWPOS*>(l)->flags &= ~SWP_SHOWWINDOW;
    }
    return DefWindowProcA(hwnd, message, w, l);
}

class DesktopTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        mirel::desktop::testing::PrivatePipeDir();
        WNDCLASSA wc{};
        wc.lpfnWndProc = TestProc;
        wc.lpszClassName = "TestWindow";
        RegisterClassA(&wc);
    }
    static HWND Make(const char* title) {
        return CreateWindowExA(0, "TestWindow", title, 0, 0, 0, 1, 1, 0, nullptr, nullptr, nullptr);
    }
};

TEST_F(DesktopTest, RegisteredMessagesAndWindowsAreFoundByName) {
    UINT a = Msg("DesktopTest.Name");
    EXPECT_GE(a, 0xC000u);
    EXPECT_LE(a, 0xFFFFu);
    EXPECT_EQ(Msg("desktoptest.NAME"), a);
    EXPECT_NE(Msg("DesktopTest.Other"), a);
    EXPECT_EQ(Msg(""), 0u);

    HWND w = Make("Finder:1");
    ASSERT_NE(w, 0u);
    EXPECT_EQ(FindWindowA("TestWindow", "Finder:1"), w);
    EXPECT_EQ(FindWindowA(nullptr, "finder:1"), w);
    EXPECT_EQ(FindWindowA("TestWindow", "Finder:2"), 0u);
    char title[6];
    EXPECT_EQ(GetWindowTextA(w, title, sizeof(title)), 5);
    EXPECT_STREQ(title, "Finde");
    EXPECT_TRUE(SetWindowTextA(w, "Renamed"));
    EXPECT_EQ(GetWindowTextString(w), "Renamed");
    EXPECT_TRUE(DestroyWindow(w));
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(SendMessageA(w, Msg("DesktopTest.Ping"), 1, 0), 0);
}

TEST_F(DesktopTest, ShowWindowLetsTheWindowAlterItsPosition) {
    HWND w = Make("Shy");
    EXPECT_FALSE(IsWindowVisible(w));
    EXPECT_FALSE(ShowWindow(w, SW_SHOW));
    EXPECT_TRUE(IsWindowVisible(w));
    ShowWindow(w, SW_HIDE);
    SetWindowLongPtrA(w, GWLP_USERDATA, 1);  // refuses SWP_SHOWWINDOW
    ShowWindow(w, SW_SHOW);
    EXPECT_FALSE(IsWindowVisible(w));
    DestroyWindow(w);
}

// Thread B owns a window whose handler sends back to the main thread's
// window while the main thread waits in SendMessage: no deadlock, and each
// procedure runs on its own thread.
TEST_F(DesktopTest, NestedSendsBetweenThreadsRunOnTheOwners) {
    static HWND main_window;
    static std::thread::id main_id, seen_on;
    main_window = Make("Main");
    main_id = std::this_thread::get_id();
    UINT bounce = Msg("DesktopTest.InThreadBounce");
    struct Proc {
        static LRESULT Bounce(HWND h, UINT m, WPARAM w, LPARAM l) {
            if (m == RegisterWindowMessageA("DesktopTest.InThreadBounce")) {
                seen_on = std::this_thread::get_id();
                return 100 +
                       SendMessageA(main_window, RegisterWindowMessageA("DesktopTest.Ping"), w, 0);
            }
            if (m == WM_DESTROY) PostQuitMessage(0);
            return DefWindowProcA(h, m, w, l);
        }
    };
    WNDCLASSA wc{};
    wc.lpfnWndProc = Proc::Bounce;
    wc.lpszClassName = "Bouncer";
    RegisterClassA(&wc);
    std::mutex m;
    std::condition_variable cv;
    HWND other = 0;
    std::thread b([&] {
        HWND h = CreateWindowExA(0, "Bouncer", "B", 0, 0, 0, 1, 1, 0, nullptr, nullptr, nullptr);
        {
            std::lock_guard<std::mutex> lock(m);
            other = h;
        }
        cv.notify_all();
        MSG msg;
        while (GetMessageA(&msg, 0, 0, 0)) DispatchMessageA(&msg);
    });
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, mirel::testing::kWaitBound, [&] { return other != 0; }));
    }
    EXPECT_EQ(SendMessageA(other, bounce, 7, 0), 108);
    EXPECT_NE(seen_on, main_id);
    EXPECT_EQ(SendMessageA(other, WM_CLOSE, 0, 0), 0);
    b.join();
    EXPECT_EQ(SendMessageA(other, bounce, 1, 0), 0);
    DestroyWindow(main_window);
}

// A thread of this process that owns two windows and takes no messages (it
// waits for another thread, as a program's main thread waits for a worker to
// end): a bounded send to one of its windows from that worker gives up once
// its time on the clock has passed, and a bounded broadcast waits for that
// thread once, not for each of its windows. Neither message is run later:
// each was taken back. Taking messages again, the thread answers.
TEST_F(DesktopTest, ABoundedSendGivesUpOnABusyThreadOfThisProcess) {
    const UINT ping = Msg("DesktopTest.Ping");
    const UINT hello = Msg("DesktopTest.Hello");
    std::mutex m;
    std::condition_variable cv;
    HWND first = 0, second = 0;
    bool go_on = false;
    std::thread owner([&] {
        HWND a = Make("Busy:1");
        HWND b = Make("Busy:2");
        std::unique_lock<std::mutex> lock(m);
        first = a;
        second = b;
        cv.notify_all();
        cv.wait(lock, [&] { return go_on; });
        lock.unlock();
        MSG msg;
        while (GetMessageA(&msg, 0, 0, 0)) DispatchMessageA(&msg);
        DestroyWindow(a);
        DestroyWindow(b);
    });
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, mirel::testing::kWaitBound, [&] { return second != 0; }));
    }
    mirel::clock::UseVirtual(0);
    std::atomic<int> step{0};
    std::atomic<bool> done{false};
    LRESULT sent = -1;
    DWORD error = 0;
    std::thread worker([&] {
        DWORD_PTR answer = 0;
        sent = SendMessageTimeoutA(first, hello, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer);
        error = GetLastError();
        step = 1;
        EXPECT_TRUE(
            SendMessageTimeoutA(HWND_BROADCAST, hello, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer));
        done = true;
    });
    for (int wait = 0; wait < 2; ++wait) {
        ASSERT_TRUE(mirel::testing::WaitUntil("a send waiting on the clock", [&] {
            return step.load() == wait && mirel::clock::VirtualWaiterCount() > 0;
        }));
        EXPECT_FALSE(done);
        mirel::clock::Advance(5'000'000'000);
        if (wait == 0) {
            ASSERT_TRUE(
                mirel::testing::WaitUntil("the first send over", [&] { return step.load() == 1; }));
        }
    }
    // The clock moves no more: a broadcast that waited for the thread's other
    // window would not end.
    EXPECT_TRUE(mirel::testing::WaitUntil("the broadcast over", [&] { return done.load(); }))
        << "waited for each window of a busy thread";
    if (!done) mirel::clock::Advance(5'000'000'000);
    worker.join();
    mirel::clock::UseReal();
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_TIMEOUT));
    {
        std::lock_guard<std::mutex> lock(m);
        go_on = true;
    }
    cv.notify_all();
    EXPECT_EQ(SendMessageTimeoutA(first, ping, 1, 0, SMTO_ABORTIFHUNG, 5000, nullptr), TRUE);
    EXPECT_EQ(SendMessageA(second, ping, 2, 0), 3);
    EXPECT_EQ(GetWindowLongPtrA(first, GWLP_ID), 0);
    EXPECT_EQ(GetWindowLongPtrA(second, GWLP_ID), 0);
    PostMessageA(first, WM_QUIT, 0, 0);
    owner.join();
}

TEST_F(DesktopTest, PostedMessagesQuitAndTimersOnTheVirtualClock) {
    mirel::clock::UseVirtual(0);
    HWND w = Make("Timed");
    MSG msg;
    EXPECT_EQ(SetTimer(w, 5, 100, nullptr), 1u);
    EXPECT_FALSE(PeekMessageA(&msg, 0, 0, 0, PM_REMOVE));
    mirel::clock::Advance(99'000'000);
    EXPECT_FALSE(PeekMessageA(&msg, 0, 0, 0, PM_REMOVE));
    mirel::clock::Advance(1'000'000);
    ASSERT_TRUE(PeekMessageA(&msg, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_TIMER);
    EXPECT_EQ(msg.hwnd, w);
    EXPECT_EQ(msg.wParam, 5u);
    EXPECT_FALSE(PeekMessageA(&msg, 0, 0, 0, PM_REMOVE));  // once per elapse, never piled up
    mirel::clock::Advance(300'000'000);
    EXPECT_TRUE(PeekMessageA(&msg, 0, 0, 0, PM_REMOVE));
    EXPECT_FALSE(PeekMessageA(&msg, 0, 0, 0, PM_REMOVE));
    EXPECT_TRUE(KillTimer(w, 5));
    mirel::clock::Advance(300'000'000);
    EXPECT_FALSE(PeekMessageA(&msg, 0, 0, 0, PM_REMOVE));

    PostMessageA(w, WM_USER + 1, 1, 2);
    PostQuitMessage(4);
    PostMessageA(w, WM_USER + 2, 0, 0);
    EXPECT_TRUE(GetMessageA(&msg, 0, 0, 0));
    EXPECT_EQ(msg.message, WM_USER + 1);
    EXPECT_TRUE(GetMessageA(&msg, 0, 0, 0));
    EXPECT_EQ(msg.message, WM_USER + 2);
    EXPECT_FALSE(GetMessageA(&msg, 0, 0, 0));  // the quit comes after the posted messages
    EXPECT_EQ(msg.wParam, 4u);
    DestroyWindow(w);
    mirel::clock::UseReal();
}

int g_timer_calls = 0;
void CountTimer(HWND, UINT, uintptr_t, DWORD) {
    ++g_timer_calls;
}

// A WM_TIMER's lParam is called only when it is the callback of one of the
// thread's timers: one posted with another number, or for another timer,
// is dropped.
TEST_F(DesktopTest, OnlyATimersOwnCallbackIsCalled) {
    mirel::clock::UseVirtual(0);
    HWND w = Make("Callback");
    EXPECT_EQ(SetTimer(w, 6, 100, CountTimer), 1u);
    const LPARAM callback = reinterpret_cast<LPARAM>(&CountTimer);
    for (const auto& [id, lparam] : {std::pair<WPARAM, LPARAM>{7, callback}, {6, 0x1000}})
        ASSERT_TRUE(PostMessageA(w, WM_TIMER, id, lparam));
    mirel::clock::Advance(100'000'000);
    g_timer_calls = 0;
    MSG msg;
    int timers = 0;
    while (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) {
        timers += msg.message == WM_TIMER;
        DispatchMessageA(&msg);
    }
    EXPECT_EQ(timers, 3);
    EXPECT_EQ(g_timer_calls, 1);
    DestroyWindow(w);
    mirel::clock::UseReal();
}

TEST_F(DesktopTest, NamedMutexExistsWhileAProcessHoldsIt) {
    HANDLE a = CreateMutexA(nullptr, TRUE, "Desktop/Test:1");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    HANDLE b = CreateMutexA(nullptr, FALSE, "Desktop/Test:1");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(ReleaseMutex(b));
    EXPECT_TRUE(ReleaseMutex(a));
    CloseHandle(a);
    CloseHandle(b);
    HANDLE other = CreateMutexA(nullptr, FALSE, "desktop/test:1");  // another name: case counts
    EXPECT_EQ(GetLastError(), 0u);
    CloseHandle(other);

    {
        ChildProcess holder({TestProgram("desktop_peer"), "--mutex", "Desktop/Test:2"});
        ASSERT_EQ(holder.ReadLine(), "mutex created");
        HANDLE c = CreateMutexA(nullptr, FALSE, "Desktop/Test:2");
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
        CloseHandle(c);
    }  // killed
    HANDLE d = CreateMutexA(nullptr, FALSE, "Desktop/Test:2");
    EXPECT_EQ(GetLastError(), 0u);
    CloseHandle(d);
}

// Reads "ready <hwnd> <ping number>" from a peer.
HWND ReadyPeer(ChildProcess& peer, UINT* ping) {
    std::istringstream in(peer.ReadLine());
    std::string word;
    HWND hwnd = 0;
    in >> word >> hwnd >> *ping;
    return word == "ready" ? hwnd : 0;
}

TEST_F(DesktopTest, MessagesBetweenProcesses) {
    HWND own = Make("Own");
    ChildProcess peer({TestProgram("desktop_peer"), "Peer:1"});
    UINT peer_ping = 0;
    HWND p = ReadyPeer(peer, &peer_ping);
    ASSERT_NE(p, 0u);
    EXPECT_EQ(peer_ping, Msg("DesktopTest.Ping"));  // one number in every process
    EXPECT_EQ(FindWindowA("DesktopPeer", "Peer:1"), p);
    EXPECT_EQ(FindWindowA(nullptr, "Own"), own);
    EXPECT_TRUE(IsWindow(p));
    EXPECT_EQ(GetWindowTextString(p), "Peer:1");
    EXPECT_EQ(SendMessageA(p, peer_ping, 9, 0), 10);

    // WM_COPYDATA: copied over, bounded.
    std::string block(1024, '\x01');
    COPYDATASTRUCT cds{7, static_cast<DWORD>(block.size()), block.data()};
    EXPECT_EQ(SendMessageA(p, WM_COPYDATA, own, reinterpret_cast<LPARAM>(&cds)), 7 + 1024);
    std::string big(64 * 1024 + 1, '\x01');
    COPYDATASTRUCT too_big{0, static_cast<DWORD>(big.size()), big.data()};
    EXPECT_EQ(SendMessageA(p, WM_COPYDATA, own, reinterpret_cast<LPARAM>(&too_big)), 0);
    EXPECT_FALSE(PostMessageA(p, WM_COPYDATA, own, reinterpret_cast<LPARAM>(&cds)));

    // The peer's handler sends back to us while we wait: answered in turn.
    EXPECT_EQ(SendMessageA(p, Msg("DesktopTest.Bounce"), own, 0), 142);

    // Broadcasts reach every top-level window, our own included.
    UINT hello = Msg("DesktopTest.Hello");
    SetWindowLongPtrA(own, GWLP_ID, 0);
    EXPECT_TRUE(SendMessageA(HWND_BROADCAST, hello, 0, 0));
    EXPECT_TRUE(PostMessageA(HWND_BROADCAST, hello, 0, 0));
    MSG msg;
    while (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    EXPECT_EQ(GetWindowLongPtrA(own, GWLP_ID), 2);
    EXPECT_EQ(SendMessageA(p, Msg("DesktopTest.Count"), 0, 0), 2);

    // A peer that dies inside the handler: 0, and its window is gone.
    EXPECT_EQ(SendMessageA(p, Msg("DesktopTest.Die"), 0, 0), 0);
    EXPECT_EQ(peer.Wait(), 3);
    EXPECT_FALSE(IsWindow(p));
    EXPECT_EQ(SendMessageA(p, peer_ping, 1, 0), 0);
    EXPECT_EQ(FindWindowA("DesktopPeer", nullptr), 0u);
    DestroyWindow(own);
}

// A process never takes a number from another process as a pointer. A peer
// that writes frames by hand, lParam a number of its choosing: messages
// whose lParam points at data are refused when posted, and when sent
// without their data; a WM_TIMER's lParam is not called. After each the
// program runs on and answers (a hello posted behind the frame, on the same
// connection, counts once the frame has been taken).
TEST_F(DesktopTest, AProcessNeverTakesAnotherProcesssNumberAsAPointer) {
    ChildProcess peer({TestProgram("desktop_peer"), "Peer:4"});
    UINT ping = 0;
    const HWND p = ReadyPeer(peer, &ping);
    ASSERT_NE(p, 0u);
    const UINT count = Msg("DesktopTest.Count");
    constexpr UINT kInspect = 0x03F2;  // the desktop's inspection request
    const struct {
        FrameKind kind;
        UINT message;
        uint32_t wparam;
    } attacks[] = {
        {FrameKind::kSend, WM_GETTEXT, 64},
        {FrameKind::kPost, WM_GETTEXT, 64},
        {FrameKind::kPost, WM_SETTEXT, 0},
        {FrameKind::kPost, WM_TIMER, 1},
        {FrameKind::kSend, WM_TIMER, 1},
        {FrameKind::kPost, WM_COPYDATA, 0},
        {FrameKind::kSend, WM_COPYDATA, 0},
        {FrameKind::kPost, kInspect, 0},
        {FrameKind::kPost, WM_WINDOWPOSCHANGING, 0},
        {FrameKind::kSend, WM_WINDOWPOSCHANGING, 0},
        {FrameKind::kSend, WM_NCCREATE, 0},
        {FrameKind::kSend, WM_HELP, 0},
    };
    RawPeer raw(mirel::desktop::testing::PrivateDesktopDir(), p >> 16);
    ASSERT_TRUE(raw.Connected());
    LRESULT hellos = 0;
    for (const auto& a : attacks) {
        const Frame f = mirel::desktop::testing::ForgedFrame(a.kind, p, a.message, a.wparam);
        const std::string what = mirel::desktop::testing::Describe(f);
        ASSERT_TRUE(raw.Write(f)) << what;
        ASSERT_TRUE(raw.Write(mirel::desktop::testing::PostedFrame(p, Msg("DesktopTest.Hello"))))
            << what;
        ++hellos;
        EXPECT_TRUE(mirel::testing::WaitUntilWhileRunning(what.c_str(), peer.Pid(), [&] {
            return SendMessageA(p, count, 0, 0) == hellos;
        })) << what;
        ASSERT_TRUE(peer.Alive()) << what << ": exit " << peer.Wait();
    }
    EXPECT_EQ(GetWindowTextString(p), "Peer:4");  // the posted WM_SETTEXT did nothing

    // Sent from here, the data travels and what the peer filled in comes back.
    char title[16];
    EXPECT_EQ(SendMessageA(p, WM_GETTEXT, sizeof title, reinterpret_cast<LPARAM>(title)), 6);
    EXPECT_STREQ(title, "Peer:4");
    EXPECT_EQ(SendMessageA(p, WM_GETTEXT, 4, reinterpret_cast<LPARAM>(title)), 3);
    EXPECT_STREQ(title, "Pee");
    WINDOWPOS pos{p, 0, 1, 2, 30, 40, SWP_NOZORDER};
    SendMessageA(p, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
    EXPECT_EQ(pos.cx, 60);
    EXPECT_EQ(pos.cy, 40);
    EXPECT_FALSE(PostMessageA(p, WM_GETTEXT, sizeof title, reinterpret_cast<LPARAM>(title)));
    EXPECT_EQ(GetLastError(), ERROR_MESSAGE_SYNC_ONLY);
    EXPECT_EQ(SendMessageA(p, ping, 1, 0), 2);
    EXPECT_TRUE(PostMessageA(p, WM_CLOSE, 0, 0));
    EXPECT_EQ(peer.Wait(), 0);
}

// The foreground window is the desktop's: a window of another process made
// foreground is active there, and seen as foreground here until it goes.
TEST_F(DesktopTest, ForegroundWindowAcrossProcesses) {
    HWND own = Make("Own");
    ChildProcess peer({TestProgram("desktop_peer"), "Peer:5"});
    UINT ping = 0;
    HWND p = ReadyPeer(peer, &ping);
    ASSERT_NE(p, 0u);
    const UINT active = Msg("DesktopTest.Active");
    EXPECT_EQ(SendMessageA(p, active, 0, 0), 0);
    ASSERT_TRUE(SetForegroundWindow(p));
    EXPECT_EQ(GetForegroundWindow(), p);
    EXPECT_EQ(static_cast<HWND>(SendMessageA(p, active, 0, 0)), p);
    ASSERT_TRUE(SetForegroundWindow(own));
    EXPECT_EQ(GetForegroundWindow(), own);
    EXPECT_EQ(GetActiveWindow(), own);
    ASSERT_TRUE(SetForegroundWindow(p));
    EXPECT_TRUE(PostMessageA(p, WM_CLOSE, 0, 0));
    EXPECT_EQ(peer.Wait(), 0);
    EXPECT_EQ(GetForegroundWindow(), 0u);
    EXPECT_FALSE(SetForegroundWindow(p));
    DestroyWindow(own);
}

TEST_F(DesktopTest, ClosedPeerEndsItsLoop) {
    ChildProcess peer({TestProgram("desktop_peer"), "Peer:2"});
    UINT ping = 0;
    HWND p = ReadyPeer(peer, &ping);
    ASSERT_NE(p, 0u);
    EXPECT_TRUE(PostMessageA(p, WM_CLOSE, 0, 0));
    EXPECT_EQ(peer.Wait(), 0);
}

// A process that ends without a word (SIGKILL) takes its windows along, as
// on the target; while it was only stopped they were still its windows.
// Gone, its window is no window: a message to it fails, the desktop lists
// it no more and a broadcast goes to the windows there are. So also once
// another process has taken its slot (that one numbers its windows on), and
// for a process that ends while it answers.
TEST_F(DesktopTest, AGoneProcesssWindowsAreNoLongerWindows) {
    const HWND own = Make("Own");  // this process's slot taken first
    ChildProcess gone({TestProgram("desktop_peer"), "Peer:9"});
    UINT ping = 0;
    const HWND g = ReadyPeer(gone, &ping);
    ASSERT_NE(g, 0u);
    ASSERT_TRUE(gone.Stop());
    EXPECT_TRUE(IsWindow(g)) << "a stopped process's window";
    ASSERT_EQ(kill(gone.Pid(), SIGKILL), 0);
    EXPECT_EQ(gone.Wait(), 128 + SIGKILL);

    const UINT hello = Msg("DesktopTest.Hello");
    const auto expect_gone = [&](HWND hwnd) {
        EXPECT_FALSE(IsWindow(hwnd));
        EXPECT_EQ(SendMessageA(hwnd, ping, 1, 0), 0);
        DWORD_PTR answer = 99;
        SetLastError(0);
        EXPECT_EQ(SendMessageTimeoutA(hwnd, ping, 1, 0, SMTO_ABORTIFHUNG, 5000, &answer), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
        EXPECT_EQ(answer, 0u);
        EXPECT_EQ(FindWindowA("DesktopPeer", "Peer:9"), 0u);
    };
    {
        SCOPED_TRACE("its slot free");
        expect_gone(g);
        SetLastError(0);
        EXPECT_FALSE(PostMessageA(g, hello, 0, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    }

    // Each process takes the lowest free slot: those started until one has
    // taken the gone one's.
    std::vector<std::unique_ptr<ChildProcess>> others;
    HWND next = 0;
    for (uint32_t tries = 0; tries <= (g >> 16) && (next >> 16) != (g >> 16); ++tries) {
        others.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{TestProgram("desktop_peer"), "Peer:10"}));
        next = ReadyPeer(*others.back(), &ping);
        ASSERT_NE(next, 0u);
    }
    ASSERT_EQ(next >> 16, g >> 16) << "no process took the slot";
    ChildProcess& taker = *others.back();
    EXPECT_NE(next, g);
    {
        SCOPED_TRACE("its slot taken over");
        expect_gone(g);
    }
    EXPECT_TRUE(IsWindow(next));
    DWORD_PTR answer = 0;
    EXPECT_TRUE(SendMessageTimeoutA(HWND_BROADCAST, hello, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer));
    EXPECT_EQ(SendMessageA(next, Msg("DesktopTest.Count"), 0, 0), 1);

    // Gone while it answers: no answer came.
    EXPECT_EQ(
        SendMessageTimeoutA(next, Msg("DesktopTest.Die"), 0, 0, SMTO_ABORTIFHUNG, 5000, &answer),
        0);
    EXPECT_EQ(taker.Wait(), 3);
    EXPECT_FALSE(IsWindow(next));
    DestroyWindow(own);
}

// A bounded send to a process that has stopped (SIGSTOP) gives up once its
// time on the clock has passed. The process then owes an answer: with
// SMTO_ABORTIFHUNG the next send does not wait for it at all, until it runs
// again and has answered; its late answer is dropped. What was not waited
// for still reaches its window when the process goes on: sent to the window
// or to every window, or the window shown.
TEST_F(DesktopTest, ABoundedSendGivesUpOnAStoppedProcess) {
    ChildProcess peer({TestProgram("desktop_peer"), "Peer:6"});
    UINT ping = 0;
    const HWND p = ReadyPeer(peer, &ping);
    ASSERT_NE(p, 0u);
    DWORD_PTR answer = 0;
    ASSERT_TRUE(SendMessageTimeoutA(p, ping, 1, 0, SMTO_ABORTIFHUNG, 5000, &answer));
    EXPECT_EQ(answer, 2u);
    ASSERT_EQ(kill(peer.Pid(), SIGSTOP), 0);
    mirel::clock::UseVirtual(0);
    struct Outcome {
        std::atomic<bool> done{false};
        LRESULT sent = -1;
        DWORD error = 0;
        DWORD_PTR answer = 99;
    };
    // An operation on a thread of its own; true once it is over or waits on
    // the clock (which moves only when the test moves it).
    const auto run = [&](Outcome* out, std::function<LRESULT(DWORD_PTR*)> op) {
        std::thread t([out, op] {
            out->sent = op(&out->answer);
            out->error = GetLastError();
            out->done = true;
        });
        const bool settled = mirel::testing::WaitUntil(
            "the operation over or waiting on the clock",
            [&] { return out->done.load() || mirel::clock::VirtualWaiterCount() > 0; });
        return std::make_pair(std::move(t), settled);
    };
    const auto send = [&](Outcome* out, WPARAM w) {
        return run(out, [&, w](DWORD_PTR* a) {
            return SendMessageTimeoutA(p, ping, w, 0, SMTO_ABORTIFHUNG, 5000, a);
        });
    };
    Outcome first;
    auto [waiting, settled] = send(&first, 2);
    ASSERT_TRUE(settled);
    EXPECT_FALSE(first.done);
    mirel::clock::Advance(4'999'000'000);
    EXPECT_FALSE(first.done);
    mirel::clock::Advance(1'000'000);
    waiting.join();
    EXPECT_EQ(first.sent, 0);
    EXPECT_EQ(first.error, ERROR_TIMEOUT);
    EXPECT_EQ(first.answer, 0u);

    // Neither this ping, nor a greeting to the window or to every window,
    // nor the window shown waits for the hung process.
    const UINT hello = Msg("DesktopTest.Hello");
    const std::function<LRESULT(DWORD_PTR*)> operations[] = {
        [&](DWORD_PTR* a) { return SendMessageTimeoutA(p, ping, 3, 0, SMTO_ABORTIFHUNG, 5000, a); },
        [&](DWORD_PTR* a) {
            return SendMessageTimeoutA(p, hello, 0, 0, SMTO_ABORTIFHUNG, 5000, a);
        },
        [&](DWORD_PTR* a) {
            return SendMessageTimeoutA(HWND_BROADCAST, hello, 0, 0, SMTO_ABORTIFHUNG, 5000, a);
        },
        [&](DWORD_PTR*) { return static_cast<LRESULT>(ShowWindow(p, SW_SHOW)); },
    };
    const LRESULT results[] = {0, 0, TRUE, FALSE};
    for (size_t i = 0; i < std::size(operations); ++i) {
        SCOPED_TRACE(i);
        Outcome hung;
        auto [at_once, over] = run(&hung, operations[i]);
        ASSERT_TRUE(over);
        EXPECT_TRUE(hung.done) << "waited for a hung process";
        if (!hung.done) mirel::clock::Advance(5'000'000'000);
        at_once.join();
        EXPECT_EQ(hung.sent, results[i]);
        if (i < 2) {
            EXPECT_EQ(hung.error, ERROR_TIMEOUT);
        }
    }

    // Running again, it answers the message given up on first (dropped),
    // then this one, and is waited for again; both greetings reached it,
    // and its window was shown.
    ASSERT_EQ(kill(peer.Pid(), SIGCONT), 0);
    EXPECT_EQ(SendMessageA(p, ping, 4, 0), 5);
    EXPECT_EQ(SendMessageA(p, Msg("DesktopTest.Count"), 0, 0), 2);
    EXPECT_TRUE(IsWindowVisible(p));
    EXPECT_TRUE(SendMessageTimeoutA(p, ping, 5, 0, SMTO_ABORTIFHUNG, 5000, &answer));
    EXPECT_EQ(answer, 6u);
    mirel::clock::UseReal();
    EXPECT_TRUE(PostMessageA(p, WM_CLOSE, 0, 0));
    EXPECT_EQ(peer.Wait(), 0);
}

// A process stopped (SIGSTOP) before a broadcast is waited for by none of
// the three, yet each reaches its window and runs there once it goes on:
// the post, the send and the bounded send.
TEST_F(DesktopTest, ABroadcastReachesAStoppedProcessWhenItGoesOn) {
    ChildProcess peer({TestProgram("desktop_peer"), "Peer:7"});
    UINT ping = 0;
    const HWND p = ReadyPeer(peer, &ping);
    ASSERT_NE(p, 0u);
    ASSERT_TRUE(peer.Stop());
    mirel::clock::UseVirtual(0);
    const UINT hello = Msg("DesktopTest.Hello");
    std::atomic<bool> done{false};
    std::thread broadcast([&] {
        EXPECT_TRUE(PostMessageA(HWND_BROADCAST, hello, 0, 0));
        EXPECT_TRUE(SendMessageA(HWND_BROADCAST, hello, 0, 0));
        DWORD_PTR answer = 0;
        EXPECT_TRUE(
            SendMessageTimeoutA(HWND_BROADCAST, hello, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer));
        done = true;
    });
    // The clock moves only when the test moves it: a bounded wait would be
    // counted there.
    EXPECT_TRUE(mirel::testing::WaitUntil("the broadcasts over, or waiting on the clock", [&] {
        return done.load() || mirel::clock::VirtualWaiterCount() > 0;
    }));
    EXPECT_TRUE(done) << "waited for a stopped process";
    mirel::clock::Advance(5'000'000'000);
    ASSERT_EQ(kill(peer.Pid(), SIGCONT), 0);
    broadcast.join();
    mirel::clock::UseReal();
    EXPECT_EQ(SendMessageA(p, Msg("DesktopTest.Count"), 0, 0), 3);
    EXPECT_TRUE(PostMessageA(p, WM_CLOSE, 0, 0));
    EXPECT_EQ(peer.Wait(), 0);
}

// A window's thread that waits in SleepAnswering answers what another
// thread sends meanwhile, but leaves a tool's inspection request for its
// loop, as a person cannot click in a program that is busy.
TEST_F(DesktopTest, AThreadThatSleepsAnsweringLeavesTheToolsForItsLoop) {
    mirel::desktop::SetInspector([](HWND, const std::string&) { return std::string("shown"); });
    const HWND own = Make("Sleeper");
    mirel::clock::UseVirtual(0);
    std::atomic<bool> pinged{false}, asked{false}, inspected{false};
    std::thread tool([&] {  // before, while or after the thread sleeps
        std::string answer;
        asked = true;
        EXPECT_TRUE(mirel::desktop::Inspect(own, "show", &answer));
        inspected = true;
    });
    std::thread other([&] {
        ASSERT_TRUE(mirel::testing::WaitForClockWaiters());
        EXPECT_EQ(SendMessageA(own, Msg("DesktopTest.Ping"), 1, 0), 2);
        pinged = true;
    });
    std::thread clock([&] {
        EXPECT_TRUE(mirel::testing::WaitUntil("the ping answered, the tool asking",
                                              [&] { return pinged.load() && asked.load(); }));
        mirel::clock::Advance(1'000'000'000);
    });
    mirel::desktop::SleepAnswering(1'000'000'000);
    clock.join();
    other.join();
    EXPECT_TRUE(pinged);
    EXPECT_FALSE(inspected) << "a tool's request answered while the thread slept";
    EXPECT_TRUE(mirel::testing::WaitUntil("the inspection taken by the loop", [&] {
        mirel::desktop::testing::Pump();
        return inspected.load();
    }));
    tool.join();
    mirel::clock::UseReal();
    mirel::desktop::SetInspector(mirel::desktop::DialogInspector);
    DestroyWindow(own);
}

// Another process as the desktop sees it, which writes its questions by
// hand (a ping, thread 1, the request numbers given) and notes the answers
// that reach it.
class Asker {
  public:
    Asker() {
        DWORD error = 0;
        started_ = link_.Start(
            [this](Frame&& f) {
                std::lock_guard<std::mutex> lock(mutex_);
                got_.push_back({f.kind, f.request_id, f.result});
            },
            [] { return std::string(); }, nullptr, &error);
    }
    struct Answer {
        FrameKind kind;
        uint32_t request;
        int32_t result;
        bool operator==(const Answer&) const = default;
    };
    bool Started() const { return started_; }
    uint32_t Slot() const { return link_.Slot(); }
    bool Ask(HWND hwnd, uint32_t request, uint32_t w = 0) {
        Frame f;
        f.kind = FrameKind::kSend;
        f.hwnd = hwnd;
        f.message = Msg("DesktopTest.Ping");
        f.wparam = w;
        f.sender_slot = link_.Slot();
        f.sender_thread = 1;
        f.request_id = request;
        return link_.SendTo(hwnd >> 16, f) != 0;
    }
    // Whether the answer to request has come last.
    bool Answered(uint32_t request) {
        std::lock_guard<std::mutex> lock(mutex_);
        return !got_.empty() && got_.back().request == request;
    }
    // The answers that came, once the link has stopped.
    std::vector<Answer> Got() {
        link_.Stop();
        return got_;
    }

  private:
    mirel::desktop::DesktopLink link_;
    bool started_ = false;
    std::mutex mutex_;
    std::vector<Answer> got_;
};

// A process asks a stopped one and ends before the answer; a new process
// takes its slot and asks the same (its thread and request numbers start
// as the first's did). The late answer to the first is not the second's:
// it is dropped, and the second takes its own answer.
TEST_F(DesktopTest, ALateAnswerIsNotTakenByTheNextProcessInTheAskersSlot) {
    ChildProcess peer({TestProgram("desktop_peer"), "Peer:13"});
    UINT ping = 0;
    const HWND p = ReadyPeer(peer, &ping);
    ASSERT_NE(p, 0u);
    ASSERT_TRUE(peer.Stop());
    uint32_t slot = 0;
    {
        Asker first;
        ASSERT_TRUE(first.Started());
        slot = first.Slot();
        ASSERT_TRUE(first.Ask(p, 1, 777));
    }  // it ends, its question waiting in the stopped process
    Asker next;
    ASSERT_TRUE(next.Started());
    ASSERT_EQ(next.Slot(), slot) << "the next process took another slot";
    ASSERT_TRUE(next.Ask(p, 1, 999));
    ASSERT_EQ(kill(peer.Pid(), SIGCONT), 0);
    // Answered in turn: once the second question's answer is there, any
    // answer before it has come too.
    ASSERT_TRUE(next.Ask(p, 2, 5));
    EXPECT_TRUE(mirel::testing::WaitUntilWhileRunning(
        "the answer to the second question", peer.Pid(), [&] { return next.Answered(2); }));
    const std::vector<Asker::Answer> expected = {{FrameKind::kReply, 1, 1000},
                                                 {FrameKind::kReply, 2, 6}};
    EXPECT_EQ(next.Got(), expected);
    EXPECT_TRUE(PostMessageA(p, WM_CLOSE, 0, 0));
    EXPECT_EQ(peer.Wait(), 0);
}

// A thread that ends takes every window it made along, a child of another
// thread's window too, as on the target: a message another process sends
// to one of them afterwards is answered at once (no such window), never
// left unanswered for the sender to wait on and count this process hung.
TEST_F(DesktopTest, AThreadThatEndsTakesItsWindowsAlongAndTheirMessagesAreAnswered) {
    const HWND parent = Make("Parent");
    HWND child = 0;
    std::thread([&] {
        child = CreateWindowExA(0, "TestWindow", "Child", WS_CHILD, 0, 0, 1, 1, parent, nullptr,
                                nullptr, nullptr);
    }).join();
    ASSERT_NE(child, 0u);
    EXPECT_FALSE(IsWindow(child)) << "a window outlived its thread";
    EXPECT_TRUE(IsWindow(parent));

    Asker other;
    ASSERT_TRUE(other.Started());
    ASSERT_TRUE(other.Ask(child, 1));
    ASSERT_TRUE(other.Ask(parent, 2, 1));
    EXPECT_TRUE(mirel::testing::WaitUntil("the answer about the parent", [&] {
        mirel::desktop::testing::Pump();
        return other.Answered(2);
    }));
    const std::vector<Asker::Answer> expected = {{FrameKind::kNoWindow, 1, 0},
                                                 {FrameKind::kReply, 2, 2}};
    EXPECT_EQ(other.Got(), expected);
    DestroyWindow(parent);
}

// Messages handed to a stopped process wait for it, in the order given:
// many small ones posted, and large ones sent to it once it is hung (each
// handed over at once). What the process cannot be given is refused to
// its sender (ERROR_NOT_ENOUGH_QUOTA, as a full queue on the target);
// every message accepted runs there once it goes on, in its turn.
TEST_F(DesktopTest, MessagesHandedToAStoppedProcessArriveInOrderOrAreRefused) {
    const UINT seq = Msg("DesktopTest.Seq");
    const UINT seq_at = Msg("DesktopTest.SeqAt");
    const std::string block(60 * 1024, 'b');
    const struct {
        const char* what;
        int count;
        bool all_accepted;
        // Hands message i over; whether it was, or 0 with the error.
        std::function<bool(HWND, int)> hand;
    } cases[] = {
        {"3000 small ones posted", 3000, true,
         [&](HWND p, int i) { return PostMessageA(p, seq, static_cast<WPARAM>(i), 0) != FALSE; }},
        {"3000 small ones sent to the hung process", 3000, true,
         [&](HWND p, int i) {
             DWORD_PTR answer = 0;
             // No time given: handed over at once, the process owing it.
             return SendMessageTimeoutA(p, seq, static_cast<WPARAM>(i), 0, SMTO_ABORTIFHUNG, 0,
                                        &answer) == 0 &&
                    GetLastError() == ERROR_TIMEOUT;
         }},
        {"20 of 60 KB sent to the hung process", 20, false,
         [&](HWND p, int i) {
             COPYDATASTRUCT cds{static_cast<uintptr_t>(i), static_cast<DWORD>(block.size()),
                                const_cast<char*>(block.data())};
             DWORD_PTR answer = 0;
             const LRESULT sent = SendMessageTimeoutA(
                 p, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_ABORTIFHUNG, 0, &answer);
             return sent == 0 && GetLastError() == ERROR_TIMEOUT;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChildProcess peer({TestProgram("desktop_peer"), "Peer:12"});
        UINT ping = 0;
        const HWND p = ReadyPeer(peer, &ping);
        ASSERT_NE(p, 0u);
        ASSERT_TRUE(peer.Stop());
        std::vector<LRESULT> accepted;
        int refused = 0;
        for (int i = 0; i < c.count; ++i) {
            SetLastError(0);
            if (c.hand(p, i)) {
                accepted.push_back(i);
            } else {
                EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA)) << i;
                ++refused;
            }
        }
        if (c.all_accepted) {
            EXPECT_EQ(refused, 0);
        }
        EXPECT_GE(accepted.size(), 4u) << "less than the bound was kept";
        ASSERT_EQ(kill(peer.Pid(), SIGCONT), 0);
        std::vector<LRESULT> arrived;
        for (LRESULT n; (n = SendMessageA(p, seq_at, arrived.size(), 0)) >= 0 &&
                        arrived.size() <= accepted.size();) {
            arrived.push_back(n);
        }
        EXPECT_EQ(arrived, accepted) << refused << " refused";
        EXPECT_TRUE(PostMessageA(p, WM_CLOSE, 0, 0));
        EXPECT_EQ(peer.Wait(), 0);
    }
}

// A process that is stopped (SIGSTOP, a debugger) keeps its windows, as a
// suspended program does on the target: looks at the desktop list them as
// they stood when it stopped (a title set a moment before included),
// without asking it or waiting for it; only a request that needs its answer
// (an inspection) is refused at once. A message posted to it meanwhile, by
// this process or by one that has ended since, waits in its queue and runs
// once it goes on.
TEST_F(DesktopTest, AStoppedProcessKeepsItsWindowsAndTakesWhatWasPostedWhenItGoesOn) {
    ChildProcess peer({TestProgram("desktop_peer"), "Peer:11"});
    UINT ping = 0;
    const HWND p = ReadyPeer(peer, &ping);
    ASSERT_NE(p, 0u);
    ASSERT_TRUE(SetWindowTextA(p, "Peer:11 renamed"));
    ASSERT_TRUE(peer.Stop());

    EXPECT_EQ(FindWindowA("DesktopPeer", "Peer:11 renamed"), p);
    EXPECT_EQ(FindWindowA(nullptr, "Peer:11"), 0u);
    EXPECT_EQ(GetWindowTextString(p), "Peer:11 renamed");
    char class_name[32] = "";
    EXPECT_GT(GetClassNameA(p, class_name, sizeof class_name), 0);
    EXPECT_STREQ(class_name, "DesktopPeer");
    EXPECT_TRUE(IsWindow(p));
    EXPECT_FALSE(IsWindow(p + 1)) << "a number it has not handed out";
    std::vector<HWND> listed;
    EnumWindows(
        [](HWND hwnd, LPARAM out) {
            reinterpret_cast<std::vector<HWND>*>(out)->push_back(hwnd);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&listed));
    EXPECT_EQ(std::count(listed.begin(), listed.end(), p), 1);
    EXPECT_FALSE(mirel::desktop::Answers(p));
    std::string answer;
    EXPECT_FALSE(mirel::desktop::Inspect(p, "show", &answer));

    const UINT hello = Msg("DesktopTest.Hello");
    EXPECT_TRUE(PostMessageA(p, hello, 0, 0));
    {
        ChildProcess poster(
            {TestProgram("desktop_peer"), "--post", std::to_string(p), "DesktopTest.Hello"});
        EXPECT_EQ(poster.ReadLine(), "posted");
        EXPECT_EQ(poster.Wait(), 0);
    }
    ASSERT_EQ(kill(peer.Pid(), SIGCONT), 0);
    // The two came on connections of their own, in no order with the
    // question: asked until both have been taken.
    EXPECT_TRUE(mirel::testing::WaitUntilWhileRunning("both posts taken", peer.Pid(), [&] {
        return SendMessageA(p, Msg("DesktopTest.Count"), 0, 0) == 2;
    }));
    EXPECT_TRUE(mirel::desktop::Answers(p));
    EXPECT_TRUE(PostMessageA(p, WM_CLOSE, 0, 0));
    EXPECT_EQ(peer.Wait(), 0);
}

// A process stopped for long takes no new connection, and its queue of them
// is bounded (the system's SOMAXCONN; two places here). Looking at the
// desktop meanwhile, as every new program does, takes none of those places:
// a broadcast made after many looks still waits there and runs once the
// process goes on. A frame that finds the queue full (many processes sent
// to it) is lost, and the sender says so once.
TEST_F(DesktopTest, LooksAtTheDesktopLeaveAStoppedProcessRoomForABroadcast) {
    ChildProcess peer({TestProgram("desktop_peer"), "--backlog", "2", "Peer:8"});
    UINT ping = 0;
    const HWND p = ReadyPeer(peer, &ping);
    ASSERT_NE(p, 0u);
    ASSERT_TRUE(peer.Stop());
    for (int look = 0; look < 8; ++look) {
        EXPECT_EQ(FindWindowA("DesktopPeer", "Peer:8"), p) << "a stopped process's window";
    }
    const UINT hello = Msg("DesktopTest.Hello");
    EXPECT_TRUE(PostMessageA(HWND_BROADCAST, hello, 0, 0));

    // Other processes' connections fill the queue; a sender that finds it
    // full says so once.
    const uint32_t slot = p >> 16;
    std::vector<std::unique_ptr<RawPeer>> others;
    for (int i = 0; i < 16; ++i) {
        others.push_back(
            std::make_unique<RawPeer>(mirel::desktop::testing::PrivateDesktopDir(), slot));
        if (!others.back()->Connected()) break;
    }
    ASSERT_FALSE(others.back()->Connected()) << "the queue never filled";
    mirel::desktop::DesktopLink sender;
    DWORD error = 0;
    ASSERT_TRUE(sender.Start([](Frame&&) {}, [] { return std::string(); }, nullptr, &error));
    Frame broadcast;
    broadcast.kind = FrameKind::kPost;
    broadcast.hwnd = HWND_BROADCAST;
    broadcast.message = hello;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(sender.SendTo(slot, broadcast), 0u);
    EXPECT_EQ(sender.SendTo(slot, broadcast), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "desktop: frames for slot " + std::to_string(slot) + " (process " +
                  std::to_string(peer.Pid()) +
                  ") are lost: its queue of new connections is full (it is stopped and takes "
                  "none)\n");
    sender.Stop();
    others.clear();

    ASSERT_EQ(kill(peer.Pid(), SIGCONT), 0);
    EXPECT_EQ(SendMessageA(p, Msg("DesktopTest.Count"), 0, 0), 1) << "the broadcast was lost";
    EXPECT_TRUE(PostMessageA(p, WM_CLOSE, 0, 0));
    EXPECT_EQ(peer.Wait(), 0);
}

// Once it has windows, a process stays on its desktop: another pipe
// directory named later changes neither whom it finds nor where message
// names are registered.
TEST_F(DesktopTest, TheProcessStaysOnItsDesktop) {
    HWND own = Make("Stays");
    ChildProcess peer({TestProgram("desktop_peer"), "Peer:3"});
    UINT ping = 0;
    HWND p = ReadyPeer(peer, &ping);
    ASSERT_NE(p, 0u);
    char other[] = "/tmp/mirel-elsewhere-XXXXXX";
    ASSERT_NE(mkdtemp(other), nullptr);
    {
        mirel::win32::testing::ScopedEnv elsewhere("MIREL_PIPE_DIR", other);
        EXPECT_EQ(FindWindowA("DesktopPeer", "Peer:3"), p);
        EXPECT_EQ(FindWindowA(nullptr, "Stays"), own);
        EXPECT_GE(Msg("DesktopTest.NamedElsewhere"), 0xC000u);
    }
    std::ifstream names(mirel::desktop::testing::PrivatePipeDir() + "/desktop/messages");
    std::stringstream content;
    content << names.rdbuf();
    EXPECT_NE(content.str().find("DesktopTest.NamedElsewhere\n"), std::string::npos);
    EXPECT_TRUE(PostMessageA(p, WM_CLOSE, 0, 0));
    EXPECT_EQ(peer.Wait(), 0);
    DestroyWindow(own);
    ASSERT_EQ(std::system((std::string("rm -rf ") + other).c_str()), 0);
}

}  // namespace

// Painting: what a window's thread takes, in order, while it shows windows,
// posts to them and invalidates them. A window that is shown waits for a
// paint with its visible children (parents first); posted
// messages come before paints; hidden windows are not painted. The
// background is erased when the paint begins (DefWindowProc here).
TEST(DesktopPaintTest, PaintsComeWhenTheQueueIsEmptyParentsFirst) {
    mirel::desktop::testing::PrivatePipeDir();
    std::thread([] {
        static std::vector<std::string>* seen = nullptr;
        std::vector<std::string> log;
        seen = &log;
        WNDCLASSA wc{};
        wc.lpszClassName = "PaintTest";
        wc.lpfnWndProc = [](HWND hwnd, UINT message, WPARAM w, LPARAM l) -> LRESULT {
            const std::string name = GetWindowTextString(hwnd);
            if (message == WM_PAINT) seen->push_back("paint " + name);
            if (message == WM_ERASEBKGND) seen->push_back("erase " + name);
            if (message == WM_USER) seen->push_back("posted " + name);
            return DefWindowProcA(hwnd, message, w, l);
        };
        RegisterClassA(&wc);
        const HWND top = CreateWindowExA(0, "PaintTest", "top", WS_POPUP, 0, 0, 9, 9, 0, nullptr,
                                         nullptr, nullptr);
        const HWND shown = CreateWindowExA(0, "PaintTest", "child", WS_CHILD | WS_VISIBLE, 0, 0, 1,
                                           1, top, nullptr, nullptr, nullptr);
        CreateWindowExA(0, "PaintTest", "hidden", WS_CHILD, 0, 0, 1, 1, top, nullptr, nullptr,
                        nullptr);
        auto drain = [&] {
            MSG msg;
            while (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
            std::string out;
            for (const std::string& s : log) out += s + "; ";
            log.clear();
            return out;
        };
        EXPECT_EQ(drain(), "");  // nothing shown, nothing painted
        ShowWindow(top, SW_SHOW);
        PostMessageA(shown, WM_USER, 0, 0);
        EXPECT_EQ(drain(), "posted child; paint top; erase top; paint child; erase child; ");
        EXPECT_EQ(drain(), "");  // painted once
        InvalidateRect(top, nullptr, FALSE);
        EXPECT_EQ(drain(), "paint top; ");
        InvalidateRect(shown, nullptr, TRUE);
        UpdateWindow(shown);
        EXPECT_EQ(drain(), "paint child; erase child; ");
        ShowWindow(top, SW_HIDE);
        InvalidateRect(top, nullptr, TRUE);
        EXPECT_EQ(drain(), "");  // hidden: waits
        ShowWindow(top, SW_SHOW);
        mirel::desktop::PaintPending();
        EXPECT_EQ(drain(), "paint top; erase top; paint child; erase child; ");
        DestroyWindow(top);
    }).join();
}

// Minimising: the caption's buttons (WM_SYSCOMMAND) and ShowWindow's
// commands; a minimised window shows as its icon, so it alone is painted,
// in an icon-sized client area, and what it draws is recorded until the
// next erase. Restoring paints it and its children again.
TEST(DesktopPaintTest, AMinimisedWindowPaintsAloneAsItsIcon) {
    mirel::desktop::testing::PrivatePipeDir();
    std::thread([] {
        static std::vector<std::string>* seen = nullptr;
        std::vector<std::string> log;
        seen = &log;
        WNDCLASSA wc{};
        wc.lpszClassName = "IconicTest";
        wc.lpfnWndProc = [](HWND hwnd, UINT message, WPARAM w, LPARAM l) -> LRESULT {
            if (message != WM_PAINT) return DefWindowProcA(hwnd, message, w, l);
            seen->push_back("paint " + GetWindowTextString(hwnd));
            PAINTSTRUCT paint{};
            const HDC dc = BeginPaint(hwnd, &paint);
            RECT client{};
            GetClientRect(hwnd, &client);
            if (IsIconic(hwnd)) DrawIcon(dc, client.right / 2 - 16, client.bottom / 2 - 16, 138);
            EndPaint(hwnd, &paint);
            return 0;
        };
        RegisterClassA(&wc);
        const HWND top = CreateWindowExA(0, "IconicTest", "top", WS_POPUP | WS_VISIBLE, 0, 0, 200,
                                         100, 0, nullptr, nullptr, nullptr);
        CreateWindowExA(0, "IconicTest", "child", WS_CHILD | WS_VISIBLE, 0, 0, 1, 1, top, nullptr,
                        nullptr, nullptr);
        auto paints = [&] {
            mirel::desktop::PaintPending();
            std::string out;
            for (const std::string& s : log) out += s + "; ";
            log.clear();
            return out;
        };
        auto drawn = [&] {
            std::string out;
            for (const std::string& s : mirel::desktop::Drawing(top)) out += s + "; ";
            return out;
        };
        RECT client{};
        EXPECT_EQ(paints(), "paint top; paint child; ");
        EXPECT_FALSE(IsIconic(top));

        SendMessageA(top, WM_SYSCOMMAND, SC_MINIMIZE, 0);
        EXPECT_TRUE(IsIconic(top));
        EXPECT_TRUE(IsWindowVisible(top));
        EXPECT_NE(GetWindowLongPtrA(top, GWL_STYLE) & WS_MINIMIZE, 0);
        ASSERT_TRUE(GetClientRect(top, &client));
        EXPECT_EQ(client.right, 32);
        EXPECT_EQ(client.bottom, 32);
        EXPECT_EQ(paints(), "paint top; ");  // the child is not seen
        EXPECT_EQ(drawn(), "icon=138 at 0,0; ");

        SendMessageA(top, WM_SYSCOMMAND, SC_RESTORE, 0);
        EXPECT_FALSE(IsIconic(top));
        EXPECT_EQ(GetWindowLongPtrA(top, GWL_STYLE) & WS_MINIMIZE, 0);
        ASSERT_TRUE(GetClientRect(top, &client));
        EXPECT_EQ(client.right, 200);
        EXPECT_EQ(client.bottom, 100);
        EXPECT_EQ(paints(), "paint top; paint child; ");
        EXPECT_EQ(drawn(), "");  // the erase began a new drawing

        // ShowWindow's commands, in turn: whether the window is minimised and
        // shown after each.
        struct Step {
            int command;
            bool iconic;
            bool visible;
        };
        const Step steps[] = {
            {SW_HIDE, false, false},   {SW_SHOWMINIMIZED, true, true},
            {SW_HIDE, true, false},    {SW_SHOW, true, true},
            {SW_SHOWNA, true, true},   {SW_SHOWNORMAL, false, true},
            {SW_MINIMIZE, true, true}, {SW_SHOWNOACTIVATE, true, true},
            {SW_RESTORE, false, true}, {SW_SHOWMINNOACTIVE, true, true},
        };
        for (const Step& step : steps) {
            ShowWindow(top, step.command);
            EXPECT_EQ(IsIconic(top) != FALSE, step.iconic) << step.command;
            EXPECT_EQ(IsWindowVisible(top) != FALSE, step.visible) << step.command;
        }
        DestroyWindow(top);
    }).join();
}

// Icons of a window: WM_SETICON gives back the one it replaces.
TEST(DesktopIconTest, AWindowKeepsItsTwoIcons) {
    mirel::desktop::testing::PrivatePipeDir();
    std::thread([] {
        WNDCLASSA wc{};
        wc.lpszClassName = "IconTest";
        wc.lpfnWndProc = DefWindowProcA;
        RegisterClassA(&wc);
        const HWND w =
            CreateWindowExA(0, "IconTest", "", 0, 0, 0, 1, 1, 0, nullptr, nullptr, nullptr);
        EXPECT_EQ(SendMessageA(w, WM_GETICON, ICON_BIG, 0), 0);
        EXPECT_EQ(SendMessageA(w, WM_SETICON, ICON_BIG, 138), 0);
        EXPECT_EQ(SendMessageA(w, WM_SETICON, ICON_SMALL, 139), 0);
        EXPECT_EQ(SendMessageA(w, WM_SETICON, ICON_BIG, 140), 138);
        EXPECT_EQ(SendMessageA(w, WM_GETICON, ICON_BIG, 0), 140);
        EXPECT_EQ(SendMessageA(w, WM_GETICON, ICON_SMALL, 0), 139);
        DestroyWindow(w);
    }).join();
}

namespace {

// Activation as windows see it, and what the style and the owner say.
std::vector<std::string> g_activations;
LRESULT ActivationProc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_ACTIVATE) {
        g_activations.push_back(GetWindowTextString(hwnd) + (w == WA_INACTIVE ? " off" : " on") +
                                " (" + GetWindowTextString(static_cast<HWND>(l)) + ")");
    }
    return DefWindowProcA(hwnd, message, w, l);
}

std::vector<std::string> TakeActivations() {
    std::vector<std::string> taken;
    taken.swap(g_activations);
    return taken;
}

TEST(DesktopActivationTest, ShownWindowsAreActivatedOnTheirThread) {
    mirel::desktop::testing::PrivatePipeDir();
    WNDCLASSA wc{};
    wc.lpfnWndProc = ActivationProc;
    wc.lpszClassName = "ActivationWindow";
    RegisterClassA(&wc);
    auto make = [](const char* title) {
        return CreateWindowExA(0, "ActivationWindow", title, WS_POPUP, 0, 0, 50, 50, 0, nullptr,
                               nullptr, nullptr);
    };
    const HWND a = make("a");
    const HWND b = make("b");
    EXPECT_EQ(GetActiveWindow(), 0u);
    ShowWindow(a, SW_SHOW);
    EXPECT_EQ(TakeActivations(), std::vector<std::string>{"a on ()"});
    ShowWindow(b, SW_SHOWNA);
    ShowWindow(b, SW_SHOWNOACTIVATE);
    EXPECT_TRUE(TakeActivations().empty());
    EXPECT_EQ(SetActiveWindow(b), a);
    EXPECT_EQ(TakeActivations(), (std::vector<std::string>{"a off (b)", "b on (a)"}));
    ShowWindow(b, SW_MINIMIZE);
    EXPECT_EQ(TakeActivations(), std::vector<std::string>{"b off ()"});
    EXPECT_EQ(GetActiveWindow(), 0u);
    ShowWindow(b, SW_RESTORE);
    ShowWindow(b, SW_HIDE);
    EXPECT_EQ(TakeActivations(), (std::vector<std::string>{"b on ()", "b off ()"}));

    // The style tells visibility and changes it without a message.
    EXPECT_EQ(GetWindowLongPtrA(a, GWL_STYLE) & WS_VISIBLE, static_cast<intptr_t>(WS_VISIBLE));
    SetWindowLongPtrA(a, GWL_STYLE, GetWindowLongPtrA(a, GWL_STYLE) & ~WS_VISIBLE);
    EXPECT_FALSE(IsWindowVisible(a));
    SetWindowLongPtrA(a, GWL_STYLE, GetWindowLongPtrA(a, GWL_STYLE) | WS_VISIBLE);
    EXPECT_TRUE(IsWindowVisible(a));
    EXPECT_TRUE(TakeActivations().empty());
    // A top-level window's owner.
    EXPECT_EQ(SetWindowLongPtrA(a, GWLP_HWNDPARENT, b), 0);
    EXPECT_EQ(static_cast<HWND>(GetWindowLongPtrA(a, GWLP_HWNDPARENT)), b);
    DestroyWindow(a);
    DestroyWindow(b);
}

// Places: a child lies in its parent's client area; the window at a point
// is the deepest one there, unless it lets the point through to what lies
// beneath; a subclassed window's messages reach its own procedure first.
LRESULT PassThroughProc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_NCHITTEST && GetWindowLongPtrA(hwnd, GWLP_USERDATA) == 1)
        return HTTRANSPARENT;
    return DefWindowProcA(hwnd, message, w, l);
}

TEST(DesktopGeometryTest, WindowsAtPointsAndTheirPlaces) {
    mirel::desktop::testing::PrivatePipeDir();
    WNDCLASSA wc{};
    wc.lpfnWndProc = PassThroughProc;
    wc.lpszClassName = "PlacedWindow";
    RegisterClassA(&wc);
    const HWND top = CreateWindowExA(0, "PlacedWindow", "top", WS_POPUP | WS_VISIBLE, 100, 200, 300,
                                     100, 0, nullptr, nullptr, nullptr);
    const HWND child = CreateWindowExA(0, "PlacedWindow", "child", WS_CHILD | WS_VISIBLE, 10, 20,
                                       50, 30, top, nullptr, nullptr, nullptr);
    RECT r;
    ASSERT_TRUE(GetWindowRect(child, &r));
    EXPECT_EQ(r.left, 110);
    EXPECT_EQ(r.top, 220);
    EXPECT_EQ(r.right, 160);
    EXPECT_EQ(r.bottom, 250);
    POINT p{5, 5};
    ASSERT_TRUE(ClientToScreen(child, &p));
    EXPECT_EQ(p.x, 115);
    ASSERT_TRUE(ScreenToClient(top, &p));
    EXPECT_EQ(p.y, 25);
    EXPECT_EQ(WindowFromPoint(POINT{115, 225}), child);
    EXPECT_EQ(WindowFromPoint(POINT{200, 225}), top);
    EXPECT_EQ(WindowFromPoint(POINT{99, 225}), 0u);
    SetWindowLongPtrA(child, GWLP_USERDATA, 1);  // lets the mouse through
    EXPECT_EQ(WindowFromPoint(POINT{115, 225}), top);
    ShowWindow(child, SW_HIDE);
    SetWindowLongPtrA(child, GWLP_USERDATA, 0);
    EXPECT_EQ(WindowFromPoint(POINT{115, 225}), top);
    EXPECT_EQ(FindWindowExA(top, 0, "placedwindow", "child"), child);
    EXPECT_EQ(FindWindowExA(top, child, "PlacedWindow", nullptr), 0u);
    ASSERT_TRUE(MoveWindow(child, 0, 0, 10, 10, FALSE));
    ASSERT_TRUE(GetWindowRect(child, &r));
    EXPECT_EQ(r.left, 100);
    EXPECT_EQ(r.right, 110);
    // Animation is recorded, not drawn.
    const RECT from{1, 2, 3, 4};
    const RECT to{5, 6, 7, 8};
    EXPECT_TRUE(DrawAnimatedRects(top, IDANI_CAPTION, &from, &to));
    EXPECT_EQ(mirel::desktop::AnimatedRects().back(), "caption 1,2,3,4 -> 5,6,7,8");

    // Subclassed: the hit test answered by the program, the rest passed on.
    struct Opaque : SubclassedWindow {
        LRESULT WindowProc(UINT message, WPARAM w, LPARAM l) override {
            if (message == WM_NCHITTEST) return HTCLIENT;
            return Default(message, w, l);
        }
    };
    ShowWindow(child, SW_SHOW);
    SetWindowLongPtrA(child, GWLP_USERDATA, 1);
    {
        Opaque opaque;
        ASSERT_TRUE(opaque.SubclassWindow(child));
        EXPECT_FALSE(Opaque().SubclassWindow(child));
        EXPECT_EQ(WindowFromPoint(POINT{105, 205}), child);
        EXPECT_EQ(GetWindowTextString(child), "child");
    }
    EXPECT_EQ(WindowFromPoint(POINT{105, 205}), top);  // its own procedure again
    DestroyWindow(top);
}

}  // namespace
