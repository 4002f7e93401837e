#include "common/stop_signals.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/desktop/desktop_test_support.h"

namespace {

using mirel::desktop::testing::ChildProcess;
using mirel::desktop::testing::TestProgram;

// A stop signal at each moment of a program's life (common/peer/stop_peer):
// what the program goes on to do, the first and, when it does not end by
// itself, a second signal, and how it ends.
struct StopCase {
    const char* moment;
    const char* then;
    int first;
    int second;  // 0: none sent
    int status;  // exit status, or 128 + the signal that ended it
    bool quit;   // its message loop took the quit request
};

const StopCase kStopCases[] = {
    // Its start-up check fails after the signal: main returns, and exit goes on.
    {"starting", "return", SIGTERM, 0, 3, false},
    // The window made after the signal takes the quit request as it comes.
    {"starting", "loop", SIGTERM, 0, 0, true},
    {"starting", "loop", SIGINT, 0, 0, true},
    {"window", "loop", SIGTERM, 0, 0, true},
    {"window", "loop", SIGINT, 0, 0, true},
    // The manager gone: the program ends as it was ending.
    {"gone", "return", SIGTERM, 0, 3, false},
    {"gone", "return", SIGINT, 0, 3, false},
    // A program that does not end: the second signal ends it at once.
    {"starting", "hang", SIGTERM, SIGTERM, 128 + SIGTERM, false},
    {"window", "hang", SIGINT, SIGINT, 128 + SIGINT, false},
    {"window", "hang", SIGTERM, SIGINT, 128 + SIGINT, false},
    {"gone", "hang", SIGINT, SIGTERM, 128 + SIGTERM, false},
};

class StopSignalsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { mirel::desktop::testing::PrivatePipeDir(); }
};

// Each moment's signal ends the program: exit is never held up by the thread
// that takes the signals, and a second signal works as Ctrl-C again does.
TEST_F(StopSignalsTest, ASignalAtEveryMomentEndsTheProgram) {
    for (const StopCase& c : kStopCases) {
        SCOPED_TRACE(std::string(c.moment) + " then " + c.then + ", signal " +
                     std::to_string(c.first) + ", then " + std::to_string(c.second));
        ChildProcess peer({TestProgram("stop_peer"), c.moment, c.then});
        ASSERT_EQ(peer.ReadLine(), std::string("at ") + c.moment);
        ASSERT_EQ(kill(peer.Pid(), c.first), 0);
        ASSERT_EQ(kill(peer.Pid(), SIGUSR1), 0);
        ASSERT_EQ(peer.ReadLine(), "taken");
        if (c.second != 0) {
            ASSERT_EQ(kill(peer.Pid(), c.second), 0);
        }
        const std::string last = c.quit ? peer.ReadLine() : "";
        EXPECT_EQ(peer.Wait(), c.status);
        EXPECT_EQ(last, c.quit ? "quit" : "");
    }
}

}  // namespace
