/*
 * Drives the DPC queue, OwnDpcs and kernel timers with DPC routines that write what they saw into
 * data on the test's stack. Off the virtual clock, a test flushes the queue or ends an OwnDpcs
 * scope before it reads those results. The TimerTest cases move a virtual clock by hand, and
 * Advance returns only after the DPCs of the expired timers have run, so counts and times are
 * exact. Gate DPCs keep the DPC thread busy where a test needs others to stay queued. The clock
 * mode outlives a test, so the fixture puts the real clock back.
 */
#include "platform/kernel/timer_dpc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/clock/wait_test_support.h"
#include "platform/kernel/irql.h"

namespace {

constexpr int64_t kMs = 1'000'000;

// Kernel due times count 100 ns units and are negative when relative: Relative(20) gives -200'000.
// Advance takes nanoseconds instead, hence kMs.
LARGE_INTEGER Relative(int64_t ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10'000;
    return t;
}

// What a DPC saw when it ran.
struct Seen {
    std::atomic<int> runs{0};
    std::atomic<int> irql{-1};
    std::atomic<int64_t> at_ns{-1};
    // Not atomic, so read it only after a flush: the queue's lock then orders the DPC's write
    // before the read.
    std::thread::id thread;
};

void Record(PKDPC, PVOID context, PVOID, PVOID) {
    auto* seen = static_cast<Seen*>(context);
    seen->irql = KeGetCurrentIrql();
    seen->at_ns = mirel::clock::NowNs();
    seen->thread = std::this_thread::get_id();
    // Counted last, so whoever sees the new count also sees the level and time stored above.
    ++seen->runs;
}

class TimerTest : public ::testing::Test {
  protected:
    void SetUp() override { mirel::clock::UseVirtual(t0_); }
    void TearDown() override {
        // The test's timers and DPCs lived on its stack, so none may stay queued. The count below
        // catches a timer that a test left set.
        KeFlushQueuedDpcs();
        EXPECT_EQ(mirel::kernel::TimersSet(), 0u);
        mirel::clock::UseReal();
    }
    const int64_t t0_ = 5'000'000'000;
};

TEST(DpcTest, QueuedFromAThreadRunsAtDispatchOnTheDpcThread) {
    Seen seen;
    KDPC dpc;
    KeInitializeDpc(&dpc, Record, &seen);
    std::thread queuing([&] {
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    });
    queuing.join();
    KeFlushQueuedDpcs();
    EXPECT_EQ(seen.runs.load(), 1);
    EXPECT_EQ(seen.irql.load(), DISPATCH_LEVEL);
    // The flush waits for the DPC thread; it does not run the DPC on the calling thread.
    EXPECT_NE(seen.thread, std::this_thread::get_id());
}

struct Serial {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<int> order;  // written by DPCs only, one at a time
};
// The DPC's context points back at its own element, so a vector of these must not reallocate once
// the DPCs are initialized.
struct Numbered {
    KDPC dpc;
    Serial* serial;
    int number;
};

void OneAtATime(PKDPC, PVOID context, PVOID, PVOID) {
    auto* n = static_cast<Numbered*>(context);
    // fetch_add returns the count before this DPC entered; anything but 0 means another one is
    // still inside. The yield below widens the window in which an overlap would show.
    if (n->serial->inside.fetch_add(1) != 0) ++n->serial->overlaps;
    std::this_thread::yield();
    n->serial->order.push_back(n->number);
    --n->serial->inside;
}

TEST(DpcTest, RunOneAtATimeInQueueOrderAndQueueOnce) {
    Serial serial;
    std::vector<Numbered> dpcs(40);
    for (int i = 0; i < 40; ++i) {
        dpcs[i].serial = &serial;
        dpcs[i].number = i;
        KeInitializeDpc(&dpcs[i].dpc, OneAtATime, &dpcs[i]);
    }
    std::thread a([&] {
        for (int i = 0; i < 40; i += 2) KeInsertQueueDpc(&dpcs[i].dpc, nullptr, nullptr);
    });
    // Joined before b starts, so the even DPCs are all queued ahead of the odd ones, though the
    // DPC thread may already be running some.
    a.join();
    std::thread b([&] {
        for (int i = 1; i < 40; i += 2) KeInsertQueueDpc(&dpcs[i].dpc, nullptr, nullptr);
    });
    b.join();
    KeFlushQueuedDpcs();
    EXPECT_EQ(serial.overlaps.load(), 0);
    ASSERT_EQ(serial.order.size(), 40u);
    // Each thread's DPCs keep their order.
    std::vector<int> evens, odds;
    for (int n : serial.order) (n % 2 ? odds : evens).push_back(n);
    EXPECT_TRUE(std::is_sorted(evens.begin(), evens.end()));
    EXPECT_TRUE(std::is_sorted(odds.begin(), odds.end()));

    // A DPC queued twice before it runs runs once; a removed one not at all.
    Seen seen;
    KDPC gate, dpc;
    KEVENT release;
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    KeInitializeDpc(&dpc, Record, &seen);
    KeInitializeDpc(
        &gate,
        [](PKDPC, PVOID e, PVOID, PVOID) {
            // Hold the DPC thread so the next DPC stays queued.
            LARGE_INTEGER zero{};
            // The gate runs at DISPATCH_LEVEL, where a thread must not block, so it polls the
            // event with a zero timeout.
            EXPECT_TRUE(mirel::testing::WaitUntil("the gate's release", [&] {
                return KeWaitForSingleObject(e, Executive, KernelMode, FALSE, &zero) ==
                       STATUS_SUCCESS;
            }));
        },
        &release);
    // Queued first and at equal importance, the gate holds back the next DPC whether or not the
    // DPC thread has picked the gate up yet.
    KeInsertQueueDpc(&gate, nullptr, nullptr);
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    KeSetEvent(&release, 0, FALSE);
    // A flush compares DPCs queued with DPCs finished, and a removal counts as finished. Here
    // three are queued (the gate, and dpc twice) and three finish (one removal, two runs); without
    // counting the removal this wait would not end.
    KeFlushQueuedDpcs();
    EXPECT_EQ(seen.runs.load(), 1);
}

// What a DPC run for OwnDpcs saw.
struct OwnSeen {
    Serial serial;
    std::vector<std::thread::id> threads;  // written by DPCs only
    std::vector<bool> dpcThread;
};
struct OwnNumbered {
    KDPC dpc;
    OwnSeen* seen;
    int number;
};

void OwnRecord(PKDPC, PVOID context, PVOID, PVOID) {
    auto* n = static_cast<OwnNumbered*>(context);
    if (n->seen->serial.inside.fetch_add(1) != 0) ++n->seen->serial.overlaps;
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    n->seen->serial.order.push_back(n->number);
    n->seen->threads.push_back(std::this_thread::get_id());
    // True on the test's own thread too while the end of an OwnDpcs scope runs DPCs there.
    n->seen->dpcThread.push_back(mirel::kernel::IsDpcThread());
    --n->seen->serial.inside;
}

TEST(DpcTest, OwnDpcsRunOnTheQueuingThreadAfterTheDpcThreadsOne) {
    // OwnDpcs runs DPCs on its own thread only on the real clock; on the virtual clock the DPC
    // thread would run them and the thread checks below would fail.
    mirel::clock::UseReal();
    OwnSeen seen;
    std::vector<OwnNumbered> dpcs(4);
    for (int i = 0; i < 4; ++i) {
        dpcs[i].seen = &seen;
        dpcs[i].number = i;
        KeInitializeDpc(&dpcs[i].dpc, OwnRecord, &dpcs[i]);
    }
    // The DPC thread idle (started, and asleep once its last DPC has run):
    // the DPCs queued in the scope run at its end, on this thread, as DPCs,
    // in queue order.
    Seen warm;
    KDPC first;
    KeInitializeDpc(&first, Record, &warm);
    // The first DPC ever queued starts the DPC thread, and a starting thread looks at the queue
    // before it sleeps. Without this warm-up it could take the scope's DPCs without being woken.
    std::thread([&] { KeInsertQueueDpc(&first, nullptr, nullptr); }).join();
    KeFlushQueuedDpcs();
    {
        mirel::kernel::OwnDpcs own;
        KeInsertQueueDpc(&dpcs[0].dpc, nullptr, nullptr);
        KeInsertQueueDpc(&dpcs[1].dpc, nullptr, nullptr);
    }
    ASSERT_EQ(seen.serial.order, (std::vector<int>{0, 1}));
    EXPECT_EQ(seen.threads[0], std::this_thread::get_id());
    EXPECT_EQ(seen.threads[1], std::this_thread::get_id());
    EXPECT_TRUE(seen.dpcThread[0] && seen.dpcThread[1]);
    // The scope's end marks this thread as the DPC thread and raises its level only while it runs
    // the DPCs; both must be undone.
    EXPECT_FALSE(mirel::kernel::IsDpcThread());
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // The DPC thread running one that another thread queued: the scope's
    // DPCs run after it, never beside it, and all have run at its end.
    KDPC gate;
    KEVENT entered, release;
    KeInitializeEvent(&entered, NotificationEvent, FALSE);
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    struct Gate {
        PKEVENT entered, release;
        Serial* serial;
    } g{&entered, &release, &seen.serial};
    KeInitializeDpc(
        &gate,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto* g = static_cast<Gate*>(context);
            // The gate shares the counter with the numbered DPCs, so one of them run beside it
            // counts as an overlap.
            if (g->serial->inside.fetch_add(1) != 0) ++g->serial->overlaps;
            KeSetEvent(g->entered, 0, FALSE);
            EXPECT_TRUE(mirel::testing::WaitUntil("the gate's release", [g] {
                LARGE_INTEGER zero{};
                return KeWaitForSingleObject(g->release, Executive, KernelMode, FALSE, &zero) ==
                       STATUS_SUCCESS;
            }));
            g->serial->order.push_back(-1);
            --g->serial->inside;
        },
        &g);
    std::thread([&] { KeInsertQueueDpc(&gate, nullptr, nullptr); }).join();
    LARGE_INTEGER bound = Relative(10'000);
    // The gate must be running before the scope opens; if it were still queued, the scope's end
    // could run it on this thread. The 10 s bound turns a gate that never starts into a failure
    // instead of a hang.
    ASSERT_EQ(KeWaitForSingleObject(&entered, Executive, KernelMode, FALSE, &bound),
              STATUS_SUCCESS);
    {
        mirel::kernel::OwnDpcs own;
        KeInsertQueueDpc(&dpcs[2].dpc, nullptr, nullptr);
        KeInsertQueueDpc(&dpcs[3].dpc, nullptr, nullptr);
        // Set inside the scope because the scope's end waits for the running gate.
        KeSetEvent(&release, 0, FALSE);
    }
    // The -1 is the gate's place in the order. The threads of 2 and 3 are left unchecked: once the
    // gate is done, the DPC thread looks at the queue again and may take them itself.
    EXPECT_EQ(seen.serial.order, (std::vector<int>{0, 1, -1, 2, 3}));
    EXPECT_EQ(seen.serial.overlaps.load(), 0);
}

TEST(DpcTest, ADpcThatLeavesItsLevelChangedIsReported) {
    mirel::kernel::IrqlViolationRecorder violations;
    KDPC lowers, raises;
    KeInitializeDpc(
        &lowers, [](PKDPC, PVOID, PVOID, PVOID) { KeLowerIrql(PASSIVE_LEVEL); }, nullptr);
    KeInitializeDpc(
        &raises,
        [](PKDPC, PVOID, PVOID, PVOID) {
            KIRQL old;
            KeRaiseIrql(HIGH_LEVEL, &old);
        },
        nullptr);
    KeInsertQueueDpc(&lowers, nullptr, nullptr);
    KeInsertQueueDpc(&raises, nullptr, nullptr);
    KeFlushQueuedDpcs();
    // One violation for each DPC: the first returns below DISPATCH_LEVEL, the second above it. The
    // level is put right after each, so the first does not affect the second.
    EXPECT_EQ(violations.Count(), 2);
    EXPECT_STREQ(violations.LastCall(), "end of a DPC");
    // The DPC thread is back at DISPATCH_LEVEL for the next one.
    Seen seen;
    KDPC dpc;
    KeInitializeDpc(&dpc, Record, &seen);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    KeFlushQueuedDpcs();
    EXPECT_EQ(seen.irql.load(), DISPATCH_LEVEL);
}

TEST_F(TimerTest, FiresAtItsDueTimeOnTheVirtualClock) {
    Seen seen;
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, Record, &seen);
    EXPECT_FALSE(KeSetTimer(&timer, Relative(20), &dpc));
    mirel::clock::Advance(19 * kMs);
    EXPECT_EQ(seen.runs.load(), 0);
    EXPECT_FALSE(KeReadStateTimer(&timer));
    mirel::clock::Advance(1 * kMs);
    // The advance returns after the DPC has run.
    EXPECT_EQ(seen.runs.load(), 1);
    EXPECT_EQ(seen.irql.load(), DISPATCH_LEVEL);
    // Exact because the second advance ends at the due time, 5'020'000'000 ns. During an advance
    // the clock already reads its end, so a single 25 ms advance would record 25 ms.
    EXPECT_EQ(seen.at_ns.load(), t0_ + 20 * kMs);
    EXPECT_TRUE(KeReadStateTimer(&timer));
    mirel::clock::Advance(100 * kMs);
    EXPECT_EQ(seen.runs.load(), 1);  // one-shot
}

