/*
 * Exercises CDriverService with a scratch folder standing in for drive C and, once it is set, a
 * fake service back end, so no real driver is loaded. One test walks from install to uninstall and
 * checks the file and the answers after each step. The other runs Stop in a second thread while
 * the test's thread moves a virtual clock, which lets the full wait pass without real time.
 */
#include "common/driver_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/clock/wait_test_support.h"
#include "platform/win32/file_system.h"
#include "platform/win32/registry_test_support.h"
#include "platform/win32/service_control.h"
#include "platform/winbase/scoped_env_test_support.h"

namespace {

// A kernel host that knows one driver, which starts and either stops or
// refuses to stop.
class FakeHost : public mirel::win32::ServiceBackend {
  public:
    DWORD Start(const char*) override {
        state = SERVICE_RUNNING;
        return 0;
    }
    DWORD Stop(const char*) override {
        if (state != SERVICE_RUNNING) return ERROR_SERVICE_NOT_ACTIVE;
        // With stops false the control is still accepted, but the state stays running; this sends
        // CDriverService::Stop through its whole loop.
        if (stops) state = SERVICE_STOPPED;
        return 0;
    }
    DWORD Query(const char*, DWORD* s) override {
        ++queries;
        *s = state;
        return 0;
    }
    std::atomic<DWORD> state{SERVICE_STOPPED};
    bool stops = true;
    std::atomic<int> queries{0};
};

class DriverServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name into its argument, so this must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/mirel-drive-XXXXXX";
        drive_ = mkdtemp(tmpl);
        drive_env_.emplace("MIREL_DRIVE_C", drive_);
    }
    void TearDown() override {
        // The host is a local of the test body and is gone by now, so its registration is dropped
        // first.
        mirel::win32::SetServiceBackend(nullptr);
        drive_env_.reset();
        std::string cmd = "rm -rf " + drive_;
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    mirel::registry::TempRegistry reg_;
    std::string drive_;
    // Optional, because the variable can be set only after SetUp has made the folder, and must be
    // released before the folder is deleted.
    std::optional<mirel::win32::testing::ScopedEnv> drive_env_;
};

TEST_F(DriverServiceTest, InstallStartStopUninstall) {
    std::string sys_dir = drive_ + "/WINDOWS/system32/drivers";
    ASSERT_EQ(std::system(("mkdir -p " + sys_dir).c_str()), 0);
    std::string cwd = drive_ + "/setup";
    ASSERT_EQ(std::system(("mkdir -p " + cwd).c_str()), 0);
    std::ofstream(cwd + "/MrlRecAgent.sys") << "driver";
    // CopySys names its source without a folder, so the .sys file has to be in the current one.
    ASSERT_EQ(chdir(cwd.c_str()), 0);

    CDriverService svc("MrlRecAgent", "Recorder agent", SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL);
    EXPECT_EQ(svc.BinaryPath(), "C:\\WINDOWS\\system32\\drivers\\MrlRecAgent.sys");
    EXPECT_FALSE(svc.Exists());
    EXPECT_FALSE(svc.Start());
    EXPECT_TRUE(svc.Install());
    EXPECT_TRUE(std::ifstream(sys_dir + "/MrlRecAgent.sys").good());
    EXPECT_FALSE(svc.Create());  // exists already
    // Removing the copy makes the next check meaningful: a second copy would bring the file back.
    std::remove((sys_dir + "/MrlRecAgent.sys").c_str());
    EXPECT_TRUE(svc.Install());  // exists: nothing copied
    EXPECT_FALSE(std::ifstream(sys_dir + "/MrlRecAgent.sys").good());

    // vadov absent: the driver cannot run.
    EXPECT_FALSE(svc.Start());
    EXPECT_FALSE(svc.IsRunning());
    EXPECT_FALSE(svc.Stop());

    FakeHost host;
    // The host begins as stopped, so the next Start has to go through it and cannot return early.
    mirel::win32::SetServiceBackend(&host);
    EXPECT_TRUE(svc.Start());
    EXPECT_TRUE(svc.IsRunning());
    EXPECT_TRUE(svc.Stop());
    EXPECT_FALSE(svc.IsRunning());

    EXPECT_TRUE(svc.Uninstall());
    EXPECT_FALSE(svc.Exists());
    EXPECT_FALSE(svc.Uninstall());
    // Leaves the scratch folder before TearDown deletes it.
    ASSERT_EQ(chdir("/"), 0);
}

// A driver that accepts the stop control but never stops: ten queries,
// 100 ms apart on the clock, and the answer is 0, not 1.
TEST_F(DriverServiceTest, StopOfADriverThatDoesNotStopFails) {
    CDriverService svc("Stubborn", "Stubborn", SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL);
    // Create without CopySys is enough here, since the fake host never looks for a binary.
    ASSERT_TRUE(svc.Create());
    FakeHost host;
    host.stops = false;
    mirel::win32::SetServiceBackend(&host);
    ASSERT_TRUE(svc.Start());
    // Start queries the state as well, so the count restarts here to cover Stop alone.
    host.queries = 0;
    // The switch comes before the thread starts, or its first pause could run on the real clock.
    mirel::clock::UseVirtual(0);
    std::atomic<bool> done{false};
    BOOL result = TRUE;
    std::thread stopper([&] {
        result = svc.Stop();
        done = true;
    });
    EXPECT_TRUE(mirel::testing::WaitUntil("the service's stop", [&] {
        // each 100 ms pause ends when the clock is moved on
        if (mirel::clock::VirtualWaiterCount() > 0) mirel::clock::Advance(100'000'000);
        return done.load();
    }));
    // result is a plain variable written by the other thread; the join makes reading it below well
    // defined.
    stopper.join();
    mirel::clock::UseReal();
    EXPECT_FALSE(result);
    // Checked before IsRunning, which would add an eleventh query.
    EXPECT_EQ(host.queries.load(), 10);
    EXPECT_TRUE(svc.IsRunning());
}

}  // namespace
