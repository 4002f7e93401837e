// One playback pass of the state machine (steps 15-17 of its tick: this
// tick's source, the channel choice, far end, conversion and the write into
// the card's playback ring), as a multiple of real time (100 passes per
// second): silence, dial tone above waiting softphone audio, and the ring
// cadence while the type 1 caller ID plays.
#include <benchmark/benchmark.h>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/dsp/byte_queue.h"
#include "drivers/jxusbvip/dsp/caller_id.h"
#include "drivers/jxusbvip/statemachine/state_machine.h"
#include "platform/clock/clock.h"
#include "sim/card/sim_card.h"

namespace {

enum class Source { kSilence, kDialTone, kCallerId };

void RunPasses(benchmark::State& state, Source source) {
    mirel::clock::UseVirtual();
    SDAllocMainPool();
    mirel::sim::SimCard card;
    StateMachine* sm = SM_Create(card.Interface());
    if (sm == nullptr) {
        state.SkipWithError("no state machine");
        return;
    }
    const int16_t voice[kSmSamplesPerTick] = {100, -100};
    if (source == Source::kDialTone) sm->bDialToneOn = 1;
    if (source == Source::kCallerId) {
        UpdateCallerIdNumber(sm->pCallerID, "5551234");
        UpdateCallerIdName(sm->pCallerID, "Ann Lee");
        sm->bRingActive = 1;
        sm->resetValueForIncomingVoipCall();
        GenerateCallerIdType1Buffer(sm->pCallerID, PROCESS_SAMPLE_RATE);
    }
    for (auto _ : state) {
        if (source == Source::kDialTone) sm->WriteToPlaybackChannel(voice, kSmSamplesPerTick, 9);
        if (source == Source::kCallerId) {
            // Keep the cadence inside the caller ID: the pause after the first burst.
            sm->nofVoipRingToneExecuted = 1;
            sm->ringCadenceCounter =
                sm->numOfInterrupsBetweenRinging + sm->numOfInterrupsPerRinging + 60;
            if (sm->callerIdPosition >= ULONG(GetCallerIdNumOfSamples(sm->pCallerID))) {
                sm->callerIdPosition = 1;
            }
        }
        sm->PlaybackTick();
        benchmark::DoNotOptimize(sm->pDMA_PlayBackQueue->write);
    }
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 0.010, benchmark::Counter::kIsRate);
    SM_Destroy(sm);
}

void BM_PlaybackSilence(benchmark::State& state) {
    RunPasses(state, Source::kSilence);
}
void BM_PlaybackDialToneOverSoftphone(benchmark::State& state) {
    RunPasses(state, Source::kDialTone);
}
void BM_PlaybackRingCallerId(benchmark::State& state) {
    RunPasses(state, Source::kCallerId);
}

}  // namespace

BENCHMARK(BM_PlaybackSilence);
BENCHMARK(BM_PlaybackDialToneOverSoftphone);
BENCHMARK(BM_PlaybackRingCallerId);
BENCHMARK_MAIN();