TEST_F(TimerTest, CancelAndSetReportWhetherTheTimerWasSet) {
    Seen seen;
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, Record, &seen);
    EXPECT_FALSE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeSetTimer(&timer, Relative(10), &dpc));
    EXPECT_TRUE(KeSetTimer(&timer, Relative(30), &dpc));  // moved, not doubled
    // Reaches the first due time, 10 ms, which the second set replaced with 30 ms.
    mirel::clock::Advance(10 * kMs);
    EXPECT_EQ(seen.runs.load(), 0);
    EXPECT_TRUE(KeCancelTimer(&timer));
    mirel::clock::Advance(50 * kMs);
    EXPECT_EQ(seen.runs.load(), 0);
    EXPECT_FALSE(KeCancelTimer(&timer));
    // Set again after it expired: not set any more.
    KeSetTimer(&timer, Relative(5), &dpc);
    mirel::clock::Advance(5 * kMs);
    // Expiry took the one-shot timer out of the queue, so this set finds nothing to replace.
    EXPECT_FALSE(KeSetTimer(&timer, Relative(5), &dpc));
    EXPECT_TRUE(KeCancelTimer(&timer));
}

TEST_F(TimerTest, PeriodicTimerFiresOncePerPeriodCovered) {
    Seen seen;
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, Record, &seen);
    KeSetTimerEx(&timer, Relative(10), 10, &dpc);
    mirel::clock::Advance(35 * kMs);
    // The same KDPC serves every expiry and can be queued only once at a time, so three runs also
    // show that each DPC ran before the next expiry.
    EXPECT_EQ(seen.runs.load(), 3);  // at 10, 20 and 30 ms
    // The next expiry counts from the last due time, 30 + 10 = 40 ms, not from the end of the
    // previous advance, which would give 45.
    mirel::clock::Advance(5 * kMs);
    EXPECT_EQ(seen.runs.load(), 4);
    EXPECT_TRUE(KeCancelTimer(&timer));
}

