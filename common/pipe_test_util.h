// Test helpers for the pipe tests: a private pipe directory per test and a
// polling wait.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

inline bool WaitUntilTrue(const std::function<bool()>& done, int timeout_ms = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class PipeDirFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mirel-npipe-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("MIREL_PIPE_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("MIREL_PIPE_DIR");
        std::string cmd = "rm -rf " + dir_;
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string dir_;
};
