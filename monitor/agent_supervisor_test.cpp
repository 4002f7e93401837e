#include "monitor/agent_supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/app_manager.h"
#include "common/log_capture.h"
#include "common/registry.h"
#include "monitor/drv_event_analyser.h"
#include "monitor/monitor_test_support.h"
#include "monitor/prop_sheet.h"
#include "platform/clock/clock.h"
#include "platform/clock/wait_test_support.h"
#include "platform/desktop/desktop_test_support.h"
#include "platform/win32/create_process.h"
#include "platform/win32/named_mutex.h"
#include "platform/win32/registry_test_support.h"
#include "protocol/imm_codes.h"

// The agent's supervision as the property sheet runs it, on the virtual
// clock: the monitor's program folder holds a "MirelAgent" that notes its
// process id and runs an application manager of id 2 (app_peer). The agent
// the monitor started is stopped (SIGSTOP) across a restart, past the
// application manager's 81 pauses; once it goes on it takes the quit and
// ends, and the monitor starts the new agent then, whichever way the restart
// came. A stop without a start (the adapter gone) starts none.

namespace {

using mirel::desktop::testing::ChildProcess;
using mirel::desktop::testing::TestProgram;
using monitor_testing::kAdapterKey;

constexpr const char* kGaveUp = "**  Failed to kill app 02 (81 retries). Aborting.";

IMM Event(uint32_t type, uint32_t message) {
    IMM imm = mirel::protocol::ImmZero();
    imm.Type = type;
    imm.Message = message;
    return imm;
}

using mirel::desktop::testing::Pump;

// Runs fn here while another thread moves the clock on whenever something
// waits on it: the monitor's waits for an agent's end pass at once.
void Paced(const std::function<void()>& fn) {
    std::atomic<bool> done{false};
    std::thread clock([&] {
        while (!done.load()) {
            if (mirel::clock::VirtualWaiterCount() > 0) {
                mirel::clock::Advance(100'000'000);
            } else {
                std::this_thread::yield();
            }
        }
    });
    fn();
    done = true;
    clock.join();
}

// The state letter of a process (R, S, T, Z ...), ' ' once it is gone.
char State(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ' ';
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    const std::string stat(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    const size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? ' ' : stat[end + 2];
}

// An agent the monitor started here has not ended (asked of it, not of its
// number, which another program may have been given since).
bool Runs(pid_t pid) {
    return mirel::win32::ChildProcessRuns(static_cast<DWORD>(pid));
}

class AgentSupervisionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(adapter_.Start());
        // The monitor's program folder, the case's own.
        std::string pattern = ::testing::TempDir() + "mirel-programs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        const std::string agent = folder_ + "/MirelAgent";
        std::ofstream(agent) << "#!/bin/sh\necho $$ >> '" << folder_ << "/agents'\nexec '"
                             << TestProgram("app_peer") << "' 2 > /dev/null\n";
        chmod(agent.c_str(), 0700);
        CRegistry settings(HKEY_LOCAL_MACHINE, kAdapterKey);
        settings.WriteString("SoftwareInstallationFolder", folder_.c_str(),
                             static_cast<DWORD>(folder_.size() + 1));
        settings.WriteString("ApplicationName", "MirelAgent", 11);
        // Made on the real clock: it looks the adapter's key up.
        device_ = std::make_unique<CMirelDevice>(0, APM_APP_ID_MONITOR);
        mirel::clock::UseVirtual(0);
    }
    void TearDown() override {
        End();
        mirel::clock::UseReal();
    }

    // Ends the agents and the monitor, and forgets the agents started.
    void End() {
        // Only those still running: the number of one that has ended may
        // be another program's by now.
        for (pid_t pid : Agents()) {
            mirel::win32::SignalChildProcess(pid, SIGCONT);
            mirel::win32::SignalChildProcess(pid, SIGKILL);
        }
        EXPECT_TRUE(mirel::testing::WaitUntil(
            "the agents' end", [&] { return !device_->IsAppRunning(APM_APP_ID_AGENT); }));
        if (sheet_ != nullptr) Paced([&] { sheet_->DestroyWindow(); });
        sheet_.reset();
        unlink((folder_ + "/agents").c_str());
    }

    // The monitor as it starts: the sheet made, with its window.
    void Build() {
        Paced([&] {
            sheet_ = std::make_unique<CPropSheet>("Mirel Agent configuration", device_.get(), 7);
        });
        device_->AttachLink(sheet_.get());
        ASSERT_TRUE(sheet_->Create(0));
        Pump();
    }
    // The process ids of the agents the monitor started, oldest first.
    std::vector<pid_t> Agents() {
        std::vector<pid_t> pids;
        std::ifstream in(folder_ + "/agents");
        for (pid_t pid; in >> pid;) pids.push_back(pid);
        return pids;
    }
    // Waits until the agents the monitor started number count and the
    // newest holds its mutex, made after its window (a stop before then would
    // be one inside its start); that one's process id.
    pid_t Started(size_t count) {
        pid_t pid = 0;
        EXPECT_TRUE(mirel::testing::WaitUntil("the agent started", [&] {
            Pump();
            const std::vector<pid_t> pids = Agents();
            if (pids.size() != count) return false;
            pid = pids.back();
            return mirel::win32::NamedMutexHeld(MirelAppManager::AppName(APM_APP_ID_AGENT).c_str());
        }));
        return pid;
    }
    static bool Stop(pid_t pid) {
        return pid > 0 && mirel::win32::SignalChildProcess(pid, SIGSTOP) &&
               mirel::testing::WaitUntil("the agent stopped", [&] { return State(pid) == 'T'; });
    }
    // After the old agent was let go on: moves the clock on by the timer's
    // period until it has ended, the agents the monitor started number count
    // and one runs if wanted, then a few periods more.
    void SettlesWith(pid_t old, size_t count, bool wanted) {
        EXPECT_TRUE(mirel::testing::WaitUntil("the old agent's end", [&] {
            mirel::clock::Advance(kAgentEndPeriodMs * 1'000'000LL);
            Pump();
            return !Runs(old) && Agents().size() == count &&
                   (!wanted || device_->IsAppRunning(APM_APP_ID_AGENT));
        }));
        for (int i = 0; i < 4; ++i) {
            mirel::clock::Advance(kAgentEndPeriodMs * 1'000'000LL);
            Pump();
        }
    }

