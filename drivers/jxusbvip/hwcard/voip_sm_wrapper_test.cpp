/*
 * Exercises the wrapper with fake machines passed in as creation functions, and with TakeProbe in
 * place of the recorder link. One fake detects overlapping callers, one moves a virtual clock to
 * give exact times, and the recording one lists the calls it receives. Probes collect in a global
 * list that SetUp empties before each test, so the counts in one test do not depend on another.
 * SetProbeSend has to come before Create, because the creation itself sends a probe that the tests
 * count.
 */
#include "drivers/jxusbvip/hwcard/voip_sm_wrapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cfenv>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/jxusbvip/base/trace.h"
#include "drivers/jxusbvip/hwcard/recording_state_machine.h"
#include "platform/clock/clock.h"
#include "platform/kernel/irql.h"

namespace {

using mirel::hwcard_test::RecordingMachine;

// The probes the wrapper sends, as (channel, value).
struct Probe {
    std::string channel;
    ULONG length;
    ULONG value;
};
std::mutex g_probeMutex;
std::vector<Probe> g_probes;

int TakeProbe(const char* channel, const void* data, ULONG length) {
    ULONG value = 0;
    // Copies at most four bytes, so a longer probe cannot overrun value and a shorter one leaves
    // the remaining bytes zero. The real length is stored beside it for the tests to check.
    std::memcpy(&value, data, length < 4 ? length : 4);
    std::lock_guard<std::mutex> lock(g_probeMutex);
    g_probes.push_back({channel, length, value});
    return 1;
}

std::vector<Probe> Probes() {
    std::lock_guard<std::mutex> lock(g_probeMutex);
    return g_probes;
}

class WrapperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::lock_guard<std::mutex> lock(g_probeMutex);
        g_probes.clear();
    }
};

// A state machine that notices when two callers are inside it at once, and
// checks the level and the floating-point settings it runs with.
struct Contention {
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    std::atomic<int> wrongIrql{0};
    std::atomic<int> wrongRounding{0};
    // Deliberately a plain long: if the lock let two callers in together, increments could be lost
    // and the final count would fall short.
    long calls = 0;  // changed only inside the wrapper's lock
    std::atomic<int> destroyed{0};

    void Reset() {
        inside = false;
        overlaps = 0;
        wrongIrql = 0;
        wrongRounding = 0;
        calls = 0;
        destroyed = 0;
    }
};
Contention g_contention;

class ContendedMachine final : public StateMachineOps {
  public:
    void SM_OnInterrupt(ULONG, ULONG) override { Enter(); }
    ULONG SM_GetIncomingEvent(IMM*, ULONG) override {
        Enter();
        return 0;
    }
    // The machine is a global object, so destruction is only counted and nothing is freed.
    void SM_DestroyFinally() override { ++g_contention.destroyed; }

  private:
    void Enter() {
        // exchange returns the previous value, so true means that another caller had entered and
        // not yet left.
        if (g_contention.inside.exchange(true)) ++g_contention.overlaps;
        // KeAcquireSpinLock raises the caller to DISPATCH_LEVEL, so any other level here means the
        // call came in without the lock.
        if (KeGetCurrentIrql() != DISPATCH_LEVEL) ++g_contention.wrongIrql;
        // Both test threads arrive with another rounding mode, so finding round-to-nearest shows
        // that the guard set it on entry.
        if (std::fegetround() != FE_TONEAREST) ++g_contention.wrongRounding;
        // Stay inside long enough for the other thread to try its luck.
        volatile unsigned spin = 0;
        for (int i = 0; i < 50; ++i) spin = spin + 1;
        ++g_contention.calls;
        g_contention.inside = false;
    }
};
ContendedMachine g_contendedMachine;

StateMachineOps* CreateContended(const HWCardInterface*) {
    return &g_contendedMachine;
}

