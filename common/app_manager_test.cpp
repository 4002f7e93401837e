#include "common/app_manager.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "common/log_capture.h"
#include "platform/clock/clock.h"
#include "platform/clock/wait_test_support.h"
#include "platform/desktop/desktop_test_support.h"
#include "platform/win32/named_mutex.h"

namespace {

using mirel::desktop::testing::ChildProcess;
using mirel::desktop::testing::TestProgram;

struct CountingSink : IAppManagerSink {
    void Notify(int code, int sender) override {
        last_code = code;
        last_sender = sender;
        ++count;
    }
    int last_code = 0, last_sender = 0, count = 0;
};

class AppManagerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { mirel::desktop::testing::PrivatePipeDir(); }
    void TearDown() override { MirelAppManager::DestroyInstance(); }
};

// The monitor (this process) with two agents: the second sees the first
// running; a quit request ends the first, and then no agent runs.
TEST_F(AppManagerTest, SecondInstanceAndQuitRequestBetweenProcesses) {
    LogCapture log;
    MirelAppManager* apm = MirelAppManager::GetInstance();
    apm->SetParentID(APM_APP_ID_MONITOR);
    EXPECT_FALSE(apm->IsAppRunning(APM_APP_ID_MONITOR));
    EXPECT_FALSE(apm->IsAppRunning(APM_APP_ID_AGENT));

    ChildProcess first({TestProgram("app_peer"), "2"});
    ASSERT_EQ(first.ReadLine(), "ready 0");
    {
        ChildProcess second({TestProgram("app_peer"), "2"});
        EXPECT_EQ(second.ReadLine(), "ready 1");
    }
    EXPECT_TRUE(apm->IsAppRunning(APM_APP_ID_AGENT));
    EXPECT_TRUE(apm->ShutdownApps(0));
    EXPECT_EQ(first.ReadLine(), "quit");
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_FALSE(apm->IsAppRunning(APM_APP_ID_AGENT));
    EXPECT_TRUE(log.Has("Sending shutdown command to Mirel app ID 2\n"));
    EXPECT_FALSE(log.HasPrefix("**  Failed to kill app"));
}

// A program that is stopped (a debugger, SIGSTOP) is found all the same and
// its quit request is posted to it: the shutdown waits for it no longer than
// 81 pauses of 500 ms (on the clock) and gives up with the banner, saying
// so, and the program takes the request from its queue once it goes on.
TEST_F(AppManagerTest, AStoppedProgramTakesItsQuitRequestWhenItGoesOn) {
    LogCapture log;
    MirelAppManager* apm = MirelAppManager::GetInstance();
    apm->SetParentID(APM_APP_ID_MONITOR);
    ChildProcess agent({TestProgram("app_peer"), "2"});
    ASSERT_EQ(agent.ReadLine(), "ready 0");
    ASSERT_TRUE(agent.Stop());
    mirel::clock::UseVirtual(0);
    std::atomic<bool> done{false};
    BOOL ended = TRUE;
    std::thread shutdown([&] {
        ended = apm->ShutdownApps(APM_APP_ID_AGENT);
        done = true;
    });
    // The clock moves only when the test moves it: one pause at a time, each
    // once the shutdown waits on the clock, until it has logged that pause.
    for (int pause = 1; pause <= 81 && !done; ++pause) {
        ASSERT_TRUE(mirel::testing::WaitUntil("the shutdown waiting on the clock, or over", [&] {
            return done.load() || mirel::clock::VirtualWaiterCount() > 0;
        }));
        if (done) break;
        mirel::clock::Advance(500'000'000);
        char line[64];
        std::snprintf(line, sizeof line, "Waiting for Mirel app ID 02 shutdown (%02d)...", pause);
        ASSERT_TRUE(mirel::testing::WaitUntil("the pause logged", [&] { return log.Has(line); }));
    }
    ASSERT_TRUE(mirel::testing::WaitUntil("the shutdown over", [&] { return done.load(); }));
    shutdown.join();
    EXPECT_FALSE(ended);
    mirel::clock::UseReal();
    EXPECT_TRUE(log.Has("Found Mirel app ID 2\n"));
    EXPECT_TRUE(log.Has("Sending shutdown command to Mirel app ID 2\n"));
    EXPECT_TRUE(log.Has("**  Failed to kill app 02 (81 retries). Aborting."));
    EXPECT_TRUE(apm->IsAppRunning(APM_APP_ID_AGENT));

    ASSERT_EQ(kill(agent.Pid(), SIGCONT), 0);
    EXPECT_EQ(agent.ReadLine(), "quit");
    EXPECT_EQ(agent.Wait(), 0);
    EXPECT_FALSE(apm->IsAppRunning(APM_APP_ID_AGENT));
}