TEST_F(TimerTest, TimersExpireInDueOrderAndWakeWaiters) {
    std::vector<int> order;
    struct Tagged {
        KTIMER timer;
        KDPC dpc;
        std::vector<int>* order;
        int tag;
    } timers[3];
    // Set out of order on purpose: tags 0, 1 and 2 are due at 30, 10 and 20 ms, so they must fire
    // as 1, 2, 0.
    int due_ms[3] = {30, 10, 20};
    for (int i = 0; i < 3; ++i) {
        timers[i].order = &order;
        timers[i].tag = i;
        KeInitializeTimerEx(&timers[i].timer, SynchronizationTimer);
        KeInitializeDpc(
            &timers[i].dpc,
            [](PKDPC, PVOID c, PVOID, PVOID) {
                auto* t = static_cast<Tagged*>(c);
                t->order->push_back(t->tag);
            },
            &timers[i]);
        KeSetTimer(&timers[i].timer, Relative(due_ms[i]), &timers[i].dpc);
    }
    std::atomic<NTSTATUS> waited{STATUS_PENDING};
    std::thread waiter([&] {
        // This wait may begin before or after the advance: a synchronization timer stays signalled
        // until a wait takes the signal.
        waited = KeWaitForSingleObject(&timers[0].timer, Executive, KernelMode, FALSE, nullptr);
    });
    mirel::clock::Advance(40 * kMs);
    waiter.join();
    EXPECT_EQ(waited.load(), STATUS_SUCCESS);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
}