    mirel::registry::TempRegistry registry_;
    monitor_testing::TestAdapter adapter_;
    std::string folder_;
    std::unique_ptr<CMirelDevice> device_;
    std::unique_ptr<CPropSheet> sheet_;
};

struct RestartCase {
    const char* what;
    std::function<void(CPropSheet&, CMirelDevice&)> restart;
    bool wanted;  // an agent is to run afterwards
};

void Choose(CPropSheet& sheet, CMirelDevice&) {
    Paced([&] { sheet.RestartAgentForAnotherSoftphone(); });
}

void Reload(CPropSheet& sheet, CMirelDevice&) {
    // As a second monitor started with "-reload" says it.
    Paced([&] {
        SendMessageA(sheet.GetSafeHwnd(), RegisterWindowMessageA(kAppMessageChannel), 0,
                     MonitorNotifyReload);
    });
}

void PullOut(CPropSheet& sheet, CMirelDevice&) {
    IMM close = Event(1, NOTIFY_CLOSE_DEVICE);
    DrvEventAnalayser::Card(&close, sizeof close, &sheet);
    Pump();
    // 5 s later the agent is stopped.
    Paced([&] {
        mirel::clock::Advance(kCloseDeviceDelayMs * 1'000'000LL);
        Pump();
    });
}

void PutBack(CPropSheet& sheet, CMirelDevice& device) {
    PullOut(sheet, device);
    // The adapter's key, forgotten with that stop, is looked up again on the
    // real clock: the enumerator's budget is no part of this.
    const int64_t now = mirel::clock::NowNs();
    mirel::clock::UseReal();
    ASSERT_EQ(device.GetAdapterKey(), kAdapterKey);
    mirel::clock::UseVirtual(now);
    IMM open = Event(1, NOTIFY_OPEN_DEVICE);
    DrvEventAnalayser::Card(&open, sizeof open, &sheet);
    Pump();
}

TEST_F(AgentSupervisionTest, ARestartAcrossAStoppedAgentEndsWithOneNewAgent) {
    const RestartCase cases[] = {
        {"a softphone chosen", Choose, true},
        {"MirelMonitor -reload", Reload, true},
        {"the adapter pulled out and put back", PutBack, true},
        {"two softphones chosen one after the other",
         [](CPropSheet& s, CMirelDevice& d) {
             Choose(s, d);
             Choose(s, d);
         },
         true},
        {"the adapter pulled out", PullOut, false},
        {"a softphone chosen, then the adapter pulled out",
         [](CPropSheet& s, CMirelDevice& d) {
             Choose(s, d);
             PullOut(s, d);
         },
         false},
    };
    for (const RestartCase& c : cases) {
        SCOPED_TRACE(c.what);
        Build();
        const pid_t old = Started(1);
        ASSERT_TRUE(Stop(old));
        LogCapture log;
        c.restart(*sheet_, *device_);
        EXPECT_TRUE(log.Has(kGaveUp));
        EXPECT_EQ(Agents().size(), 1u);  // none beside the stopped one
        ASSERT_EQ(kill(old, SIGCONT), 0);
        SettlesWith(old, c.wanted ? 2 : 1, c.wanted);
        EXPECT_EQ(Agents().size(), c.wanted ? 2u : 1u);
        EXPECT_EQ(device_->IsAppRunning(APM_APP_ID_AGENT) != 0, c.wanted);
        if (c.wanted) {
            EXPECT_TRUE(Runs(Agents().back()));
        }
        End();
    }
}

// The monitor starts while an agent is stopped: it asks that one to quit,
// gives up after the wait, and starts its own once that one has ended.
TEST_F(AgentSupervisionTest, AMonitorStartedBesideAStoppedAgentStartsItsOwnOnceThatOneEnds) {
    ChildProcess old({TestProgram("app_peer"), "2"});
    ASSERT_EQ(old.ReadLine(), "ready 0");
    const pid_t old_pid = old.Pid();
    ASSERT_TRUE(old.Stop());
    LogCapture log;
    Build();
    EXPECT_TRUE(log.Has(kGaveUp));
    EXPECT_TRUE(Agents().empty());
    ASSERT_EQ(kill(old_pid, SIGCONT), 0);
    EXPECT_EQ(old.ReadLine(), "quit");
    EXPECT_EQ(old.Wait(), 0);
    SettlesWith(old_pid, 1, true);
    ASSERT_EQ(Agents().size(), 1u);
    EXPECT_TRUE(Runs(Agents()[0]));
    EXPECT_TRUE(device_->IsAppRunning(APM_APP_ID_AGENT));
}

}  // namespace
