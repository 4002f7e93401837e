/*
 * Tests the thread objects, the lock, event and string helpers, and the pointer list through their
 * public functions, null arguments included. The thread test passes a Worker as the argument of
 * its procedures, which count their runs in it. The counts are read after a stop or a free has
 * joined the thread, so they are final by then. The list test repeats the same steps without and
 * with a lock and expects the same results.
 */
#include "common/os_layer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/os_thread.h"
#include "common/ptr_list.h"
#include "platform/clock/clock.h"
#include "platform/clock/wait_test_support.h"

namespace {

// Shared by the test and the thread it starts. The thread member is filled in before the start
// because LoopUntilStopped reads it, and the counters are atomic because the started thread raises
// them.
struct Worker {
    OsThread* thread = nullptr;
    std::atomic<int> passes{0};
    std::atomic<int> exits{0};
};

void LoopUntilStopped(void* arg) {
    Worker* w = static_cast<Worker*>(arg);
    // The flag is tested before each pass, so a stop that comes early enough leaves passes at 0.
    while (!OsThreadIsStopRequested(w->thread)) {
        ++w->passes;
        OsWaitObject(OsThreadGetStopEvent(w->thread), 1000);
    }
}

void ReturnAtOnce(void* arg) {
    ++static_cast<Worker*>(arg)->passes;
}

void CountExit(void* arg) {
    ++static_cast<Worker*>(arg)->exits;
}

TEST(OsThreadTest, StartStopAndRestart) {
    Worker w;
    w.thread = OsThreadCreate();
    ASSERT_NE(w.thread, nullptr);
    // Both calls are refused before the object is changed, so it can still be started below.
    EXPECT_EQ(OsThreadStart(nullptr, LoopUntilStopped, &w), OS_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(OsThreadStart(w.thread, nullptr, &w), OS_STATUS_BAD_ARGUMENT);

    // The running flag covers the thread from the start on, so a stop right
    // after the start is never lost; the stop event ends the wait: on the
    // virtual clock its time-out never comes, so the stop returning and one
    // pass show it.
    mirel::clock::UseVirtual();
    ASSERT_EQ(OsThreadStartEx(w.thread, LoopUntilStopped, CountExit, &w), OS_STATUS_OK);
    EXPECT_EQ(OsThreadIsRunning(w.thread), 1);
    // Refused while LoopUntilStopped has not returned, so ReturnAtOnce adds nothing to passes
    // here.
    EXPECT_EQ(OsThreadStart(w.thread, ReturnAtOnce, &w), OS_STATUS_WRONG_STATE);
    EXPECT_EQ(OsThreadStop(w.thread), OS_STATUS_OK);
    mirel::clock::UseReal();
    // It is 0 when the stop came before the loop's first test and 1 when it came later; a second
    // pass would need the wait to time out.
    EXPECT_LE(w.passes.load(), 1);
    EXPECT_EQ(OsThreadIsRunning(w.thread), 0);
    EXPECT_EQ(OsThreadIsStopRequested(w.thread), 0);
    EXPECT_EQ(w.exits.load(), 1);  // the stop joins, so the exit procedure has run

    // A finished object starts again; stopping one that ended returns at once.
    ASSERT_EQ(OsThreadStart(w.thread, ReturnAtOnce, &w), OS_STATUS_OK);
    // Waits for the procedure to end by itself, so that the stop below meets a thread that has
    // ended but is not joined yet.
    ASSERT_TRUE(mirel::testing::WaitUntil("the thread's end",
                                          [&] { return OsThreadIsRunning(w.thread) == 0; }));
    EXPECT_EQ(OsThreadStop(w.thread), OS_STATUS_OK);
    EXPECT_EQ(OsThreadFree(w.thread), OS_STATUS_OK);
    EXPECT_EQ(OsThreadStop(nullptr), OS_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(OsThreadIsStopRequested(nullptr), 0);

    // Freeing a running thread stops and joins it.
    Worker w2;
    w2.thread = OsThreadCreate();
    ASSERT_EQ(OsThreadStartEx(w2.thread, LoopUntilStopped, CountExit, &w2), OS_STATUS_OK);
    EXPECT_EQ(OsThreadFree(w2.thread), OS_STATUS_OK);
    // w2 lives on this stack and CountExit writes to it, so the free must have joined the thread
    // before the test returns.
    EXPECT_EQ(w2.exits.load(), 1);
}

TEST(OsLayerTest, LocksEventsAndWaits) {
    OsLock* lock = OsLockCreate();
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(OsLockAcquire(lock), OS_STATUS_OK);
    EXPECT_EQ(OsLockAcquire(lock), OS_STATUS_OK);  // recursive
    // Two acquires need two releases before the lock may be destroyed.
    EXPECT_EQ(OsLockRelease(lock), OS_STATUS_OK);
    EXPECT_EQ(OsLockRelease(lock), OS_STATUS_OK);
    EXPECT_EQ(OsLockDestroy(lock), OS_STATUS_OK);
    EXPECT_EQ(OsLockAcquire(nullptr), OS_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(OsLockDestroy(nullptr), OS_STATUS_BAD_ARGUMENT);

    HANDLE ev = OsEventCreate();
    ASSERT_NE(ev, nullptr);
    // A time-out of 0 only looks at the event's state and returns at once.
    EXPECT_EQ(OsWaitObject(ev, 0), OS_STATUS_TIMEOUT);
    EXPECT_EQ(OsEventSet(ev), OS_STATUS_OK);
    EXPECT_EQ(OsWaitObject(ev, 0), OS_STATUS_OK);
    EXPECT_EQ(OsWaitObject(ev, 0), OS_STATUS_OK);  // manual reset
    EXPECT_EQ(OsEventReset(ev), OS_STATUS_OK);
    EXPECT_EQ(OsWaitObject(ev, 0), OS_STATUS_TIMEOUT);
    EXPECT_EQ(OsCloseHandle(ev), OS_STATUS_OK);
    // The closed handle is not null, so it passes the argument check and it is the wait itself
    // that fails.
    EXPECT_EQ(OsWaitObject(ev, 0), OS_STATUS_WAIT_FAILED);
    EXPECT_EQ(OsEventSet(ev), OS_STATUS_WRONG_STATE);
    EXPECT_EQ(OsWaitObject(nullptr, 0), OS_STATUS_BAD_ARGUMENT);

    EXPECT_EQ(OsStrDup(""), nullptr);
    EXPECT_EQ(OsStrDup(nullptr), nullptr);
    char* copy = OsStrDup("VADOV");
    EXPECT_STREQ(copy, "VADOV");
    OsFree(copy);
}

int RemoveSecondAndStop(void* item, void* user) {
    int* seen = static_cast<int*>(user);
    ++*seen;
    (void)item;
    // Counts the call first: the first item gives 0 and stays, the second gives both flags, so it
    // is removed and the walk ends.
    return *seen == 2 ? PTRLIST_REMOVE | PTRLIST_STOP : 0;
}

TEST(PtrListTest, Operations) {
    for (int locked : {0, 1}) {
        PtrList* list = PtrListCreate(locked);
        ASSERT_NE(list, nullptr);
        // The list holds addresses of stack variables, so it must be ended with PtrListDestroy,
        // which leaves the items alone.
        int a = 1, b = 2, c = 3;
        EXPECT_EQ(PtrListAppend(list, &a), 1);
        EXPECT_EQ(PtrListAppend(list, &b), 1);
        EXPECT_EQ(PtrListAppend(list, &c), 1);
        EXPECT_EQ(PtrListIndexOf(list, &c), 2);
        EXPECT_EQ(PtrListGetAt(list, 1), &b);
        EXPECT_EQ(PtrListGetAt(list, 3), nullptr);
        EXPECT_EQ(PtrListRemoveAt(list, 0), &a);  // the oldest
        EXPECT_EQ(PtrListGetCount(list), 2u);
        // With a gone the list is b c, so index 2 is one past the end.
        EXPECT_EQ(PtrListRemoveAt(list, 2), nullptr);
        PtrListAppend(list, &a);  // b c a
        int seen = 0;
        PtrListForEach(list, RemoveSecondAndStop, &seen);
        // The walk saw b and c, removed c and stopped before a, which leaves b a.
        EXPECT_EQ(seen, 2);
        EXPECT_EQ(PtrListGetCount(list), 2u);
        EXPECT_EQ(PtrListIndexOf(list, &c), -1);
        EXPECT_EQ(PtrListGetAt(list, 1), &a);
        EXPECT_EQ(PtrListRemove(list, &a), 1);
        EXPECT_EQ(PtrListRemove(list, &a), 0);
        EXPECT_EQ(PtrListGetAt(list, 0), &b);
        PtrListDestroy(list);
    }
    PtrList* owning = PtrListCreate(0);
    // Items handed to PtrListDestroyAndFree must come from OsMalloc, as it gives them to OsFree.
    PtrListAppend(owning, OsMalloc(16));
    PtrListAppend(owning, OsMalloc(16));
    PtrListDestroyAndFree(owning);  // the sanitizer build sees a leak otherwise
    EXPECT_EQ(PtrListGetCount(nullptr), 0u);
    EXPECT_EQ(PtrListIndexOf(nullptr, nullptr), -1);
}

}  // namespace
