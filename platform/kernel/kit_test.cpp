/*
 * Tests the driver kit's fifo, list, timer and PnP device classes. The fifo and list tests run on
 * one thread and check contents, order and the answers for full, empty and unallocated containers.
 * The timer test runs on a virtual clock that it advances by hand, so expiries fall at exact times
 * without real waiting. The device test races two threads over many rounds, in real time, to catch
 * a removal wait that misreads the count of requests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/clock/wait_test_support.h"
#include "platform/kernel/device.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/kit_fifo.h"
#include "platform/kernel/kit_list.h"
#include "platform/kernel/kit_pnp_device.h"
#include "platform/kernel/kit_timer.h"

namespace {

TEST(KitFifoTest, HoldsExactlyItsSizeAndWrapsAround) {
    KFifo<uint16_t> fifo(5);
    ASSERT_TRUE(fifo.IsValid());
    uint16_t in[7] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(fifo.Write(in, 3), 3u);
    uint16_t out[7] = {};
    EXPECT_EQ(fifo.Read(out, 2), 2u);      // 1, 2
    // One item is left after the read, so four more bring the fifo to exactly its five.
    EXPECT_EQ(fifo.Write(in + 3, 4), 4u);  // 4..7 wrap past the end
    EXPECT_TRUE(fifo.IsFull());
    EXPECT_EQ(fifo.Write(in, 1), 0u);
    EXPECT_EQ(fifo.NumberOfItemsAvailableForRead(), 5u);
    // Asks for more than is there: the count returned is what was read, and the rest of out stays
    // as it was.
    EXPECT_EQ(fifo.Read(out, 7), 5u);
    EXPECT_EQ(std::vector<uint16_t>(out, out + 5), (std::vector<uint16_t>{3, 4, 5, 6, 7}));
    EXPECT_TRUE(fifo.IsEmpty());
}

struct Record {
    uint32_t id;
    char text[12];
};

TEST(KitFifoTest, LockableFifoOfRecordsInCallerStorageAndFailedAllocation) {
    Record storage[3];
    // The fifo works in the caller's array, which is declared first and so outlives it.
    KLockableFifo<Record> fifo(3, NonPagedPool, storage);
    Record r{7, "hello"};
    EXPECT_EQ(fifo.LockedWrite(&r, 1), 1u);
    EXPECT_EQ(fifo.LockedCount(), 1u);
    Record got{};
    EXPECT_EQ(fifo.LockedRead(&got, 1), 1u);
    EXPECT_EQ(got.id, 7u);
    EXPECT_STREQ(got.text, "hello");
    // The locked calls must have put back the IRQL they were entered at.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // The next fifo gets no storage: it has to report itself invalid and turn down reads and
    // writes instead of touching memory.
    mirel::kernel::FailPoolAllocations(1);
    KFifo<Record> none(4);
    EXPECT_FALSE(none.IsValid());
    EXPECT_EQ(none.Write(r), false);
    EXPECT_EQ(none.Read(&got, 1), 0u);
}

struct Child {
    LIST_ENTRY m_ListEntry;
    int number;
};

TEST(KitListTest, InterlockedListKeepsInsertionOrder) {
    KInterlockedList<Child> list;
    Child a{{}, 1}, b{{}, 2}, c{{}, 3};
    list.InsertTail(&a);
    list.InsertTail(&b);
    list.InsertHead(&c);
    EXPECT_EQ(list.Count(), 3u);
    // The order was c, a, b; taking a out of the middle leaves c, b, hence 3, 2 below.
    list.Remove(&a);
    std::vector<int> seen;
    // The NoLock calls leave locking to the caller, who holds the lock over the whole walk so that
    // no link changes under it.
    list.Lock();
    for (Child* p = list.HeadNoLock(); p != nullptr; p = list.NextNoLock(p))
        seen.push_back(p->number);
    list.Unlock();
    EXPECT_EQ(seen, (std::vector<int>{3, 2}));
    EXPECT_EQ(list.RemoveHead(), &c);
    EXPECT_EQ(list.RemoveTail(), &b);
    EXPECT_EQ(list.RemoveHead(), nullptr);
    EXPECT_TRUE(list.IsEmpty());
}

// Starts each timer test at virtual time 0 and puts the real clock back afterwards, so that later
// tests do not run on a clock that stands still.
class KitTimerTest : public ::testing::Test {
  protected:
    void SetUp() override { mirel::clock::UseVirtual(0); }
    void TearDown() override { mirel::clock::UseReal(); }
};

TEST_F(KitTimerTest, WaitableTimerAndCallbackTimer) {
    KTimer loop;
    loop.Set(-5'000'000);  // 500 ms, as the worker's loop
    std::atomic<NTSTATUS> waited{STATUS_PENDING};
    std::thread worker([&] { waited = loop.Wait(); });
    // In nanoseconds, so exactly the 500 ms of the due time. The worker may begin its wait before
    // or after this: a notification timer stays signaled once expired, and the wait succeeds
    // either way.
    mirel::clock::Advance(500'000'000);
    worker.join();
    EXPECT_EQ(waited.load(), STATUS_SUCCESS);
    EXPECT_TRUE(loop.IsSignaled());

    // Declared outside the block, so that it outlives the timer whose callback counts in it.
    std::atomic<int> calls{0};
    {
        KTimer ring;
        // First due after 200,000 x 100 ns = 20 ms, then every 20 ms. Advancing by 60 ms passes
        // the expiries at 20, 40 and 60 ms, which makes three calls.
        ring.Set(
            -200'000,
            [](PKDPC, PVOID c, PVOID, PVOID) {
                EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
                ++*static_cast<std::atomic<int>*>(c);
            },
            &calls, 20);
        mirel::clock::Advance(60'000'000);
        EXPECT_EQ(calls.load(), 3);
        // A periodic timer is still set after it expires, so Cancel returns TRUE.
        EXPECT_TRUE(ring.Cancel());
    }
    EXPECT_EQ(mirel::kernel::TimersSet(), 0u);
}

// A request arrives on one thread as the last one ends on another: the
// removal's wait still waits for it (and ends at its time-out, not spinning
// on an idle signal left set), and is over once it ends.
TEST(KitPnpDeviceTest, WaitRemoveSeesARequestThatArrivesAsTheLastEnds) {
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(mirel::kernel::LoadDriver(
                  u"\\Driver\\KitCountDrv",
                  [](PDRIVER_OBJECT d, PUNICODE_STRING) {
                      d->DriverUnload = [](PDRIVER_OBJECT) {};
                      return STATUS_SUCCESS;
                  },
                  nullptr, &driver),
              STATUS_SUCCESS);
    auto device =
        std::make_unique<KPnpDevice>(driver, nullptr, nullptr, FILE_DEVICE_UNKNOWN, nullptr);
    {
        mirel::testing::RoundPartner requests(
            [&](int) { device->IncrementOutstandingRequestCount(); });
        for (int i = 1; i <= 5000; ++i) {
            // One request is out before the race; one more arrives and one ends, in either order,
            // so each round leaves 1 + 1 - 1 = 1 out.
            device->IncrementOutstandingRequestCount();
            requests.Start(i);                           // another request arrives ...
            device->DecrementOutstandingRequestCount();  // ... as this one ends
            if (!requests.Done(i)) break;
            std::atomic<NTSTATUS> waited{STATUS_PENDING};
            std::thread removal([&] { waited = device->WaitRemove(1); });
            // Its time-out is 100 ns: a wait still running after seconds spins.
            const bool ended = mirel::testing::WaitUntil(
                "WaitRemove", [&] { return waited != STATUS_PENDING; }, std::chrono::seconds(10));
            // Ends the request that was left out. It comes before the join because a wait that is
            // still running may need it to return.
            device->DecrementOutstandingRequestCount();
            removal.join();
            // With no request out the same wait must succeed.
            const NTSTATUS idle = device->WaitRemove(1);
            if (!ended || waited != STATUS_TIMEOUT || idle != STATUS_SUCCESS) {
                ADD_FAILURE() << "round " << i << ": with a request out the wait "
                              << (ended ? "ended" : "spun on") << " (" << std::hex << waited.load()
                              << "), without " << idle;
                break;
            }
        }
    }
    // The device goes before the driver it was created for is unloaded.
    device.reset();
    EXPECT_EQ(mirel::kernel::UnloadDriver(driver), STATUS_SUCCESS);
    mirel::kernel::FlushWorkQueue();
}

}  // namespace
