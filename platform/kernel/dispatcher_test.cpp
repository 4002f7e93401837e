/*
 * Runs the waitable objects through real threads while time-outs follow a virtual clock, which the
 * fixture installs for each test and takes away afterwards. Most checks pair a blocking wait in a
 * helper thread with a signal from the test's thread, then read the object's state to see what the
 * wait consumed. A zero time-out serves as a probe that tests an object without blocking, and it
 * takes the signal of a synchronization event when there is one. Short real sleeps give a thread
 * that should stay blocked the chance to show that it did not.
 */
#include "platform/kernel/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/clock/wait_test_support.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/spin_lock.h"

namespace {

using mirel::kernel::IrqlViolationRecorder;

// Kernel intervals count units of 100 ns and are relative when negative: 100 ms becomes -1,000,000
// units, which is the 100,000,000 ns that the clock's Advance has to cover.
LARGE_INTEGER Relative(int64_t ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10'000;
    return t;
}

// With the default nullptr the wait has no time-out, so a signal that fails to come hangs the test
// instead of failing it.
NTSTATUS Wait(PVOID object, LARGE_INTEGER* timeout = nullptr) {
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, timeout);
}

class DispatcherTest : public ::testing::Test {
  protected:
    void SetUp() override { mirel::clock::UseVirtual(1'000'000'000); }
    // The clock is shared by the whole process, so the real one is put back for whatever test runs
    // next.
    void TearDown() override { mirel::clock::UseReal(); }
};

TEST_F(DispatcherTest, NotificationEventReleasesEveryWaiterAndStaysSet) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<int> woke{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (Wait(&event) == STATUS_SUCCESS) ++woke;
        });
    // The waiters may not have begun to wait yet. That does no harm: a notification event stays
    // set, so a late thread passes straight through, and the previous state is 0 either way.
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woke.load(), 3);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(KeResetEvent(&event), 1);
    LARGE_INTEGER zero{};
    EXPECT_EQ(Wait(&event, &zero), STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, SynchronizationEventReleasesOneWaiterPerSet) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<int> woke{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            Wait(&event);
            ++woke;
        });
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    ASSERT_TRUE(mirel::testing::WaitUntil("the waiter woken", [&] { return woke.load() >= 1; }));
    // A real sleep, as virtual time stands still here. It gives the second thread time to wake if
    // one set had wrongly released both.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(woke.load(), 1);
    EXPECT_EQ(KeReadStateEvent(&event), 0);  // taken by the waiter
    // The second set has to follow the check that the first was consumed. Two sets in a row on an
    // event still signalled would count as one, and one thread would wait for ever in the join
    // below.
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woke.load(), 2);
    // Set with nobody waiting: stays set until one wait takes it.
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER zero{};
    // The first probe succeeds and resets the event as it does so, which is why the same probe
    // then times out.
    EXPECT_EQ(Wait(&event, &zero), STATUS_SUCCESS);
    EXPECT_EQ(Wait(&event, &zero), STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, TimeOutEndsWhenVirtualTimePassesIt) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // STATUS_PENDING stands for "still waiting" until the thread stores the wait's own result.
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread waiter([&] {
        LARGE_INTEGER timeout = Relative(100);
        result = Wait(&event, &timeout);
    });
    // Time moves only once the wait counts its time-out from now.
    ASSERT_TRUE(mirel::testing::WaitForClockWaiters());
    // 99 ms of the 100 ms pass first and the wait must hold; the last 1 ms then brings it exactly
    // to its due time.
    mirel::clock::Advance(99'000'000);
    EXPECT_EQ(result.load(), STATUS_PENDING);
    mirel::clock::Advance(1'000'000);
    waiter.join();
    EXPECT_EQ(result.load(), STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, BlockingWaitAtDispatchLevelIsCaught) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    IrqlViolationRecorder violations;
    KIRQL old;
    // Taking the spin lock raises this thread to DISPATCH_LEVEL, the level at which a blocking
    // wait is forbidden.
    KeAcquireSpinLock(&lock, &old);
    // Would block for ever: refused at once.
    EXPECT_EQ(Wait(&event), STATUS_UNSUCCESSFUL);
    EXPECT_STREQ(violations.LastCall(), "KeWaitForSingleObject");
    LARGE_INTEGER interval = Relative(1);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_UNSUCCESSFUL);
    // A zero time-out only tests the state and is allowed.
    LARGE_INTEGER zero{};
    EXPECT_EQ(Wait(&event, &zero), STATUS_TIMEOUT);
    KeReleaseSpinLock(&lock, old);
    // One violation from the endless wait and one from the delay; the zero time-out added none.
    EXPECT_EQ(violations.Count(), 2);
}

