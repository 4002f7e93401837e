// The adapter's audio gates as the virtual audio driver uses them once per
// 10 ms tick with two running streams (a render and a capture stream of the
// softphone's channel at 48000 samples a second): CaptureData and
// PlaybackData of one tick's 960 bytes, GetPosition of both streams, and the
// tick's notification of the running streams; reported as a multiple of real
// time (100 ticks a second). Run with the state machine behind the gates
// (the whole cost of a tick's audio) and without it (the gates' own cost).
// SetStreamState, which the audio driver calls on a state change only, is
// measured as one pause and run pair.
#include <benchmark/benchmark.h>

#include <vector>

#include "drivers/jxusbvip/base/trace.h"
#include "drivers/jxusbvip/device/audio_gates.h"
#include "drivers/jxusbvip/hwcard/voip_hw_card.h"
#include "platform/clock/clock.h"

namespace {

constexpr ULONG kTickBytes = 960;  // 10 ms at 48000, 16-bit mono

struct Streams {
    explicit Streams(bool stateMachine) {
        mirel::clock::UseVirtual(0);
        card = new cVoIPHWCard;
        if (stateMachine) card->pWrapper->Create(&card->HWCard);
        trace.m_Level = -1;
        card->OpenStream(kAudioUnitSoftphone, kRender, 48000, 1, 1, 0, &Notify, &notified);
        card->OpenStream(kAudioUnitSoftphone, kCapture, 48000, 0, 1, 0, &Notify, &notified);
        AudioGates::SetStreamState(*card, trace, kAudioUnitSoftphone, kRender, kAudioStreamRun);
        AudioGates::SetStreamState(*card, trace, kAudioUnitSoftphone, kCapture, kAudioStreamRun);
    }
    ~Streams() {
        card->CloseStream(kAudioUnitSoftphone, kRender);
        card->CloseStream(kAudioUnitSoftphone, kCapture);
        delete card;
        mirel::clock::UseReal();
    }
    static void Notify(PVOID context) { ++*static_cast<uint64_t*>(context); }

    static constexpr ULONG_PTR kRender = 0x1001;
    static constexpr ULONG_PTR kCapture = 0x2001;
    cVoIPHWCard* card;
    cTraceChannel trace{"Gates"};
    uint64_t notified = 0;
};

void Tick(benchmark::State& state, bool stateMachine) {
    Streams s(stateMachine);
    std::vector<UCHAR> capture(kTickBytes);
    std::vector<UCHAR> playback(kTickBytes, 0x11);
    uint64_t ticks = 0;
    for (auto _ : state) {
        AudioGates::CaptureData(*s.card, s.trace, kAudioUnitSoftphone, capture.data(), kTickBytes);
        AudioGates::PlaybackData(*s.card, s.trace, kAudioUnitSoftphone, playback.data(),
                                 kTickBytes);
        benchmark::DoNotOptimize(
            AudioGates::GetPosition(*s.card, kAudioUnitSoftphone, Streams::kRender));
        benchmark::DoNotOptimize(
            AudioGates::GetPosition(*s.card, kAudioUnitSoftphone, Streams::kCapture));
        s.card->NotifyRunningStreams();
        benchmark::DoNotOptimize(capture.data());
        ++ticks;
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(ticks) / 100.0, benchmark::Counter::kIsRate);
    state.counters["notified"] = static_cast<double>(s.notified);
}

void BM_Gates_Tick_WithStateMachine(benchmark::State& state) {
    Tick(state, true);
}
BENCHMARK(BM_Gates_Tick_WithStateMachine);

void BM_Gates_Tick_WithoutStateMachine(benchmark::State& state) {
    Tick(state, false);
}
BENCHMARK(BM_Gates_Tick_WithoutStateMachine);

void BM_Gates_SetStreamState_PauseRun(benchmark::State& state) {
    Streams s(true);
    for (auto _ : state) {
        AudioGates::SetStreamState(*s.card, s.trace, kAudioUnitSoftphone, Streams::kRender,
                                   kAudioStreamPause);
        AudioGates::SetStreamState(*s.card, s.trace, kAudioUnitSoftphone, Streams::kRender,
                                   kAudioStreamRun);
    }
}
BENCHMARK(BM_Gates_SetStreamState_PauseRun);

}  // namespace

BENCHMARK_MAIN();
