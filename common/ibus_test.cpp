/*
 * Checks the bus together with its threaded implementation: routing, waking, shutdown, reference
 * counts and idle callbacks. The fixture creates the implementation and then the bus, but leaves
 * iBusInit to the tests, so messages stay queued until a test starts the dispatcher or calls
 * iBusDispatchMessage itself. Clients registered with Record write into a shared Recorder, each
 * under its own tag, which makes the order of calls across clients visible. TearDown undoes the
 * set-up in reverse order.
 */
#include "common/ibus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/ibus_thread_impl.h"
#include "common/log_capture.h"
#include "common/pipe_test_util.h"
#include "platform/clock/clock.h"

namespace {

struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<int, uint32_t>> calls;  // (client tag, message id)
    std::atomic<int> count{0};
};

struct Tagged {
    Recorder* rec;
    int tag;
};

// Runs on the dispatcher thread in the tests that call iBusInit. The count rises after the entry
// is stored, so a wait on count never ends ahead of the entry it stands for.
void Record(iBusMessage* m, void* user) {
    Tagged* t = static_cast<Tagged*>(user);
    std::lock_guard<std::mutex> lock(t->rec->mutex);
    t->rec->calls.emplace_back(t->tag, m->Header.Id);
    ++t->rec->count;
}

class IBusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(iBusThreadImplCreate(&impl_, 0), 0);
        bus_ = iBusCreate(impl_);
        ASSERT_NE(bus_, nullptr);
    }
    void TearDown() override {
        // A test that destroys the bus itself sets bus_ to null to skip this part. iBusDeinit is
        // also reached for a bus that was never started or was already stopped.
        if (bus_ != nullptr) {
            iBusDeinit(bus_);
            iBusDestroy(bus_);
        }
        iBusThreadImplDestroy(&impl_);
        // Done for each test, so the virtual clock cannot leak into the next one even when an
        // assertion ends a test early.
        mirel::clock::UseReal();
    }
    iBusImplementation impl_{};
    iBus* bus_ = nullptr;
};

TEST_F(IBusTest, RoutesByAddressInRegistrationOrder) {
    Recorder rec;
    Tagged a{&rec, 1}, b{&rec, 2};
    // Address 10 is listed twice, yet message 100 must reach this client once.
    const uint32_t a_addr[] = {10, 20, 10};
    const uint32_t b_addr[] = {20};
    iBusClientRecord ra{&a, Record}, rb{&b, Record};
    iBusClient* ca = iBusRegisterClient(bus_, &ra, a_addr, 3);
    iBusClient* cb = iBusRegisterClient(bus_, &rb, b_addr, 1);
    ASSERT_NE(ca, nullptr);
    ASSERT_NE(cb, nullptr);

    // Posted before Init: delivered once the dispatcher runs.
    const uint32_t six[6] = {1, 2, 3, 4, 5, 6};
    iBusMessage* m = iBusMessageCreate(bus_, 10, 100, six, 6, "xy", 2);
    EXPECT_EQ(m->Header.Param3, 4u);  // six parameters keep four
    // 28 header bytes plus the 2 data bytes.
    EXPECT_EQ(m->Header.Size, 30u);
    EXPECT_EQ(iBusPostMessage(bus_, m, nullptr), 1);
    // Gives up the creator's reference only; the queued message lives on until it has been
    // delivered.
    iBusMessageRelease(bus_, m);
    EXPECT_EQ(iBusSendMessage(bus_, 20, 200, nullptr, 0, nullptr, 0, nullptr), 1);
    EXPECT_EQ(iBusSendMessage(bus_, 30, 300, nullptr, 0, nullptr, 0, nullptr), 1);  // nobody
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(rec.count.load(), 0);
    ASSERT_EQ(iBusInit(bus_), 1);
    ASSERT_TRUE(WaitUntilTrue([&] { return rec.count.load() == 3; }));
    // Three calls are expected: one for 100 and two for 200, which both clients want. A fourth,
    // such as a repeat for the doubled address, would appear during this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::pair<int, uint32_t>> expect = {{1, 100}, {1, 200}, {2, 200}};
    EXPECT_EQ(rec.calls, expect);
    EXPECT_EQ(iBusUnregisterClient(bus_, ca), 1);
    EXPECT_EQ(iBusUnregisterClient(bus_, ca), 0);
    EXPECT_EQ(iBusUnregisterClient(bus_, cb), 1);

    iBusClientRecord no_callback{nullptr, nullptr};
    EXPECT_EQ(iBusRegisterClient(bus_, &no_callback, b_addr, 1), nullptr);
    EXPECT_EQ(iBusRegisterClient(nullptr, &ra, b_addr, 1), nullptr);
}

TEST_F(IBusTest, DispatcherWakesForAPostAndEmptiesTheQueueBeforeStopping) {
    // Replaces the fixture's bus and implementation by a pair with a period of 10000 ms. The old
    // bus was never started, so it needs no iBusDeinit.
    iBusDestroy(bus_);
    iBusThreadImplDestroy(&impl_);
    // A long idle poll that, on the virtual clock, never ends by itself: a
    // post is delivered only if it wakes the dispatcher.
    mirel::clock::UseVirtual();
    ASSERT_EQ(iBusThreadImplCreate(&impl_, 10000), 0);
    bus_ = iBusCreate(impl_);
    Recorder rec;
    Tagged t{&rec, 1};
    iBusClientRecord r{&t, Record};
    const uint32_t addr = 5;
    iBusClient* c = iBusRegisterClient(bus_, &r, &addr, 1);
    ASSERT_EQ(iBusInit(bus_), 1);
    iBusSendMessage(bus_, 5, 1, nullptr, 0, nullptr, 0, nullptr);
    EXPECT_TRUE(WaitUntilTrue([&] { return rec.count.load() == 1; }));

    for (uint32_t i = 0; i < 200; ++i) iBusSendMessage(bus_, 5, i, nullptr, 0, nullptr, 0, nullptr);
    iBusDeinit(bus_);  // stops the dispatcher only once the queue is empty
    // The first message plus the 200 posted just before the stop.
    EXPECT_EQ(rec.count.load(), 201);
    iBusMessage* left = nullptr;
    EXPECT_EQ(iBusPopMessage(bus_, &left, 0), 0);
    iBusUnregisterClient(bus_, c);
}

