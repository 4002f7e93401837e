// The state machine's 10 ms tick on the simulated card (the card's block
// move, then SM_OnInterrupt), as time per tick (per_tick, in seconds) and as a
// multiple of real time (x_realtime; 100 ticks per second):
//  - idle: the telephone on hook, the line present, nothing to play; the
//    capture goes through the telephone's DTMF detector;
//  - ringing: an incoming softphone call, timed over one full ring cycle:
//    from the end of the first burst, the pause with the type 1 caller ID,
//    then the second burst (500 ticks). Between these windows, with the
//    timing paused, the call is ended and a new one rings up to the end of
//    its first burst, so every window measures the same stretch of ringing.
//    While the ring is active the tick skips the capture processing (the
//    DTMF detector among it);
//  - active call: the telephone off hook in an answered softphone call; each
//    tick the softphone's block arrives (as the audio driver writes it) and
//    is played, and the capture goes through the DTMF detector;
//  - active call with both streams at 48000 Hz: the same call, but the
//    softphone's audio arrives through the audio data path as the virtual
//    audio driver hands it over (SM_PlaybackData of 480 samples, converted to
//    9600) and the telephone's audio leaves through it (the tick's recording
//    mix and delivery, converted to 48000; SM_CaptureData of 480 samples).
//    Its parts are timed alone: the playback entry (conversion, recording-mix
//    write, channel 9, with the tick's reads of both), the same with an
//    out-of-band digit overlaid, and the capture entry;
//  - everything on: a softphone call that the IVR forwarded to the PSTN line
//    (as scenarios/forwarded_call_far_end_busy.scn sets it up), the echo
//    canceller trained and tracking the line's echo (G.168 path d2 at 20 dB
//    ERL), the silence, busy and dial-tone checks on the cancelled capture,
//    the recording mix, the DTMF detector, and the softphone's streams at
//    48000 Hz both ways, the softphone sending noise of RMS 3000 (the line
//    side carries noise of RMS 200). "Silence" has the softphone send exact
//    zeros every other second, as softphones do between words. Each tick
//    times the state machine's three entries (playback data, the tick,
//    capture data), each inside the floating-point guard as the card's
//    wrapper calls them; the simulated card's block move is outside the
//    timed region. median_us is the median tick.
// The trace level is the driver's default (0); the ringing window runs again
// with the DSP trace off (-1) to show what its level-0 lines cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "bench/tick_timer.h"
#include "drivers/jxusbvip/base/fpu_guard.h"
#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/dsp/byte_queue.h"
#include "drivers/jxusbvip/dsp/fdlec.h"
#include "drivers/jxusbvip/statemachine/state_machine.h"
#include "platform/clock/clock.h"
#include "protocol/imm.h"
#include "protocol/imm_codes.h"
#include "protocol/ivr.h"
#include "sim/card/sim_card.h"