TEST_F(TimerTest, TimerWithoutDpcSignalsOnlyAndSettingAtDispatchIsAllowed) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    mirel::kernel::IrqlViolationRecorder violations;
    {
        mirel::kernel::ScopedIrql dpc_level(DISPATCH_LEVEL);
        KeSetTimer(&timer, Relative(1), nullptr);
    }
    EXPECT_EQ(violations.Count(), 0);
    mirel::clock::Advance(1 * kMs);
    EXPECT_TRUE(KeReadStateTimer(&timer));
    // A due time already passed expires at once.
    LARGE_INTEGER past;
    past.QuadPart = 1;  // absolute, long ago
    // Setting clears the signal left by the first expiry, so the state read below comes from this
    // one. On the virtual clock the set call itself expires a timer already due, with no advance
    // needed.
    KeSetTimer(&timer, past, nullptr);
    EXPECT_TRUE(KeReadStateTimer(&timer));
}

TEST(RealClockTimerTest, FiresOnTheTimerThread) {
    mirel::clock::UseReal();
    Seen seen;
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, Record, &seen);
    KeSetTimer(&timer, Relative(5), &dpc);
    LARGE_INTEGER timeout = Relative(2000);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &timeout),
              STATUS_SUCCESS);
    // The timer queues its DPC before it wakes waiters, so a flush after the wait is sure to cover
    // it.
    KeFlushQueuedDpcs();
    EXPECT_EQ(seen.runs.load(), 1);
}

}  // namespace
