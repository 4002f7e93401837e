/*
 * Runs real routines on system threads, on a KSystemThread and on the kernel's worker thread, then
 * compares what they recorded with what the caller sees. Each routine gets a pointer to data on
 * the test's stack, so a test that starts one waits for its end (on the thread object, with Wait
 * or with FlushWorkQueue) before it reads the results and returns.
 */
#include "platform/kernel/system_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/clock/wait_test_support.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/kit_thread.h"

namespace {

// The test must initialize stop before the thread starts. The -1 in irql is no real level, so a
// routine that never stored one fails the check.
struct Worker {
    KEVENT stop;
    std::atomic<int> irql{-1};
    std::atomic<int> loops{0};
};

void WorkerLoop(PVOID context) {
    auto* w = static_cast<Worker*>(context);
    w->irql = KeGetCurrentIrql();
    LARGE_INTEGER tick;
    tick.QuadPart = -10'000;  // 1 ms, real clock
    // The timed wait also paces the loop: a timeout counts a round, and any other status, such as
    // the signalled stop, ends it.
    while (KeWaitForSingleObject(&w->stop, Executive, KernelMode, FALSE, &tick) == STATUS_TIMEOUT)
        ++w->loops;
    PsTerminateSystemThread(STATUS_ALERTED);
    ADD_FAILURE() << "PsTerminateSystemThread returned";
}

TEST(SystemThreadTest, RunsAtPassiveAndStopsCleanlyThroughItsObject) {
    Worker w;
    KeInitializeEvent(&w.stop, NotificationEvent, FALSE);
    HANDLE handle;
    ULONG before = mirel::kernel::SystemThreadsRunning();
    ASSERT_EQ(
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WorkerLoop, &w),
        STATUS_SUCCESS);
    PVOID thread;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                        &thread, nullptr),
              STATUS_SUCCESS);
    // The reference taken above, not the handle, keeps the object usable for the wait and for
    // reading ExitStatus, until ObDereferenceObject.
    ZwClose(handle);
    ASSERT_TRUE(
        mirel::testing::WaitUntil("two loops of the thread", [&] { return w.loops.load() >= 2; }));
    KeSetEvent(&w.stop, 0, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<PETHREAD>(thread)->ExitStatus, STATUS_ALERTED);
    EXPECT_EQ(w.irql.load(), PASSIVE_LEVEL);
    // Read right after the wait, so the thread must leave the count no later than its object is
    // signalled.
    EXPECT_EQ(mirel::kernel::SystemThreadsRunning(), before);
    ObDereferenceObject(thread);
}

// The refused create never runs WorkerLoop, which would dereference the null context. The
// terminate call returns because the test's own thread was not started by the layer.
TEST(SystemThreadTest, CreatingAbovePassiveIsCaughtAndTerminateOutsideIsRefused) {
    mirel::kernel::IrqlViolationRecorder violations;
    {
        mirel::kernel::ScopedIrql dpc(DISPATCH_LEVEL);
        HANDLE handle;
        EXPECT_FALSE(NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr,
                                                     nullptr, WorkerLoop, nullptr)));
    }
    EXPECT_EQ(violations.Count(), 1);
    EXPECT_EQ(PsTerminateSystemThread(STATUS_SUCCESS), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PsGetCurrentThread(), PsGetCurrentThread());
    EXPECT_FALSE(PsGetCurrentThread()->SystemThread);
}

TEST(SystemThreadTest, KitThreadStartsWaitsAndReportsItsExit) {
    struct Ctx {
        KSystemThread* self;
        std::atomic<bool> ran{false};
    } ctx;
    KSystemThread thread;
    ctx.self = &thread;
    EXPECT_EQ(thread.Wait(), STATUS_SUCCESS);  // never started
    ASSERT_EQ(thread.Start(
                  [](PVOID c) {
                      auto* ctx = static_cast<Ctx*>(c);
                      ctx->ran = true;
                      ctx->self->Terminate(STATUS_CANCELLED);
                  },
                  &ctx),
              STATUS_SUCCESS);
    // Wait reports how the wait went, not how the thread ended; STATUS_CANCELLED shows up only in
    // ExitStatus.
    EXPECT_EQ(thread.Wait(), STATUS_SUCCESS);
    EXPECT_TRUE(ctx.ran.load());
    EXPECT_EQ(thread.ExitStatus(), STATUS_CANCELLED);
}

TEST(WorkQueueTest, ItemsRunInOrderAtPassiveLevel) {
    struct Entry {
        WORK_QUEUE_ITEM item;
        std::vector<int>* order;
        int number;
    };
    std::vector<int> order;
    // Sized once up front: the queue keeps pointers into these elements, so the vector must not
    // reallocate.
    std::vector<Entry> entries(5);
    for (int i = 0; i < 5; ++i) {
        entries[i].order = &order;
        entries[i].number = i;
        ExInitializeWorkItem(
            &entries[i].item,
            [](PVOID p) {
                auto* e = static_cast<Entry*>(p);
                EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
                e->order->push_back(e->number);
            },
            &entries[i]);
    }
    {
        mirel::kernel::ScopedIrql dpc(DISPATCH_LEVEL);  // queuing is allowed here
        for (auto& e : entries) ExQueueWorkItem(&e.item, DelayedWorkQueue);
    }
    // Called after the scope has ended, since flushing waits and needs PASSIVE_LEVEL.
    mirel::kernel::FlushWorkQueue();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
