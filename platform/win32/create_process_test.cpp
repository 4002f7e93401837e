#include "platform/win32/create_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/clock/wait_test_support.h"

namespace {

TEST(CreateProcess, CommandLineSplitsAsTheRunTimeDoes) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"", {}},
        {"  prog  a\tb ", {"prog", "a", "b"}},
        {"\"C:\\Program Files\\Mirel\\MirelAgent\" -x",
         {"C:\\Program Files\\Mirel\\MirelAgent", "-x"}},
        {"a\\\\b c\\d", {"a\\\\b", "c\\d"}},    // backslashes not before a quote stay
        {"say \\\"hi\\\"", {"say", "\"hi\""}},  // \" is a quote
        {"x\\\\\"y z\"", {"x\\y z"}},           // \\" is a backslash, then a quote opens
        {"\"\"", {""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mirel::win32::SplitCommandLine(c.line), c.words) << c.line;
    }
}

TEST(CreateProcess, RefusesWhatCannotRun) {
    PROCESS_INFORMATION info{};
    STARTUPINFOA startup{sizeof(STARTUPINFOA)};
    EXPECT_FALSE(CreateProcessA(nullptr, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                &startup, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    char line[] = "\"/nonexistent/prog\"";
    EXPECT_FALSE(CreateProcessA("/nonexistent/prog", line, nullptr, nullptr, FALSE, 0, nullptr,
                                nullptr, &startup, &info));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    char etc[] = "/etc/hostname";
    EXPECT_FALSE(CreateProcessA(nullptr, etc, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                &startup, &info));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    char ok[] = "true";
    ASSERT_TRUE(CreateProcessA("/bin/true", ok, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &info));
    EXPECT_GT(info.dwProcessId, 0u);
}

// A child is asked of and signalled as long as it runs, and never once it
// has ended; a number that is no child started here (this process, a
// process forked here without CreateProcessA) is never signalled.
TEST(CreateProcess, OnlyAChildThatStillRunsIsSignalled) {
    PROCESS_INFORMATION info{};
    STARTUPINFOA startup{sizeof(STARTUPINFOA)};
    // Runs until it is ended (the bound only keeps a failed test from
    // leaving it behind for long).
    char line[] = "sleep 600";
    ASSERT_TRUE(CreateProcessA("/bin/sleep", line, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &info));
    const DWORD child = info.dwProcessId;
    EXPECT_TRUE(mirel::win32::ChildProcessRuns(child));
    EXPECT_TRUE(mirel::win32::SignalChildProcess(child, 0));
    EXPECT_TRUE(mirel::win32::SignalChildProcess(child, SIGKILL));
    EXPECT_TRUE(mirel::testing::WaitUntil("the child's end",
                                          [&] { return !mirel::win32::ChildProcessRuns(child); }));
    EXPECT_FALSE(mirel::win32::SignalChildProcess(child, SIGKILL));

    EXPECT_FALSE(mirel::win32::ChildProcessRuns(static_cast<DWORD>(getpid())));
    EXPECT_FALSE(mirel::win32::SignalChildProcess(static_cast<DWORD>(getpid()), SIGKILL));
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        pause();
        _exit(0);
    }
    EXPECT_FALSE(mirel::win32::SignalChildProcess(static_cast<DWORD>(other), SIGKILL));
    kill(other, SIGKILL);
    int status = 0;
    EXPECT_EQ(waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFSIGNALED(status));
}

}  // namespace