namespace {

constexpr int64_t kTickNs = 10'000'000;
constexpr ULONG kCallHandle = 77;
constexpr ULONG kSoftphoneChannel = 9;
// The ring cycle after the first burst: 300 ticks of pause (caller ID from
// the 50th), 200 ticks of burst.
constexpr int kRingWindowTicks = 500;
constexpr int kSetupTickLimit = 2000;  // a setup step that takes longer has gone wrong

class Rig {
  public:
    Rig() {
        mirel::clock::UseVirtual();
        SDAllocMainPool();
        sm_ = SM_Create(card_.Interface());
        if (sm_ != nullptr) Ticks(200);  // hook and line confirmed
    }
    ~Rig() {
        if (sm_ != nullptr) SM_Destroy(sm_);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    StateMachine* Machine() { return sm_; }
    mirel::sim::SimCard& Card() { return card_; }

    void Tick() {
        MoveBlock();
        sm_->SM_OnInterrupt(card_.HookPin(), card_.LinePin());
    }
    // The card's side of a tick: the clock and the block move.
    void MoveBlock() {
        mirel::clock::Advance(kTickNs);
        card_.MoveBlock(ear_);
        benchmark::DoNotOptimize(ear_[0]);
    }
    void Ticks(int n) {
        for (int i = 0; i < n; ++i) Tick();
    }
    // Ticks until the card's ringer is in the given state; false when it
    // does not get there.
    bool TickUntilRinging(bool ringing) {
        for (int i = 0; i < kSetupTickLimit; ++i) {
            if (card_.Ringing() == ringing) return true;
            Tick();
        }
        return false;
    }
    // A call event from the agent for the benchmark's call.
    void CallEvent(ULONG status) {
        IMM msg = mirel::protocol::ImmZero();
        msg.Type = MSG_TYPE_CALL_EVENT;
        msg.Message = status;
        msg.Info = kCallHandle;
        sm_->SM_GetIncomingEvent(&msg, sizeof(msg));
    }
    // The agent's IVR forwards the call to the number of the settings.
    void ForwardCall() {
        IMM msg = mirel::protocol::ImmZero();
        msg.Type = MSG_TYPE_IVR_EVENT;
        msg.Message = IVR_CM_CONNECT_TO;
        IvrParams params{};
        params.CallId = IVR_CALL_ID;
        mirel::protocol::IvrParamsEncode(params, msg.Str1);
        sm_->SM_GetIncomingEvent(&msg, sizeof(msg));
    }

  private:
    mirel::sim::SimCard card_;
    StateMachine* sm_ = nullptr;
    int16_t ear_[kHwSamplesPerTick] = {};
};

// The DSP trace level for one benchmark.
class TraceLevel {
  public:
    explicit TraceLevel(LONG level) : saved_(g_DspTraceLevel) { g_DspTraceLevel = level; }
    ~TraceLevel() { g_DspTraceLevel = saved_; }
    TraceLevel(const TraceLevel&) = delete;
    TraceLevel& operator=(const TraceLevel&) = delete;