TEST_F(WrapperTest, SerialisesTwoHammeringThreadsUnderTheFloatingPointGuard) {
    g_contention.Reset();
    VoIPSMWrapper wrapper(&CreateContended);
    wrapper.SetProbeSend(&TakeProbe);
    ASSERT_TRUE(wrapper.Create(nullptr));

    constexpr int kCalls = 20000;
    std::atomic<int> callerRoundingLost{0};
    auto hammer = [&](bool tick, int rounding) {
        // Each thread keeps its own rounding mode, one upward and one downward. A save area mixed
        // up between the two callers would hand one of them the other's mode, which the check
        // after each call counts.
        std::fesetround(rounding);
        IMM msg = mirel::protocol::ImmZero();
        for (int i = 0; i < kCalls; ++i) {
            if (tick)
                wrapper.OnInterrupt(1, 1);
            else
                wrapper.GetIncomingEvent(&msg, sizeof(msg));
            if (std::fegetround() != rounding) ++callerRoundingLost;
        }
        std::fesetround(FE_TONEAREST);
    };
    std::thread ticks(hammer, true, FE_UPWARD);
    std::thread requests(hammer, false, FE_DOWNWARD);
    ticks.join();
    requests.join();

    EXPECT_EQ(g_contention.overlaps.load(), 0);
    // Two threads of 20000 calls give 40000; with the probe of the creation that makes 40001
    // probes below.
    EXPECT_EQ(g_contention.calls, 2L * kCalls);
    EXPECT_EQ(g_contention.wrongIrql.load(), 0);
    EXPECT_EQ(g_contention.wrongRounding.load(), 0);
    EXPECT_EQ(callerRoundingLost.load(), 0);
    // One probe for the creation and one per call.
    EXPECT_EQ(Probes().size(), 1u + 2u * kCalls);
}

TEST_F(WrapperTest, DropsEveryCallWithoutAStateMachine) {
    std::vector<std::string> lines;
    mirel::trace::SetCaptureSink([&](const char* line) { lines.push_back(line); });
    {
        VoIPSMWrapper wrapper(&RecordingMachine::CreateFails);
        wrapper.SetProbeSend(&TakeProbe);
        EXPECT_FALSE(wrapper.Create(nullptr));
        EXPECT_FALSE(wrapper.HasStateMachine());

        ULONG voipDefault = 77;
        wrapper.GetVOIPModeAsDefault(&voipDefault);
        // The variable keeps its starting 77, since without a machine nothing is written to it.
        // The snapshot below behaves differently: its nines are cleared to zero even though the
        // call returns FALSE.
        EXPECT_EQ(voipDefault, 77u);
        IMM msg = mirel::protocol::ImmZero();
        EXPECT_FALSE(wrapper.GetIncomingEvent(&msg, sizeof(msg)));
        SmSnapshot snapshot{9, 9, 9, 9};
        EXPECT_FALSE(wrapper.GetSnapshot(&snapshot));
        EXPECT_EQ(snapshot.Flags + snapshot.HookState + snapshot.LineState + snapshot.VoipState,
                  0u);
        char samples[8] = {};
        EXPECT_EQ(wrapper.CaptureData(1001, samples, sizeof(samples)), 0u);
        wrapper.OnInterrupt(0, 1);
        // Only the failed creation was timed.
        EXPECT_EQ(Probes().size(), 1u);
    }
    {
        // A state machine that is cleaned up: the second cleanup only logs.
        const int destroyedBefore = RecordingMachine::Destroyed();
        VoIPSMWrapper wrapper(&RecordingMachine::Create);
        wrapper.SetProbeSend(&TakeProbe);
        ASSERT_TRUE(wrapper.Create(nullptr));
        RecordingMachine* first = RecordingMachine::Last();
        // Creating again keeps the machine that runs.
        EXPECT_TRUE(wrapper.Create(nullptr));
        // The factory was not run a second time, otherwise Last would point to a newer machine.
        EXPECT_EQ(RecordingMachine::Last(), first);
        lines.clear();
        wrapper.Cleanup();
        // The trace line is written before the pointer is checked, so two cleanups give two lines
        // but only one destruction.
        wrapper.Cleanup();
        EXPECT_EQ(RecordingMachine::Destroyed(), destroyedBefore + 1);
        int cleanups = 0;
        for (const std::string& line : lines)
            cleanups += line.find("VoIPSMWrapper: Cleaup StateMachine.") != std::string::npos;
        EXPECT_EQ(cleanups, 2);
        ULONG voipDefault = 5;
        wrapper.GetVOIPModeAsDefault(&voipDefault);
        EXPECT_EQ(voipDefault, 5u);
    }
    // The sink refers to the local lines vector, so it is removed before that goes out of scope.
    mirel::trace::SetCaptureSink(nullptr);
}