TEST_F(DispatcherTest, MutexIsRecursiveForItsOwnerAndExcludesOthers) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    EXPECT_EQ(KeWaitForMutexObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // The owner now holds the mutex twice, so it takes two releases to free it.
    EXPECT_EQ(Wait(&mutex), STATUS_SUCCESS);  // recursive
    std::atomic<bool> other_got{false};
    std::thread other([&] {
        Wait(&mutex);
        other_got = true;
        // Ownership belongs to the thread, so the one that got the mutex must also release it.
        KeReleaseMutex(&mutex, FALSE);
    });
    KeReleaseMutex(&mutex, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(other_got.load());  // still held once
    KeReleaseMutex(&mutex, FALSE);
    other.join();
    EXPECT_TRUE(other_got.load());
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST_F(DispatcherTest, SemaphoreCountsUnitsAndWaitAnyReportsTheIndex) {
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 0, 2);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Adds both units at once, from 0 up to the limit of 2; the result is the count before.
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 2, FALSE), 0);
    PVOID objects[2] = {&event, &semaphore};
    LARGE_INTEGER zero{};
    EXPECT_EQ(
        KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
        STATUS_WAIT_0 + 1);
    // The event at index 0 was not set, so the wait was satisfied by index 1 and took one unit: 2
    // - 1 = 1.
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);
    // WaitAll needs both.
    EXPECT_EQ(
        KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
        STATUS_TIMEOUT);
    // The failed WaitAll must have left the remaining unit alone, or the next WaitAll could not
    // succeed once the event is set.
    KeSetEvent(&event, 0, FALSE);
    EXPECT_EQ(
        KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
        STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 0);
}

TEST_F(DispatcherTest, FastMutexRaisesToApcLevelAndSerialises) {
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    // Deliberately not atomic: the fast mutex alone keeps the increments apart, so a lost update
    // shows as a total below 4 * 2000 = 8000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                ExAcquireFastMutex(&mutex);
                EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
                counter = counter + 1;
                ExReleaseFastMutex(&mutex);
                EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8000);
    EXPECT_TRUE(ExTryToAcquireFastMutex(&mutex));
    // The attempt comes from another thread while this one holds the mutex, and it must fail at
    // once rather than wait. The join keeps the mutex held until the attempt is over.
    std::thread([&] { EXPECT_FALSE(ExTryToAcquireFastMutex(&mutex)); }).join();
    ExReleaseFastMutex(&mutex);
}

TEST_F(DispatcherTest, EventHandleIsReferencedByTypeAndClosed) {
    HANDLE handle;
    ASSERT_EQ(ZwCreateEvent(&handle, EVENT_ALL_ACCESS, nullptr, SynchronizationEvent, FALSE),
              STATUS_SUCCESS);
    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode,
                                        &object, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    // The reference outlives the handle.
    KeSetEvent(static_cast<PKEVENT>(object), 0, FALSE);
    EXPECT_EQ(KeReadStateEvent(static_cast<PKEVENT>(object)), 1);
    // Drops the last reference, the handle's own having gone with ZwClose. The old handle value
    // must then fail both as a lookup and as a second close.
    ObDereferenceObject(object);
    EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *ExEventObjectType, UserMode, &object, nullptr),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
}

}  // namespace