struct SelfRemover {
    iBus* bus;
    iBusClient* self;
    iBusClient* other;
    int calls = 0;
};

// Removes the client whose callback is running and one that the same dispatch has yet to reach.
void UnregisterBoth(iBusMessage*, void* user) {
    SelfRemover* s = static_cast<SelfRemover*>(user);
    ++s->calls;
    iBusUnregisterClient(s->bus, s->self);
    iBusUnregisterClient(s->bus, s->other);
}

TEST_F(IBusTest, ACallbackMayUnregisterItselfAndOthers) {
    Recorder rec;
    Tagged later{&rec, 2};
    SelfRemover s{bus_, nullptr, nullptr};
    const uint32_t addr = 7;
    iBusClientRecord r1{&s, UnregisterBoth}, r2{&later, Record};
    // The handles exist only after registration, so they are filled in here, before a dispatch can
    // use them.
    s.self = iBusRegisterClient(bus_, &r1, &addr, 1);
    s.other = iBusRegisterClient(bus_, &r2, &addr, 1);
    // The bus is not started: both dispatches run on this thread, so the results can be read
    // without waiting. The second finds no client left and returns 0.
    iBusMessage* m = iBusMessageCreate(bus_, 7, 1, nullptr, 0, nullptr, 0);
    // The other client was unregistered by the first: not called, not freed
    // under the walk (the sanitizer build checks that).
    EXPECT_EQ(iBusDispatchMessage(bus_, m), 1);
    EXPECT_EQ(iBusDispatchMessage(bus_, m), 0);
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(rec.count.load(), 0);
    iBusMessageRelease(bus_, m);
}

TEST_F(IBusTest, OverReleaseIsCaughtAndDestroyCleansUp) {
    LogCapture log;
    iBusMessage* m = iBusMessageCreate(bus_, 1, 1, nullptr, 0, nullptr, 0);
    // The message is created with one reference, so this makes two and the next two releases use
    // them up.
    EXPECT_EQ(iBusMessageAddRef(bus_, m), 1);
    EXPECT_EQ(iBusMessageRelease(bus_, m), 1);
    EXPECT_EQ(iBusMessageRelease(bus_, m), 1);  // freed here
    EXPECT_EQ(iBusMessageRelease(bus_, m), 0);  // caught, not a double free
    EXPECT_TRUE(log.Has("IBUS: Release ERROR: message is not alive!"));

    Recorder rec;
    Tagged t{&rec, 1};
    iBusClientRecord r{&t, Record};
    const uint32_t addr = 1;
    iBusRegisterClient(bus_, &r, &addr, 1);
    // With no dispatcher running, both messages are still queued and the client still registered
    // when the bus is destroyed, so each of the two complaints has its cause.
    iBusSendMessage(bus_, 1, 1, nullptr, 0, "abc", 3, nullptr);
    iBusSendMessage(bus_, 1, 2, nullptr, 0, nullptr, 0, nullptr);
    EXPECT_EQ(iBusDestroy(bus_), 0);
    // The bus is gone although the call returned 0, so TearDown must not touch it.
    bus_ = nullptr;
    EXPECT_TRUE(log.Has("IBUS: Destroy ERROR: there are messages in queue!"));
    EXPECT_TRUE(log.Has("IBUS: Destroy ERROR: there are registered clients!"));
    EXPECT_EQ(rec.count.load(), 0);
}

TEST(IBusCreateTest, RefusesAMissingInit) {
    LogCapture log;
    EXPECT_EQ(iBusCreate(iBusImplementation{}), nullptr);
    EXPECT_TRUE(log.Has("IBUS: Create ERROR: Implementation->Init = NULL!"));
    EXPECT_EQ(iBusThreadImplCreate(nullptr, 0), 1);
}

void CountIdle(void* arg) {
    ++*static_cast<std::atomic<int>*>(arg);
}

TEST_F(IBusTest, IdleCallbacks) {
    std::atomic<int> idle{0};
    // Nothing has been added yet, so the search ends with the not-found status.
    EXPECT_EQ(iBusThreadImplRemoveIdleCallback(&impl_, CountIdle, &idle), 7);
    EXPECT_EQ(iBusThreadImplAddIdleCallback(&impl_, CountIdle, &idle), 0);
    EXPECT_EQ(iBusThreadImplAddIdleCallback(&impl_, nullptr, &idle), 1);
    ASSERT_EQ(iBusInit(bus_), 1);
    // The fixture passes a period of 0, which means 20 ms, so a second call comes soon even with
    // nothing posted.
    ASSERT_TRUE(WaitUntilTrue([&] { return idle.load() >= 2; }));
    // The dispatcher has to end before the local idle counter goes out of scope, since the
    // callback writes to it.
    iBusDeinit(bus_);
    EXPECT_EQ(iBusThreadImplRemoveIdleCallback(&impl_, CountIdle, &idle), 0);
}

}  // namespace