// A machine whose every operation takes 7 ms of (virtual) time.
class SlowMachine final : public StateMachineOps {
  public:
    // The clock counts nanoseconds, so 7'000'000 shows up as 7 in the millisecond probe.
    void SM_OnInterrupt(ULONG, ULONG) override { mirel::clock::Advance(7'000'000); }
    void SM_GetSnapshot(SmSnapshot*) override { mirel::clock::Advance(3'000'000); }
    // The wrapper only clears its pointer after this call and never deletes the machine, so an
    // object made with new has to free itself here.
    void SM_DestroyFinally() override { delete this; }
};
StateMachineOps* CreateSlow(const HWCardInterface*) {
    return new SlowMachine;
}

TEST_F(WrapperTest, ReportsTheTimeOfEachCallOnDattime) {
    mirel::clock::UseVirtual(1'000'000'000);
    {
        VoIPSMWrapper wrapper(&CreateSlow);
        wrapper.SetProbeSend(&TakeProbe);
        ASSERT_TRUE(wrapper.Create(nullptr));
        wrapper.OnInterrupt(1, 1);
        SmSnapshot snapshot;
        EXPECT_TRUE(wrapper.GetSnapshot(&snapshot));  // not timed
        wrapper.OnInterrupt(1, 1);
    }  // the destructor's destruction is not timed either
    mirel::clock::UseReal();

    const std::vector<Probe> probes = Probes();
    ASSERT_EQ(probes.size(), 3u);
    // Creation does not move the clock and gives 0. The 3 ms spent in GetSnapshot appear nowhere:
    // the second interrupt reads 7 and not 10, because every guarded call takes a fresh start
    // time.
    const ULONG expected[] = {0, 7, 7};
    for (size_t i = 0; i < probes.size(); ++i) {
        EXPECT_EQ(probes[i].channel, "DATTIME");
        EXPECT_EQ(probes[i].length, 4u);
        EXPECT_EQ(probes[i].value, expected[i]) << i;
    }
}

TEST_F(WrapperTest, PassesArgumentsThroughToTheirOperations) {
    VoIPSMWrapper wrapper(&RecordingMachine::Create);
    wrapper.SetProbeSend(&TakeProbe);
    ASSERT_TRUE(wrapper.Create(nullptr));
    // The wrapper owns this machine, so the pointer is good only while the wrapper still holds it.
    RecordingMachine* sm = RecordingMachine::Last();
    sm->voipModeIsDefault = 1;
    sm->snapshot = SmSnapshot{1, 0, 3, 1};

    wrapper.OnInterrupt(0, 3);
    wrapper.Reposition(960, 1920);
    wrapper.SetSwapDetectorTimer(1, 10);
    wrapper.UpdatePlayBackAttenuation(0.5f);
    wrapper.ReportAgentRunning(1);
    char samples[192] = {};
    EXPECT_EQ(wrapper.PlaybackData(2001, samples, sizeof(samples)), 192u);
    // Zero would also come back if the call were dropped; the recorded call list at the end is
    // what proves that it arrived.
    EXPECT_EQ(wrapper.SetStreamFormat(1001, 77, 8000, 1), 0u);
    ULONG voipDefault = 0;
    wrapper.GetVOIPModeAsDefault(&voipDefault);
    EXPECT_EQ(voipDefault, 1u);
    SmSnapshot snapshot;
    EXPECT_TRUE(wrapper.GetSnapshot(&snapshot));
    EXPECT_EQ(snapshot.LineState, 3u);

    // The order matters as well as the arguments. The attenuation is recorded as the bits of the
    // float, where 0.5f is 3f000000, so the comparison is exact.
    const std::vector<std::string> expected = {
        "OnInterrupt 0 3",
        "Reposition 960 1920",
        "SwapTimer 1 10",
        "Attenuation 3f000000",
        "AgentRunning 1",
        "PlaybackData 2001 192",
        "SetStreamFormat 1001 77 8000 1",
        "GetVOIPModeAsDefault",
        "GetSnapshot",
    };
    EXPECT_EQ(sm->Calls(), expected);
}

}  // namespace
