// Test helpers for the bus and pipe tests: a private pipe directory per test,
// polling waits, a bus.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "common/ibus.h"
#include "common/ibus_thread_impl.h"
#include "common/npipe.h"
#include "platform/clock/wait_test_support.h"
#include "platform/winbase/scoped_env_test_support.h"

// Waits until done() holds and, when given, while alive() does (a peer
// process); the bound only turns a fault into a failure instead of a hang.
inline bool WaitUntilTrue(
    const std::function<bool()>& done, const std::function<bool()>& alive = [] { return true; }) {
    return mirel::testing::WaitUntil("a pipe or bus test's condition", done, alive);
}

// Waits until pipe's connected flag is clear.
inline bool WaitDisconnected(NPipe* pipe) {
    return WaitUntilTrue([pipe] {
        int connected = 1;
        NPipeIsConnected(pipe, &connected);
        return connected == 0;
    });
}

// Connects pipe to name, retrying while the server comes up (and, when
// given, while alive() says it still runs).
inline bool ConnectRetrying(
    NPipe* pipe, const char* name, const std::function<bool()>& alive = [] { return true; }) {
    return WaitUntilTrue(
        [&] {
            int connected = 0;
            NPipeConnect(pipe, name, &connected);
            return connected == 1;
        },
        alive);
}

// A bus with the threaded implementation, started or not.
struct TestBus {
    explicit TestBus(uint32_t period_ms = 0, bool init = true) {
        iBusThreadImplCreate(&impl, period_ms);
        bus = iBusCreate(impl);
        if (init) iBusInit(bus);
    }
    ~TestBus() { Destroy(); }
    void Destroy() {
        if (bus == nullptr) return;
        iBusDeinit(bus);
        iBusDestroy(bus);
        iBusThreadImplDestroy(&impl);
        bus = nullptr;
    }
    TestBus(const TestBus&) = delete;
    TestBus& operator=(const TestBus&) = delete;

    iBusImplementation impl{};
    iBus* bus = nullptr;
};

class PipeDirFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mirel-npipe-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        env_.emplace("MIREL_PIPE_DIR", dir_);
    }
    void TearDown() override {
        env_.reset();
        std::string cmd = "rm -rf " + dir_;
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string dir_;
    std::optional<mirel::win32::testing::ScopedEnv> env_;
};
