/*
 * Checks events through the public handle functions: how the two reset modes answer repeated
 * waits, how bad arguments fail, and how a signal from another thread ends a wait on several
 * events.
 */
#include "platform/win32/event.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(EventTest, ManualAndAutoResetAndTimeouts) {
    HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE autor = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(manual, nullptr);
    ASSERT_NE(autor, nullptr);

    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    // An auto-reset event satisfies one wait and resets.
    EXPECT_EQ(WaitForSingleObject(autor, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autor, 0), WAIT_TIMEOUT);
    // A manual-reset event stays set until reset.
    ASSERT_TRUE(SetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    // The wait before left the event set, so this one succeeds without using its 10 ms.
    EXPECT_EQ(WaitForSingleObject(manual, 10), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 5), WAIT_TIMEOUT);

    // With several signalled, the lowest index wins.
    SetEvent(manual);
    SetEvent(autor);
    HANDLE both[2] = {autor, manual};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
    // The first wait reset autor at index 0, so manual at index 1 now answers.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);

    EXPECT_TRUE(CloseHandle(manual));
    EXPECT_TRUE(CloseHandle(autor));
}

TEST(EventTest, BadHandlesFail) {
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(ev));
    // The handle is already gone, so a second close must fail and leave an error code.
    EXPECT_FALSE(CloseHandle(ev));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_FAILED);
    EXPECT_FALSE(SetEvent(ev));
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "Named"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    HANDLE h[2] = {nullptr, nullptr};
    EXPECT_EQ(WaitForMultipleObjects(0, h, FALSE, 0), WAIT_FAILED);
}

TEST(EventTest, SetFromAnotherThreadWakesAWaitOnSeveral) {
    HANDLE a = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE b = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::thread setter([b] {
        // The delay makes it likely that the main thread is already waiting; if not, the event
        // stays set and the wait still succeeds.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SetEvent(b);
    });
    HANDLE both[2] = {a, b};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 5000), WAIT_OBJECT_0 + 1);
    // The thread may still be inside SetEvent, so b is closed only after it ends.
    setter.join();
    CloseHandle(a);
    CloseHandle(b);
}

}  // namespace