// Asking whether a program runs does not make it seem to run to itself: a
// program that creates its mutex while another asks is still the first
// instance (else it would hand over to nobody and end).
TEST_F(AppManagerTest, AskingWhetherAProgramRunsLeavesItsStartAlone) {
    MirelAppManager* apm = MirelAppManager::GetInstance();
    apm->SetParentID(APM_APP_ID_MONITOR);
    const std::string agent = MirelAppManager::AppName(APM_APP_ID_AGENT);
    EXPECT_EQ(agent, "MirelDeviceMessageReceiver:2");
    std::atomic<bool> done{false};
    std::atomic<int> asked{0};
    std::thread asker([&] {
        while (!done.load()) {
            apm->IsAppRunning(APM_APP_ID_AGENT);
            asked.fetch_add(1);
        }
    });
    // Starts until the other thread has asked often enough (bounded).
    int notFirst = 0;
    for (int start = 0; asked.load() < 5000 && start < 1000000; ++start) {
        HANDLE mutex = CreateMutexA(nullptr, TRUE, agent.c_str());
        ASSERT_NE(mutex, nullptr);
        notFirst += GetLastError() == ERROR_ALREADY_EXISTS ? 1 : 0;
        CloseHandle(mutex);
    }
    done.store(true);
    asker.join();
    EXPECT_GE(asked.load(), 5000);
    EXPECT_EQ(notFirst, 0);

    // Held, it is seen by name; given back, it is not.
    HANDLE held = CreateMutexA(nullptr, TRUE, agent.c_str());
    EXPECT_TRUE(apm->IsAppRunning(APM_APP_ID_AGENT));
    EXPECT_TRUE(mirel::win32::NamedMutexHeld(agent.c_str()));
    CloseHandle(held);
    EXPECT_FALSE(mirel::win32::NamedMutexHeld(agent.c_str()));
    EXPECT_FALSE(mirel::win32::NamedMutexHeld("MirelDeviceMessageReceiver:never"));
}

TEST_F(AppManagerTest, QuitRequestsAndTitles) {
    MirelAppManager* apm = MirelAppManager::GetInstance();
    apm->SetParentID(APM_APP_ID_MONITOR);
    apm->SetQuitFlag(FALSE);
    CountingSink sink;
    apm->SetSink(&sink);
    HWND own = apm->GetHiddenWindow();
    UINT channel = apm->GetChannelMessage();
    EXPECT_GE(channel, 0xC000u);
    char title[64];
    GetWindowTextA(own, title, sizeof(title));
    EXPECT_STREQ(title, "MirelDeviceMessageReceiver:1");
    EXPECT_FALSE(IsWindowVisible(own));

    SendMessageA(own, channel, 2, 0x30);  // not a quit request
    EXPECT_EQ(sink.count, 0);
    SendMessageA(own, channel, 2, 0x3FF);  // 3 in the second byte: a quit request
    EXPECT_EQ(sink.count, 1);
    EXPECT_EQ(sink.last_code, 0x300);
    EXPECT_EQ(sink.last_sender, 2);
    EXPECT_TRUE(apm->WaitForShutdown(0));

    // Windows named like a program but without a colon are not programs.
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "NotAnApp";
    RegisterClassA(&wc);
    HWND other = CreateWindowExA(0, "NotAnApp", "MirelDeviceMessageReceiver", 0, 0, 0, 0, 0, 0,
                                 nullptr, nullptr, nullptr);
    LogCapture log;
    EXPECT_TRUE(apm->ShutdownApps(0));  // nobody else runs: nothing is sent
    EXPECT_FALSE(log.HasPrefix("Sending shutdown command"));
    EXPECT_FALSE(log.HasPrefix("Found Mirel app ID"));
    DestroyWindow(other);
}

}  // namespace
