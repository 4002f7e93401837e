// The state machine's 10 ms tick on the simulated card, idle and while an
// incoming call rings, as a multiple of real time (100 ticks per second).
#include <benchmark/benchmark.h>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/statemachine/state_machine.h"
#include "platform/clock/clock.h"
#include "protocol/imm.h"
#include "protocol/imm_codes.h"
#include "sim/card/sim_card.h"

namespace {

constexpr int64_t kTickNs = 10'000'000;

void RunTicks(benchmark::State& state, bool ringing) {
    mirel::clock::UseVirtual();
    SDAllocMainPool();
    mirel::sim::SimCard card;
    StateMachine* sm = SM_Create(card.Interface());
    if (sm == nullptr) {
        state.SkipWithError("no state machine");
        return;
    }
    int16_t ear[kHwSamplesPerTick];
    for (int i = 0; i < 200; ++i) {  // settle: hook and line confirmed
        card.MoveBlock(ear);
        sm->SM_OnInterrupt(card.HookPin(), card.LinePin());
    }
    if (ringing) {
        IMM msg = mirel::protocol::ImmZero();
        msg.Type = MSG_TYPE_CALL_EVENT;
        msg.Message = CALL_STATUS_RINGING;
        msg.Info = 7;
        sm->SM_GetIncomingEvent(&msg, sizeof(msg));
        sm->SM_RingDetected();  // a PSTN ring as well: its time-out counts too
    }
    for (auto _ : state) {
        mirel::clock::Advance(kTickNs);
        card.MoveBlock(ear);
        sm->SM_OnInterrupt(card.HookPin(), card.LinePin());
        benchmark::DoNotOptimize(ear[0]);
    }
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 0.010, benchmark::Counter::kIsRate);
    SM_Destroy(sm);
}

void BM_TickIdle(benchmark::State& state) {
    RunTicks(state, false);
}
void BM_TickRinging(benchmark::State& state) {
    RunTicks(state, true);
}

}  // namespace

BENCHMARK(BM_TickIdle);
BENCHMARK(BM_TickRinging);
BENCHMARK_MAIN();