  private:
    LONG saved_;
};

void Report(benchmark::State& state, int ticksPerIteration) {
    const double ticks = static_cast<double>(state.iterations()) * ticksPerIteration;
    state.counters["per_tick"] =
        benchmark::Counter(ticks, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["x_realtime"] =
        benchmark::Counter(ticks * kTickNs * 1e-9, benchmark::Counter::kIsRate);
}

void BM_TickIdle(benchmark::State& state) {
    Rig rig;
    if (rig.Machine() == nullptr) return state.SkipWithError("no state machine");
    for (auto _ : state) rig.Tick();
    if (rig.Machine()->callVoipState != CS_Idle || rig.Machine()->hookState != HS_OnHook) {
        return state.SkipWithError("not idle");
    }
    Report(state, 1);
}

void BM_TickRinging(benchmark::State& state) {
    const TraceLevel level(static_cast<LONG>(state.range(0)));
    Rig rig;
    StateMachine* sm = rig.Machine();
    if (sm == nullptr) return state.SkipWithError("no state machine");
    for (auto _ : state) {
        state.PauseTiming();
        // A new call rings up to the end of its first burst.
        rig.CallEvent(CALL_STATUS_FINISHED);
        rig.Ticks(20);
        rig.CallEvent(CALL_STATUS_RINGING);
        const bool armed = rig.TickUntilRinging(true) && rig.TickUntilRinging(false);
        state.ResumeTiming();
        if (!armed) return state.SkipWithError("the call did not ring");

        bool ringing = false;
        int bursts = 0;
        for (int i = 0; i < kRingWindowTicks; ++i) {
            rig.Tick();
            if (rig.Card().Ringing() && !ringing) ++bursts;
            ringing = rig.Card().Ringing();
        }
        if (bursts != 1 || ringing || !sm->bCallerIdDone || !sm->bRingActive) {
            return state.SkipWithError("the window was not one ring cycle with caller ID");
        }
    }
    Report(state, kRingWindowTicks);
}

void BM_TickActiveCall(benchmark::State& state) {
    Rig rig;
    StateMachine* sm = rig.Machine();
    if (sm == nullptr) return state.SkipWithError("no state machine");
    rig.CallEvent(CALL_STATUS_RINGING);
    if (!rig.TickUntilRinging(true)) return state.SkipWithError("the call did not ring");
    rig.Card().SetHookPin(HS_OffHook);
    rig.Ticks(200);
    if (sm->callVoipState != CS_ActiveCall || sm->hookState != HS_OffHook) {
        return state.SkipWithError("the call was not answered");
    }
    int16_t voice[kSmSamplesPerTick];
    for (ULONG i = 0; i < kSmSamplesPerTick; ++i) {
        voice[i] = static_cast<int16_t>((i % 24) * 400 - 4800);  // any non-silent block
    }
    for (auto _ : state) {
        sm->WriteToPlaybackChannel(voice, kSmSamplesPerTick, kSoftphoneChannel);
        rig.Tick();
    }
    if (sm->callVoipState != CS_ActiveCall) return state.SkipWithError("the call ended");
    Report(state, 1);
}

// The active call of BM_TickActiveCall with the softphone's streams at 48000 Hz.
bool AnswerCall(Rig& rig, benchmark::State& state) {
    StateMachine* sm = rig.Machine();
    if (sm == nullptr) return state.SkipWithError("no state machine"), false;
    sm->SM_SetStreamFormat(1001, 0, 48000, 1);
    sm->SM_SetStreamFormat(1001, 0, 48000, 0);
    rig.CallEvent(CALL_STATUS_RINGING);
    if (!rig.TickUntilRinging(true)) return state.SkipWithError("the call did not ring"), false;
    rig.Card().SetHookPin(HS_OffHook);
    rig.Ticks(200);
    if (sm->callVoipState != CS_ActiveCall || sm->hookState != HS_OffHook) {
        return state.SkipWithError("the call was not answered"), false;
    }
    return true;
}

constexpr ULONG kStreamBlock = 480;  // 10 ms at 48000 Hz

struct StreamBlocks {
    StreamBlocks() {
        for (ULONG i = 0; i < kStreamBlock; ++i) {
            voice[i] = static_cast<int16_t>((i % 48) * 200 - 4800);
        }
    }
    int16_t voice[kStreamBlock];
    int16_t captured[kStreamBlock] = {};
};

void BM_TickActiveCallStreams48k(benchmark::State& state) {
    Rig rig;
    if (!AnswerCall(rig, state)) return;
    StateMachine* sm = rig.Machine();
    StreamBlocks b;
    for (auto _ : state) {
        sm->SM_PlaybackData(1001, b.voice, sizeof(b.voice));
        rig.Tick();
        sm->SM_CaptureData(1001, b.captured, sizeof(b.captured));
        benchmark::DoNotOptimize(b.captured[0]);
    }
    if (sm->callVoipState != CS_ActiveCall) return state.SkipWithError("the call ended");
    Report(state, 1);
}

// arg 0: playback entry, 1: playback entry with an out-of-band digit laid
// over it, 2: capture entry.
void BM_StreamEntry48k(benchmark::State& state) {
    Rig rig;
    if (!AnswerCall(rig, state)) return;
    StateMachine* sm = rig.Machine();
    StreamBlocks b;
    const int which = static_cast<int>(state.range(0));
    for (auto _ : state) {
        if (which == 2) {
            sm->SM_CaptureData(1001, b.captured, sizeof(b.captured));
            benchmark::DoNotOptimize(b.captured[0]);
            continue;
        }
        if (which == 1) sm->bReceivedDigitPlaying = 1;
        sm->SM_PlaybackData(1001, b.voice, sizeof(b.voice));
        // The queues must not fill: what the tick takes out of channel 9 and
        // the recording mix's node is taken (timed: one copy each).
        int16_t drained[kSmSamplesPerTick];
        ByteQueue_Read(drained, sizeof(drained), sm->pAudioPlayBackQueue);
        sm->streamMixer.FindNode(kSmMixerNodePlayback)->Read(drained, kSmSamplesPerTick);
        benchmark::DoNotOptimize(drained[0]);
    }
    Report(state, 1);
}

// ---- Everything on: a forwarded call ----

using mirel::bench::TickTimer;

constexpr ULONG kNoiseTicks = 100;  // one second of softphone noise, played round
constexpr int kForwardedCallTicks = 20'000;

// A softphone call forwarded by the IVR to the PSTN line, with the echo
// canceller tracking: each tick the softphone's 10 ms at 48000 Hz arrive,
// the tick runs, the softphone takes its 10 ms of the telephone line.
class ForwardedCall {
  public:
    explicit ForwardedCall(bool silentSeconds)
        : silentSeconds_(silentSeconds), noise_(kStreamBlock * kNoiseTicks) {
        std::mt19937 gen(44);
        std::normal_distribution<double> normal(0.0, 3000.0);
        for (int16_t& s : noise_)
            s = static_cast<int16_t>(std::clamp(normal(gen), -32767.0, 32767.0));
    }

    // Sets the call up; false (with the reason) when it does not get there.
    bool Start(const char*& why) {
        StateMachine* sm = rig_.Machine();
        if (sm == nullptr) return why = "no state machine", false;
        CFParams forward{};
        forward.eMode = 2;  // call forwarding
        forward.Trigger = 2;
        std::strcpy(forward.PhoneNumber, "5551234");
        sm->SM_UpdateIVRTriggeredByVOIPParams(&forward);
        sm->SM_SetStreamFormat(1001, 0, 48000, 1);
        sm->SM_SetStreamFormat(1001, 0, 48000, 0);
        std::string error;
        if (!rig_.Card().Hybrid().SetEcho("d2", 20, kLineEchoDelay, error)) {
            return why = "no echo path", false;
        }
        rig_.Card().Hybrid().SetNoise(200);
        bool answered = false;
        rig_.Card().onAgentMessage = [&answered](const IMM& m) {
            if (m.Type == MSG_TYPE_CALL_EVENT && m.Message == CALL_STATUS_INPROGRESS)
                answered = true;
        };
        rig_.CallEvent(CALL_STATUS_RINGING);
        for (int i = 0; i < kSetupTickLimit && !answered; ++i) Tick(nullptr);
        rig_.Card().onAgentMessage = nullptr;
        if (!answered) return why = "the IVR did not answer", false;
        rig_.CallEvent(CALL_STATUS_INPROGRESS);
        for (int i = 0; i < 20; ++i) Tick(nullptr);
        rig_.ForwardCall();
        // The number is dialled, the canceller starts 1.5 s later and trains
        // on the softphone's noise, then tracks; a second more of tracking.
        for (int i = 0; i < kSetupTickLimit && !Tracking(); ++i) Tick(nullptr);
        for (int i = 0; i < 100; ++i) Tick(nullptr);
        if (!Tracking()) return why = "the canceller is not tracking", false;
        if (!Forwarded()) return why = "the call is not forwarded", false;
        return true;
    }

    // One tick: the card's block move untimed, the three entries timed.
    void Tick(TickTimer* timer) {
        const bool silent = silentSeconds_ && (ticks_ / kNoiseTicks) % 2 == 1;
        const int16_t* voice = silent ? silence_ : &noise_[(ticks_ % kNoiseTicks) * kStreamBlock];
        ++ticks_;
        StateMachine* sm = rig_.Machine();
        rig_.MoveBlock();
        auto entries = [&] {
            {
                FpuGuard fpu;
                sm->SM_PlaybackData(1001, voice, kStreamBlock * sizeof(int16_t));
            }
            {
                FpuGuard fpu;
                sm->SM_OnInterrupt(rig_.Card().HookPin(), rig_.Card().LinePin());
            }
            FpuGuard fpu;
            sm->SM_CaptureData(1001, captured_, sizeof(captured_));
        };
        if (timer != nullptr) {
            timer->Time(entries);
        } else {
            entries();
        }
        benchmark::DoNotOptimize(captured_[0]);
    }

    // The canceller tracks in steady state, no retraining pending.
    bool Tracking() {
        StateMachine* sm = rig_.Machine();
        return sm->pFdLineEc != nullptr && FDLEC_GetState(sm->pFdLineEc) == EC_FD_STEADY_TRACK &&
               sm->bEcInitialized && !sm->bEcRestartPending;
    }
    // The softphone's call goes on, forwarded to the line, with no IVR between.
    bool Forwarded() {
        StateMachine* sm = rig_.Machine();
        return sm->SM2P_GetCallFwInProcess() && sm->callVoipState == CS_ActiveCall &&
               sm->callPstnState == CS_ActiveCall && sm->eIVRState == IVRS_IDLE &&
               !sm->DialerRunning();
    }

  private:
    // The line's echo lies inside the canceller's window (lags 1043 ... 1138).
    static constexpr uint32_t kLineEchoDelay = 90;
    Rig rig_;
    bool silentSeconds_;
    std::vector<int16_t> noise_;
    int16_t silence_[kStreamBlock] = {};
    int16_t captured_[kStreamBlock] = {};
    ULONG ticks_ = 0;
};

void RunForwardedCall(benchmark::State& state, bool silentSeconds) {
    ForwardedCall call(silentSeconds);
    const char* why = nullptr;
    if (!call.Start(why)) return state.SkipWithError(why);
    TickTimer timer(state);
    for (auto _ : state) call.Tick(&timer);
    if (!call.Tracking()) return state.SkipWithError("the canceller stopped tracking");
    if (!call.Forwarded()) return state.SkipWithError("the forwarded call ended");
    timer.Report();
}

void BM_TickAllOn(benchmark::State& state) {
    RunForwardedCall(state, false);
}

void BM_TickAllOnSilence(benchmark::State& state) {
    RunForwardedCall(state, true);
}

// One whole hybrid production test through the tick: start, the sweep of 45
// tones with the telephone port's hybrid returning it, the verdict (about
// 372 ticks); trace off.
void BM_HybridTestRun(benchmark::State& state) {
    const TraceLevel quiet(-1);
    Rig rig;
    StateMachine* sm = rig.Machine();
    if (sm == nullptr) return state.SkipWithError("no state machine");
    std::string error;
    rig.Card().PhoneHybrid().SetEcho("delay", 28, 100, error);
    rig.Card().PhoneHybrid().SetNoise(2);
    int ticks = 0;
    for (auto _ : state) {
        for (ULONG message : {20u, 23u}) {  // StartProductionTest, HybridTest
            IMM msg = mirel::protocol::ImmZero();
            msg.Type = MSG_TYPE_DEBUG_EVENT;
            msg.Message = message;
            sm->SM_GetIncomingEvent(&msg, sizeof(msg));
        }
        int n = 0;
        while (sm->bHybridTestRequested && n < kSetupTickLimit) {
            rig.Tick();
            ++n;
        }
        if (sm->bHybridTestRequested || sm->productionTestResult != 1) {
            return state.SkipWithError("the hybrid test did not pass");
        }
        ticks = n;
        state.PauseTiming();
        IMM stop = mirel::protocol::ImmZero();
        stop.Type = MSG_TYPE_DEBUG_EVENT;
        stop.Message = 21;
        sm->SM_GetIncomingEvent(&stop, sizeof(stop));
        state.ResumeTiming();
    }
    state.counters["ticks"] = ticks;
}

}  // namespace

BENCHMARK(BM_TickIdle);
BENCHMARK(BM_TickRinging)->ArgName("trace_level")->Arg(0)->Arg(-1);
BENCHMARK(BM_TickActiveCall);
BENCHMARK(BM_TickActiveCallStreams48k);
BENCHMARK(BM_HybridTestRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamEntry48k)->ArgName("part")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_TickAllOn)->UseManualTime()->Iterations(kForwardedCallTicks);
BENCHMARK(BM_TickAllOnSilence)->UseManualTime()->Iterations(kForwardedCallTicks);
BENCHMARK_MAIN();
