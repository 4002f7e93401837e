/*
 * Tests the spin locks' level changes, mutual exclusion and IRQL checks, then the interlocked list
 * and word operations. Locks are used on one thread except in the exclusion test, and an
 * IrqlViolationRecorder counts the calls made at a wrong level.
 */
#include "platform/kernel/spin_lock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/kernel/interlocked.h"
#include "platform/kernel/irql.h"

namespace {

using mirel::kernel::IrqlViolationRecorder;

TEST(SpinLockTest, RaisesToDispatchAndRestoresTheCallersLevel) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // DISPATCH_LEVEL is included as the case where acquiring has nothing to raise and releasing
    // nothing to lower.
    for (KIRQL start : {PASSIVE_LEVEL, APC_LEVEL, DISPATCH_LEVEL}) {
        mirel::kernel::ScopedIrql at(start);
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        EXPECT_EQ(old, start);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        EXPECT_TRUE(mirel::kernel::SpinLockHeldByCurrentThread(&lock));
        KeReleaseSpinLock(&lock, old);
        EXPECT_EQ(KeGetCurrentIrql(), start);
        EXPECT_FALSE(mirel::kernel::SpinLockHeldByCurrentThread(&lock));
    }
}

TEST(SpinLockTest, ExcludesOtherThreads) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long counter = 0;  // plain on purpose: only the lock protects it
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                KIRQL old;
                KeAcquireSpinLock(&lock, &old);
                counter = counter + 1;
                KeReleaseSpinLock(&lock, old);
            }
        });
    }
    for (auto& t : threads) t.join();
    // Four threads times 20000 rounds; an increment lost to a race would leave the sum lower.
    EXPECT_EQ(counter, 80000);
}

TEST(SpinLockTest, AtDpcLevelFormsNeedDispatchLevel) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    {
        IrqlViolationRecorder violations;
        // Made at PASSIVE_LEVEL on purpose. The check only reports, so the lock is still taken and
        // the release below finds its owner: one violation from each call.
        KeAcquireSpinLockAtDpcLevel(&lock);
        KeReleaseSpinLockFromDpcLevel(&lock);
        EXPECT_EQ(violations.Count(), 2);
        EXPECT_STREQ(violations.LastCall(), "KeReleaseSpinLockFromDpcLevel");
    }
    // A fresh recorder, so the two violations above do not enter the count of 0 expected at the
    // end.
    IrqlViolationRecorder violations;
    mirel::kernel::ScopedIrql dpc(DISPATCH_LEVEL);
    KeAcquireSpinLockAtDpcLevel(&lock);
    EXPECT_FALSE(KeTryToAcquireSpinLockAtDpcLevel(&lock));  // held already
    KeReleaseSpinLockFromDpcLevel(&lock);
    EXPECT_TRUE(KeTryToAcquireSpinLockAtDpcLevel(&lock));
    KeReleaseSpinLockFromDpcLevel(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(violations.Count(), 0);
}

TEST(SpinLockTest, AcquiringAboveDispatchIsAViolation) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    IrqlViolationRecorder violations;
    mirel::kernel::ScopedIrql high(HIGH_LEVEL);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    KeReleaseSpinLock(&lock, old);
    // Only the acquire checks the level; the release has no such check. As old is HIGH_LEVEL, the
    // pair neither raises nor lowers anything.
    EXPECT_EQ(violations.Count(), 1);
    EXPECT_EQ(KeGetCurrentIrql(), HIGH_LEVEL);
}

struct Item {
    LIST_ENTRY link;
    int value;
};

TEST(InterlockedTest, ListOperationsReportThePreviousEnds) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    LIST_ENTRY head;
    InitializeListHead(&head);
    Item a{{}, 1}, b{{}, 2}, c{{}, 3};
    // An insert returns the entry that was at that end before, or nullptr when the list was empty.
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &a.link, &lock), nullptr);
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &b.link, &lock), &a.link);
    // c goes in front of a, so the list reads c, a, b and drains as 3, 1, 2.
    EXPECT_EQ(ExInterlockedInsertHeadList(&head, &c.link, &lock), &a.link);
    std::vector<int> order;
    // Removing from an empty list gives nullptr, which ends the loop.
    while (PLIST_ENTRY e = ExInterlockedRemoveHeadList(&head, &lock))
        order.push_back(CONTAINING_RECORD(e, Item, link)->value);
    EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
    EXPECT_TRUE(IsListEmpty(&head));
    // The list operations took the lock on each call and must have restored the caller's level.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(InterlockedTest, WordOperationsReturnTheDocumentedValues) {
    volatile LONG v = 5;
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchange(&v, 9), 5);
    // The add returns the 9 from before it and leaves 12, the value both compare-exchanges below
    // return.
    EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);
    // The new value comes before the comparand: store 1 if v is 7.
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 7), 12);  // no match: unchanged
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 12), 12);
    EXPECT_EQ(v, 1);
    int x = 0, y = 0;
    PVOID volatile p = &x;
    // Returns the old pointer, &x, which equals the comparand, so p now holds &y.
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, &y, &x), &x);
    EXPECT_EQ(p, &y);
}

}  // namespace
