/*
 * Cancels the echo of the played far end in the captured signal with an adaptive filter.
 * FDLEC_ProcessFarEnd writes played samples into a ring; FDLEC_PROCESS moves a window over that
 * ring by one position per captured sample and, depending on the state, subtracts the filter's
 * estimate and adapts the coefficients. Nothing compares the write and read positions, so both
 * sides must be given equal numbers of samples or the alignment drifts. FDLEC_SetState loads a
 * state's step and duration; EC_AHD_TRAINING starts the run that waits out the delay, trains and
 * ends in tracking.
 */
#include "drivers/jxusbvip/dsp/fdlec.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/dsp/echo_kernels.h"
#include "drivers/jxusbvip/dsp/saturate.h"

namespace {

constexpr float kFarEndOffset = 1e-20f;  // keeps silent history away from denormals
constexpr float kMinWindowPower = 0.01f;
constexpr int32_t kNoiseSeed = 19;
constexpr float kNoiseAmplitude = 5000.0f;
constexpr uint32_t kNoiseExtra = 192;  // samples of noise beyond the two trainings
constexpr uint32_t kVadBlockMax = kVadCapacity;

// Rounds down to a multiple of four: 203 becomes 200, and anything below 4 becomes 0, which
// FDLEC_SetEchoCfg refuses.
uint32_t FilterLength(uint32_t length) {
    return length & ~3u;
}

uint32_t HistoryLength(uint32_t filterLength, uint32_t delay) {
    return filterLength + delay + kFdlecHistoryMargin;
}

// Distinct ring positions of the read window (and of the write position).
uint32_t RingPeriod(const FDLEC* ec) {
    // The last window must still end inside the array. With a history of 400 and a filter of 200
    // it can start at 0 to 200, which is 201 positions.
    return ec->historyLength - ec->echoFilterLength + 1;
}

// Every path through FDLEC_PROCESS moves the read position by the block's length, even when no
// filter runs, to keep step with the far end.
void AdvanceRead(FDLEC* ec, uint32_t n) {
    ec->readIndex += n;
    const uint32_t period = RingPeriod(ec);
    while (ec->readIndex >= period) ec->readIndex -= period;
}

// The slow and track steps are so small that six decimals would show them as zero; 2.2e-10 comes
// out here as about 0.22 in units of 1e-9.
void TraceScaled(const char* name, float v) {
    if (g_DspTraceLevel < 0) return;
    // In units of 1e-9 with eight decimals.
    const double m = std::fabs(static_cast<double>(v)) * 1e9;
    const long long whole = static_cast<long long>(m);
    SDPrint("%s%c%lld.%08de-9\n", name, v > 0.0f ? '+' : '-', whole,
            static_cast<int>((m - static_cast<double>(whole)) * 1e8));
}

void TraceConfig(const EchoCfg& c) {
    SD_TRACE(0, "Ec Enable: %d\n", c.enable);
    SD_TRACE(0, "Ec Delay: %d\n", c.delay);
    SD_TRACE(0, "Ec Length: %d\n", c.length);
    TraceScaled("Ec fast beta: ", c.fastEchoBeta);
    TraceScaled("Ec slow beta: ", c.slowEchoBeta);
    TraceScaled("Ec track beta: ", c.trackEchoBeta);
    SD_TRACE_FLOAT(0, "Ec fast beta decay: %c%d.%06d\n", c.fastEchoBetaDecay);
    SD_TRACE_FLOAT(0, "Ec slow beta decay: %c%d.%06d\n", c.slowEchoBetaDecay);
    SD_TRACE(0, "Ec fast duration: %d\n", c.fastEchoBetaDuration);
    SD_TRACE(0, "Ec slow duration: %d\n", c.slowEchoBetaDuration);
    SD_TRACE(0, "Ec white noise training: %d\n", c.whiteNoiseTrain);
}

// Asks for at least one float, so a null result means that the allocation failed and not that the
// length was 0. Callers clear what they need cleared.
float* AllocFloats(uint32_t n) {
    return static_cast<float*>(SDAllocMemory((n == 0 ? 1 : n) * sizeof(float)));
}

// Leaves the pointers null, the value that FDLEC_SetEchoCfg and the coefficient functions test for
// before they touch the arrays.
void FreeBuffers(FDLEC* ec) {
    SDFreeMemory(ec->echoCoeff);
    SDFreeMemory(ec->history);
    SDFreeMemory(ec->savedCoeffs);
    ec->echoCoeff = ec->history = ec->savedCoeffs = nullptr;
}

// Fast training has no text here because FDLEC_SetState traces it with its lengths;
// EC_AHD_TRAINING has none because it passes straight on to the delay count.
const char* StateText(int32_t state) {
    switch (state) {
        case EC_BYPASS:
            return "LEC: echo state set to bypass\r\n";
        case EC_FILTER_ONLY:
            return "LEC: echo state set to filter only\r\n";
        case EC_COUNT_DELAY:
            return "LEC: echo state set to count delay before training\r\n";
        case EC_SLOW_TRAINING:
            return "LEC: echo state set to slow echo training\r\n";
        case EC_FAST_TRAINING_SUPPRESS:
            return "LEC: echo state set to fast echo training and suppress echo\r\n";
        case EC_FD_STEADY_TRACK:
            return "LEC: echo state set to full duplex stedy state track echo\r\n";
        case EC_FD_TRACK:
            return "LEC: echo state set to full duplex track echo\r\n";
        case EC_SLOW_TRAINING_QUALITY:
            return "LEC: echo state set to slow echo training with quality check\r\n";
        default:
            return "";
    }
}

// States whose output and adaptation go through the filter.
bool UsesFilter(int32_t state) {
    return state == EC_FILTER_ONLY || state == EC_FAST_TRAINING || state == EC_SLOW_TRAINING ||
           state == EC_SLOW_TRAINING_QUALITY || state == EC_FAST_TRAINING_SUPPRESS ||
           state == EC_FD_STEADY_TRACK || state == EC_FD_TRACK;
}

// False when a coefficient is infinite or NaN: a step too large for the
// signal (plain LMS on loud training noise) makes the filter diverge.
bool FilterFinite(const FDLEC* ec) {
    bool finite = true;
    for (uint32_t k = 0; k < ec->echoFilterLength; ++k) {
        // A NaN fails every ordered comparison and an infinity exceeds the largest float, so this
        // one test catches both.
        finite &= std::fabs(ec->echoCoeff[k]) <= std::numeric_limits<float>::max();
    }
    return finite;
}

// Numbers between the two ranges are not accepted; FDLEC_SetState turns them into bypass.
bool ValidState(int32_t state) {
    return (state >= EC_BYPASS && state <= EC_SLOW_TRAINING) ||
           (state >= EC_FAST_TRAINING_SUPPRESS && state <= EC_SLOW_TRAINING_QUALITY);
}

// The window of the captured sample now due, and its echo estimate.
inline const float* Window(const FDLEC* ec) {
    return ec->history + ec->readIndex;
}

// One captured sample through the filter: the residual r = c - e.
inline float Filter(FDLEC* ec, float c, const float* window) {
    return c - echo_kernels::Dot(ec->echoCoeff, window, ec->echoFilterLength);
}

// The capture's DC filter, one sample at a time (its state in registers
// while a block runs).
class DcFilter {
  public:
    // Works on a copy of dcState that only the destructor writes back. The object must therefore
    // be gone before FDLEC_Reset clears dcState, or the old state would return; its users end its
    // scope before FDLEC_PROCESS can reset.
    explicit DcFilter(FDLEC* ec)
        : ec_(ec),
          x1_(ec->dcState[0]),
          x2_(ec->dcState[1]),
          y1_(ec->dcState[2]),
          y2_(ec->dcState[3]) {}
    ~DcFilter() {
        ec_->dcState[0] = x1_;
        ec_->dcState[1] = x2_;
        ec_->dcState[2] = y1_;
        ec_->dcState[3] = y2_;
    }
    // A copy would write its own state back as well, and the last one destroyed would win.
    DcFilter(const DcFilter&) = delete;
    DcFilter& operator=(const DcFilter&) = delete;
    // The sample replaced by its filtered value; returns that value.
    int16_t Filter(int16_t& sample) {
        const float in = static_cast<float>(sample);
        // The input weights 0.96 - 1.92 + 0.96 add up to zero, so a constant input fades out. The
        // feedback weights are 2 x 0.96 and 0.96 squared, a double pole at 0.96, which sets how
        // fast it fades.
        const float y = 0.96f * in - 1.92f * x1_ + 0.96f * x2_ + 1.92f * y1_ - 0.9216f * y2_;
        x2_ = x1_;
        x1_ = in;
        y2_ = y1_;
        y1_ = y;
        // Only the sample is saturated; y1_ keeps the unrounded value, so clipping and rounding do
        // not feed back into the filter.
        sample = SDSaturate16(y);
        return sample;
    }

  private:
    FDLEC* ec_;
    float x1_, x2_, y1_, y2_;
};

// Filters in place, so the caller's capture buffer is changed, also in bypass.
void RemoveDC(FDLEC* ec, int16_t* x, uint32_t n) {
    DcFilter dc(ec);
    for (uint32_t i = 0; i < n; ++i) dc.Filter(x[i]);
}

// The per-sample loops below walk the filter's window one sample at a time:
// the filter's update for one sample and the echo estimate of the next (and,
// when asked for, the detector's sums of the next window) are one pass over
// the filter. From one estimate to the next (through the residual and the
// step) runs the canceller's longest chain of dependent operations; the sums
// and the detector's decision fill the time it leaves.
class WindowWalk {
  public:
    // The first call has no step to apply: with adapt false it only computes the estimate for the
    // block's first sample. Between calls, estimate_ and now_ belong to the window at readIndex.
    WindowWalk(FDLEC* ec, bool sums) : ec_(ec), sums_(sums), window_(Window(ec)) {
        estimate_ = echo_kernels::StepAndEstimate(ec->echoCoeff, window_, 0.0f, false, window_,
                                                  ec->echoFilterLength, sums ? &now_ : nullptr);
    }
    // The echo estimate of the sample now due, and its window's sums.
    float Estimate() const { return estimate_; }
    // A reference to the walk's own sums, which Advance overwrites; read them before advancing.
    const echo_kernels::WindowSums& Sums() const { return now_; }
    // The sample is done: when adapt, the filter gains gain x its window;
    // then on to the next sample (last: none follows in this block).
    void Advance(bool adapt, float gain, bool last) {
        AdvanceRead(ec_, 1);
        if (last) {
            // The last sample still owes its update to the filter, but the next block's walk
            // computes its own first estimate, so none is made here.
            if (adapt)
                echo_kernels::AddScaled(ec_->echoCoeff, window_, gain, ec_->echoFilterLength);
            return;
        }
        const float* next = Window(ec_);
        // The coefficients must take this sample's step before they meet the next window; the
        // estimate then equals that of a separate update followed by a separate filter pass.
        estimate_ = echo_kernels::StepAndEstimate(ec_->echoCoeff, window_, gain, adapt, next,
                                                  ec_->echoFilterLength, sums_ ? &now_ : nullptr);
        window_ = next;
    }

  private:
    FDLEC* ec_;
    bool sums_;
    const float* window_;
    float estimate_ = 0.0f;
    echo_kernels::WindowSums now_{};
};

// States 4, 5 and 11: plain LMS with a decaying step. Returns the result of
// the call (the shape test when training ends in tracking).
bool ProcessTraining(FDLEC* ec, const int16_t* c, int16_t* o, uint32_t n) {
    // The walk ends with this scope, before a change of state or a coefficient test below looks at
    // the filter.
    if (n > 0) {
        WindowWalk walk(ec, false);
        for (uint32_t i = 0; i < n; ++i) {
            const float r = static_cast<float>(c[i]) - walk.Estimate();
            o[i] = SDSaturate16(r);
            // The gain is taken before the decay, so the first sample uses the full step. With the
            // default 0.9999 over 9600 samples the step falls to about 38 % of its start, from 0.2
            // to about 0.077.
            const float gain = ec->beta * r;
            ec->beta *= ec->betaDecay;
            walk.Advance(ec->adapting != 0, gain, i + 1 == n);
        }
    }
    if (ec->state == EC_SLOW_TRAINING_QUALITY) QualityTester_AccumulateEnergy(ec->tester, c, o, n);
    // Time is counted in whole blocks, so a state ends with the first block that reaches its
    // length: 9600 samples take 100 blocks of 96.
    ec->stateCounter += n;
    if (ec->stateCounter < ec->stateLength) return true;
    // Fast training leads to slow training if that has a duration, and slow training to the
    // quality measurement if the tester's duration is longer than the slow one. In every other
    // case tracking follows at once.
    int32_t next = EC_FD_TRACK;
    if (ec->state == EC_SLOW_TRAINING) {
        if (ec->tester->cfg.EnergyMeasurementDuration > ec->cfg.slowEchoBetaDuration) {
            next = EC_SLOW_TRAINING_QUALITY;
        }
    } else if (ec->state == EC_FAST_TRAINING) {
        if (ec->cfg.slowEchoBetaDuration != 0) next = EC_SLOW_TRAINING;
    }
    FDLEC_SetState(ec, next);
    if (next != EC_FD_TRACK) return true;
    // A failed test changes only the result handed to the caller; the state is tracking already.
    return TestCoeffs(ec->tester, ec->echoCoeff) != 0;
}

// Trains on the call's own signal, with a step normalised by the window's power. While the
// detector lets the filter adapt, the output is muted; otherwise the captured sample passes
// unchanged, without echo removed.
bool ProcessSuppress(FDLEC* ec, const int16_t* c, int16_t* o, uint32_t n) {
    const uint32_t length = ec->echoFilterLength;
    if (n > 0) {
        WindowWalk walk(ec, true);
        for (uint32_t i = 0; i < n; ++i) {
            const echo_kernels::WindowSums& sums = walk.Sums();
            ec->adapting = Vad_Decide(ec->vad, sums.sumSquares, sums.peak, c[i], length);
            bool adapt = false;
            float gain = 0.0f;
            if (ec->adapting) {
                // Only adapting samples count towards the duration, so with pauses or near-end
                // speech the state can last much longer than stateLength samples.
                ++ec->stateCounter;
                o[i] = 0;
                const float power = sums.sumSquares;
                // A silent window has next to no power, and dividing by it would blow up the step.
                // Such a sample is still muted and counted, but the filter stays as it is.
                if (power > kMinWindowPower) {
                    const float r = static_cast<float>(c[i]) - walk.Estimate();
                    // Dividing by the power makes beta the share of the error removed for this
                    // window: with 0.2, a residual of 100 would be 80 if the same window were
                    // filtered again. beta does not decay in this state.
                    gain = r * ec->beta / power;
                    adapt = true;
                }
            } else {
                o[i] = c[i];
            }
            walk.Advance(adapt, gain, i + 1 == n);
        }
    }
    if (ec->stateCounter < ec->stateLength) return true;
    // The filter is tested once, when training is complete; tracking follows whether or not it
    // passed.
    const bool passed = TestCoeffs(ec->tester, ec->echoCoeff) != 0;
    FDLEC_SetState(ec, EC_FD_STEADY_TRACK);
    return passed;
}

// The capture's DC filter runs here sample by sample (not over the block
// first): its chain from one sample to the next then runs beside the
// canceller's.
void ProcessSteadyTrack(FDLEC* ec, int16_t* c, int16_t* o, uint32_t n) {
    if (n == 0) return;
    const uint32_t length = ec->echoFilterLength;
    DcFilter dc(ec);
    WindowWalk walk(ec, true);
    for (uint32_t i = 0; i < n; ++i) {
        // Filter also stores its result in c[i], so the capture buffer ends up filtered as in the
        // other states, and detector and canceller see the same value.
        const int16_t captured = dc.Filter(c[i]);
        const echo_kernels::WindowSums& sums = walk.Sums();
        ec->adapting = Vad_Decide(ec->vad, sums.sumSquares, sums.peak, captured, length);
        const float r = static_cast<float>(captured) - walk.Estimate();
        o[i] = SDSaturate16(r);
        // The residual is put out in any case; the detector only decides whether the filter learns
        // from it.
        walk.Advance(ec->adapting != 0, ec->beta * r, i + 1 == n);
    }
}

void ProcessBlockTrack(FDLEC* ec, const int16_t* c, int16_t* o, uint32_t n) {
    // The far-end samples at the window starts of the block's samples.
    float far[kVadBlockMax] = {};
    // The detector's buffer holds kVadBlockMax samples. A longer block is still cancelled, but
    // with adaptation off.
    if (n <= kVadBlockMax) {
        // Walks a copy of the read position with the same wrap as AdvanceRead, because the filter
        // loop below still has to start at the block's first window.
        uint32_t at = ec->readIndex;
        const uint32_t period = RingPeriod(ec);
        for (uint32_t i = 0; i < n; ++i) {
            far[i] = ec->history[at];
            if (++at >= period) at = 0;
        }
        // One decision holds for the whole block, unlike steady tracking, which decides for each
        // sample.
        ec->adapting = Vad_ProcessBlock(ec->vad, far, c, n);
    } else {
        ec->adapting = 0;
    }
    if (n == 0) return;
    WindowWalk walk(ec, false);
    for (uint32_t i = 0; i < n; ++i) {
        const float r = static_cast<float>(c[i]) - walk.Estimate();
        o[i] = SDSaturate16(r);
        walk.Advance(ec->adapting != 0, ec->beta * r, i + 1 == n);
    }
}

}  // namespace

FDLEC* FDLEC_Create() {
    SD_TRACE(0, "LEC: constraction\r\n");
    FDLEC* ec = static_cast<FDLEC*>(SDAllocMemory(sizeof(FDLEC)));
    if (ec == nullptr) {
        SD_TRACE(0, "LEC: Failled to allocate required memory !\r\n");
        return nullptr;
    }
    // Zeroed first, so that on a failed creation the pointers not yet set are null when the
    // cleanup reads them.
    std::memset(ec, 0, sizeof *ec);
    // The settings must be in place before the lengths below are derived from them.
    FDLEC_EchoCfg_Reset(ec);
    ec->echoFilterLength = FilterLength(ec->cfg.length);
    ec->echoDelay = ec->cfg.delay;
    ec->historyLength = HistoryLength(ec->echoFilterLength, ec->echoDelay);
    ec->echoCoeff = AllocFloats(ec->echoFilterLength);
    ec->savedCoeffs = AllocFloats(ec->echoFilterLength);
    ec->history = AllocFloats(ec->historyLength);
    ec->vad = Vad_Create();
    ec->tester = ec->vad ? QualityTesterCreate(nullptr, ec->echoFilterLength) : nullptr;
    if (!ec->echoCoeff || !ec->savedCoeffs || !ec->history || !ec->vad || !ec->tester) {
        SD_TRACE(0, "LEC: Failled to allocate required memory !\r\n");
        FreeBuffers(ec);
        Vad_Destroy(ec->vad);
        QualityTesterDestroy(ec->tester);
        SDFreeMemory(ec);
        return nullptr;
    }
    // FDLEC_Reset does not touch the saved coefficients, so they are cleared here; restoring
    // before any save then gives an all-zero filter.
    std::memset(ec->savedCoeffs, 0, ec->echoFilterLength * sizeof(float));
    // The canceller starts in bypass; it cancels nothing until FDLEC_SetState is called.
    FDLEC_Reset(ec);
    return ec;
}

void FDLEC_Destroy(FDLEC* ec) {
    SD_TRACE(0, "LEC: Destruction\r\n");
    if (ec == nullptr) return;
    FreeBuffers(ec);
    Vad_Destroy(ec->vad);
    QualityTesterDestroy(ec->tester);
    SDFreeMemory(ec);
}

// Changes only the settings record. Buffers, echoDelay and the running state stay as they are;
// steps and durations are picked up when a state is next entered.
void FDLEC_EchoCfg_Reset(FDLEC* ec) {
    EchoCfg& c = ec->cfg;
    c.enable = 1;
    c.whiteNoiseTrain = 0;
    c.length = kFdlecDefaultLength;
    c.delay = kFdlecDefaultDelay;
    c.fastEchoBetaDuration = 9600;
    // No slow training: fast training goes straight on to tracking.
    c.slowEchoBetaDuration = 0;
    // This step is divided by the window's power when training on the call's signal, while the
    // track step is not. For 200 samples of level 1000 the power is 2e8: 0.2 then removes 20 % of
    // the error per sample, the track step of 2e-11 about 0.4 %.
    c.fastEchoBeta = 0.2f;
    c.fastEchoBetaDecay = 0.9999f;
    c.slowEchoBeta = 2.2e-10f;
    c.slowEchoBetaDecay = 0.9991f;
    c.trackEchoBeta = 2e-11f;
    SD_TRACE(0, "LEC: FDLEC_EchoCfg_Reset\n");
    SD_TRACE(0, "LEC : No white Noise training\n");
}

namespace {

// Fields whose zero (or non-finite) value would stop the canceller from ever
// training keep their current value.
EchoCfg Sanitized(const EchoCfg& current, EchoCfg cfg) {
    // A slow duration of 0 is let through, since it means that slow training is skipped.
    if (cfg.fastEchoBetaDuration == 0) {
        SD_TRACE(0, "LEC: fast training duration 0 ignored, keeping %u\n",
                 current.fastEchoBetaDuration);
        cfg.fastEchoBetaDuration = current.fastEchoBetaDuration;
    }
    float* const steps[] = {&cfg.fastEchoBeta, &cfg.fastEchoBetaDecay, &cfg.slowEchoBeta,
                            &cfg.slowEchoBetaDecay, &cfg.trackEchoBeta};
    const float* const kept[] = {&current.fastEchoBeta, &current.fastEchoBetaDecay,
                                 &current.slowEchoBeta, &current.slowEchoBetaDecay,
                                 &current.trackEchoBeta};
    // The two tables must list the fields in the same order. Zero passes this loop: a track step
    // of 0, for example, simply freezes the filter while tracking.
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        if (!std::isfinite(*steps[i]) || *steps[i] < 0.0f) {
            SD_TRACE(0, "LEC: step setting %zu is not a finite positive number, kept\n", i);
            *steps[i] = *kept[i];
        }
    }
    if (cfg.fastEchoBeta == 0.0f) {
        SD_TRACE(0, "LEC: fast training step 0 ignored, kept\n");
        cfg.fastEchoBeta = current.fastEchoBeta;
    }
    return cfg;
}

}  // namespace

// Either takes the whole configuration or leaves the canceller as it was: the checks and
// allocations come before the first change.
void FDLEC_SetEchoCfg(FDLEC* ec, const EchoCfg* given) {
    if (ec == nullptr || given == nullptr) return;
    const EchoCfg sanitized = Sanitized(ec->cfg, *given);
    const EchoCfg* cfg = &sanitized;
    const uint32_t length = FilterLength(cfg->length);
    if (length < 4 || length > kFdlecMaxLength || cfg->delay > kFdlecMaxDelay) {
        SD_TRACE(0, "LEC: ERROR: echo length %u or delay %u out of range, configuration kept\n",
                 cfg->length, cfg->delay);
        return;
    }
    if (ec->echoCoeff == nullptr || ec->history == nullptr || ec->savedCoeffs == nullptr) {
        SD_TRACE(0, "Failed to reallocate ecObj->echoCoeff and/or ecObj->history\n");
        return;
    }
    const uint32_t historyLength = HistoryLength(length, cfg->delay);
    if (length != ec->echoFilterLength || historyLength != ec->historyLength) {
        // The new arrays are allocated while the old ones are still in use, so a failure can give
        // them back and the canceller runs on.
        float* coeff = AllocFloats(length);
        float* saved = AllocFloats(length);
        float* history = AllocFloats(historyLength);
        if (coeff == nullptr || saved == nullptr || history == nullptr) {
            SDFreeMemory(coeff);
            SDFreeMemory(saved);
            SDFreeMemory(history);
            SD_TRACE(0, "Failed to reallocate ecObj->echoCoeff and/or ecObj->history\n");
            return;
        }
        FreeBuffers(ec);
        ec->echoCoeff = coeff;
        ec->savedCoeffs = saved;
        ec->history = history;
        std::memset(coeff, 0, length * sizeof(float));
        std::memset(saved, 0, length * sizeof(float));
        std::memset(history, 0, historyLength * sizeof(float));
        ec->echoFilterLength = length;
        ec->historyLength = historyLength;
        // The tester is handed only a pointer to the coefficients, so its own length has to follow
        // the array's.
        ec->tester->echoFilterLength = length;
        // The delay has to be stored before the reset, which derives the write position from it.
        // The canceller is then in bypass, and the caller must start it again.
        ec->cfg = *cfg;
        ec->echoDelay = cfg->delay;
        // The old ring positions mean nothing in the new arrays.
        FDLEC_Reset(ec);
    } else {
        // Filter, history and state run on. A new step or duration takes effect when a state is
        // next entered, because FDLEC_SetState copies it then.
        ec->cfg = *cfg;
        ec->echoDelay = cfg->delay;
    }
    TraceConfig(ec->cfg);
}

// Forgets the learned filter, the history, the detector's state and any noise still to be played,
// and goes to bypass. The settings, the current echoDelay and the saved coefficients survive.
void FDLEC_Reset(FDLEC* ec) {
    SD_TRACE(0, "LEC: FDLEC_Reset\n");
    const uint32_t length = ec->echoFilterLength;
    std::memset(ec->echoCoeff, 0, length * sizeof(float));
    ec->readIndex = 0;
    // A sample written here reaches the middle of the window delay + 20 captured samples later,
    // which leaves room on both sides for echoes that come earlier or later. With a delay of 50
    // and a filter of 200 the position is 170, and at read position 70 it lies 100 into the
    // window.
    ec->writeIndex = ec->echoDelay + length / 2 + 20;
    std::memset(ec->history, 0, ec->writeIndex * sizeof(float));
    ec->state = EC_BYPASS;
    ec->beta = 0.0f;
    ec->betaDecay = 0.0f;
    ec->adapting = 0;
    Vad_clear(ec->vad);
    std::memset(ec->dcState, 0, sizeof ec->dcState);
    QualityTesterReset(ec->tester, length);
    ec->trainingPhase = 0;
}

void FDLEC_SetState(FDLEC* ec, int32_t state) {
    if (!ValidState(state)) {
        SD_TRACE(0, "LEC: setState ERROR: illegal state\r\n");
        state = EC_BYPASS;
    }
    // Setting the current state again does nothing: neither its step nor its counter starts over.
    if (state == ec->state) return;
    const int32_t previous = ec->state;
    switch (state) {
        case EC_BYPASS:
            ec->beta = 0.0f;
            ec->betaDecay = 0.0f;
            break;
        case EC_FILTER_ONLY:
            if (previous == EC_FAST_TRAINING || previous == EC_SLOW_TRAINING) FDLEC_PrintCoeffs(ec);
            ec->beta = 0.0f;
            ec->betaDecay = 0.0f;
            break;
        case EC_AHD_TRAINING:
            if (ec->cfg.whiteNoiseTrain) {
                SD_TRACE(0, "LEC: starting Autonomic Half Duplex training...\r\n");
                // The next far-end block is silenced and noise follows. With the default durations
                // that is 0 + 9600 + 192 = 9792 samples, or 102 blocks of 96.
                ec->trainingPhase = 2;
                ec->trainingCount = 0;
                ec->noiseGen.seed = kNoiseSeed;
                ec->noiseGen.amplitude = kNoiseAmplitude;
                ec->trainingLength =
                    ec->cfg.slowEchoBetaDuration + ec->cfg.fastEchoBetaDuration + kNoiseExtra;
            } else {
                ec->trainingPhase = 0;
            }
            // Without this, a restart asked for during the delay count would find the state
            // unchanged in the nested call and return, keeping the old counter.
            ec->state = EC_AHD_TRAINING;
            FDLEC_SetState(ec, EC_COUNT_DELAY);
            return;
        case EC_COUNT_DELAY:
            // Training waits until the far end has had time to come back as echo. A delay of 200
            // gives 296 samples, which four blocks of 96 cover.
            ec->stateLength = ec->echoDelay + 96;
            break;
        case EC_FAST_TRAINING:
            ec->adapting = 1;
            ec->beta = ec->cfg.fastEchoBeta;
            ec->betaDecay = ec->cfg.fastEchoBetaDecay;
            ec->stateLength = ec->cfg.fastEchoBetaDuration;
            break;
        // adapting is not set here; it stays 1 from the fast training before.
        case EC_SLOW_TRAINING:
            ec->beta = ec->cfg.slowEchoBeta;
            ec->betaDecay = ec->cfg.slowEchoBetaDecay;
            ec->stateLength = ec->cfg.slowEchoBetaDuration;
            break;
        // No decay and no adapting flag are set: the step is constant, and the detector sets the
        // flag for each sample.
        case EC_FAST_TRAINING_SUPPRESS:
            ec->beta = ec->cfg.fastEchoBeta;
            ec->stateLength = ec->cfg.fastEchoBetaDuration;
            SD_TRACE(0, "LEC: protection for div zero\r\n");
            break;
        case EC_FD_STEADY_TRACK:
        case EC_FD_TRACK:
            ec->beta = ec->cfg.trackEchoBeta;
            // Tracking has no end of its own; it lasts until another state is set or the filter
            // diverges.
            ec->stateLength = 0;
            break;
        // The step and its decay carry on from slow training while the tester gathers energies.
        case EC_SLOW_TRAINING_QUALITY:
            ec->stateLength = ec->tester->cfg.EnergyMeasurementDuration;
            break;
        default:
            break;
    }
    if (state == EC_FAST_TRAINING) {
        SD_TRACE(0, "LEC: echo state set to fast echo training (%d, %d)\r\n", ec->stateLength,
                 ec->echoFilterLength);
    } else {
        SD_TRACE(0, "%s", StateText(state));
    }
    if (state == EC_COUNT_DELAY) {
        SD_TRACE(0, "LEC: state length = %d (%d)\r\n", ec->stateLength, ec->echoDelay);
    }
    ec->state = state;
    ec->stateCounter = 0;
}

int32_t FDLEC_GetState(const FDLEC* ec) {
    return ec->state;
}

// During noise training the caller's buffer is overwritten with silence or noise. The history
// records the same samples, so the buffer must be played as it stands after this call, or the
// filter learns from a signal that was never heard.
void FDLEC_ProcessFarEnd(FDLEC* ec, int16_t* farEnd, uint32_t n) {
    if (ec->trainingPhase == 2) {
        std::memset(farEnd, 0, n * sizeof(int16_t));
        // The silence lasts for one call, however long its block.
        ec->trainingPhase = 1;
        ec->trainingCount = 0;
    } else if (ec->trainingPhase == 1) {
        WhiteNoise_Generate(&ec->noiseGen, farEnd, static_cast<int32_t>(n));
        ec->trainingCount += n;
        if (ec->trainingCount >= ec->trainingLength) ec->trainingPhase = 0;
    }
    const uint32_t length = ec->echoFilterLength;
    const uint32_t end = ec->historyLength;
    uint32_t i = 0;
    while (i < n) {
        // writeIndex is below the end here, so each pass stores at least one sample, and a block
        // of any length gets through.
        uint32_t run = end - ec->writeIndex;
        if (run > n - i) run = n - i;
        float* to = ec->history + ec->writeIndex;
        for (uint32_t k = 0; k < run; ++k)
            to[k] = static_cast<float>(farEnd[i + k]) + kFarEndOffset;
        i += run;
        ec->writeIndex += run;
        // With a filter of 200 and a history of 400, samples 201 to 399 move to 0 to 198 and
        // writing goes on at 199. That is a step back of 201, the same as the read position's
        // wrap, so the distance between the two holds.
        if (ec->writeIndex >= end) {
            // The window at 0 continues the stream.
            std::memmove(ec->history, ec->history + end - (length - 1),
                         (length - 1) * sizeof(float));
            ec->writeIndex = length - 1;
        }
    }
}

bool FDLEC_PROCESS(FDLEC* ec, int16_t* capture, int16_t* output, uint32_t n) {
    // Steady tracking filters the capture itself; doing it here too would filter it twice. Both
    // ways share dcState, so a change of state leaves no break in the signal.
    if (ec->state != EC_FD_STEADY_TRACK) RemoveDC(ec, capture, n);
    bool result = true;
    // Noted before the switch, because the block may change the state and the check below concerns
    // the state that produced the output.
    const bool filtered = UsesFilter(ec->state);
    switch (ec->state) {
        case EC_FILTER_ONLY:
            for (uint32_t i = 0; i < n; ++i) {
                output[i] = SDSaturate16(Filter(ec, static_cast<float>(capture[i]), Window(ec)));
                AdvanceRead(ec, 1);
            }
            break;
        case EC_AHD_TRAINING:
        case EC_COUNT_DELAY:
            std::memcpy(output, capture, n * sizeof(int16_t));
            AdvanceRead(ec, n);
            ec->stateCounter += n;
            if (ec->stateCounter >= ec->stateLength) {
                // Injected noise has a known level and can use the plain step; training on the
                // call's own signal needs the normalised one.
                FDLEC_SetState(
                    ec, ec->cfg.whiteNoiseTrain ? EC_FAST_TRAINING : EC_FAST_TRAINING_SUPPRESS);
            }
            break;
        case EC_FAST_TRAINING:
        case EC_SLOW_TRAINING:
        case EC_SLOW_TRAINING_QUALITY:
            result = ProcessTraining(ec, capture, output, n);
            break;
        case EC_FAST_TRAINING_SUPPRESS:
            result = ProcessSuppress(ec, capture, output, n);
            break;
        case EC_FD_STEADY_TRACK:
            ProcessSteadyTrack(ec, capture, output, n);
            break;
        case EC_FD_TRACK:
            ProcessBlockTrack(ec, capture, output, n);
            break;
        default:
            if (output != capture) std::memmove(output, capture, n * sizeof(int16_t));
            // Bypass still uses up the block's far-end samples, so the alignment is right when
            // cancelling starts.
            AdvanceRead(ec, n);
            break;
    }
    if (filtered && !FilterFinite(ec)) {
        // The block's residual came from a broken filter: the line is passed
        // on as captured, and the canceller starts a new cancelling period.
        SD_TRACE(0, "LEC: the filter is no longer finite: reset, training again\n");
        if (output != capture) std::memmove(output, capture, n * sizeof(int16_t));
        FDLEC_Reset(ec);
        // Goes back through the delay count, with noise again if that is configured. Learned
        // coefficients are lost, and a failed test from this block is not reported.
        FDLEC_SetState(ec, EC_AHD_TRAINING);
        result = true;
    }
    if (!result) SD_TRACE(0, "FDLEC_PROCESS returns FALSE\n");
    return result;
}

// Moves the write position by the change in delay and leaves the filter and the read position
// alone, so a running call keeps its coefficients.
void FDLEC_UpdateEchoDelay(FDLEC* ec, uint32_t delay) {
    // The write position must stay ahead of the window and inside the ring.
    const uint32_t period = RingPeriod(ec);
    const uint32_t lead = delay + ec->echoFilterLength / 2 + 20;
    if (lead >= period) {
        SD_TRACE(0, "LEC: ERROR: echoDelay %u does not fit the history, kept %u\n", delay,
                 ec->echoDelay);
        return;
    }
    // Signed, since a shorter delay moves the position back. With a filter of 200, a history of
    // 400 and writing at 390, going from delay 50 to 70 gives 410, which wraps by 201 to 209,
    // inside the valid range of 199 to 399.
    int64_t at = static_cast<int64_t>(ec->writeIndex) + static_cast<int64_t>(delay) -
                 static_cast<int64_t>(ec->echoDelay);
    while (at > static_cast<int64_t>(ec->historyLength) - 1) at -= period;
    while (at < static_cast<int64_t>(ec->echoFilterLength) - 1) at += period;
    ec->writeIndex = static_cast<uint32_t>(at);
    // cfg.delay keeps the configured value; FDLEC_Reset uses echoDelay, so the new delay outlives
    // a reset.
    ec->echoDelay = delay;
    SD_TRACE(0, "LEC: echoDelay updated to: %d\n", delay);
}

// Returns the live array, not a copy: its values change as the filter adapts, and the pointer ends
// with FDLEC_Destroy or a configuration that resizes the buffers.
const float* FDLEC_GetCoeffs(const FDLEC* ec, uint32_t* length) {
    if (ec == nullptr) {
        if (length) *length = 0;
        return nullptr;
    }
    if (length) *length = ec->echoFilterLength;
    return ec->echoCoeff;
}

void FDLEC_PrintCoeffs(const FDLEC* ec) {
    if (g_DspTraceLevel < 0 || ec == nullptr || ec->echoCoeff == nullptr) return;
    for (uint32_t k = 0; k < ec->echoFilterLength; ++k) {
        SDPrint("coeff[%d] = %d\r\n", k, static_cast<int>(ec->echoCoeff[k]));
    }
}

// The copy outlives FDLEC_Reset, but a configuration that changes the filter or history length
// clears it.
void FDLEC_SetCoeffsToSave(FDLEC* ec) {
    if (ec == nullptr || ec->echoCoeff == nullptr || ec->savedCoeffs == nullptr) return;
    SD_TRACE(0, "************ FDLEC_SetCoeffsToSave ************\n");
    SD_TRACE(0, "ecObj->echoFilterLength = %d", ec->echoFilterLength);
    std::memcpy(ec->savedCoeffs, ec->echoCoeff, ec->echoFilterLength * sizeof(float));
    // The copy is complete by now; the rest only traces it.
    if (g_DspTraceLevel < 0) return;
    for (uint32_t k = 0; k < ec->echoFilterLength; ++k) {
        const SDTraceFloat f(ec->echoCoeff[k]);
        SDPrint("%s[%d] %c%d.%06d ", "ecObj->echoCoeff", k, f.sign, f.whole, f.micro);
    }
}

// Overwrites the current filter and leaves the state alone, so an adapting state goes on learning
// from the restored values.
void FDLEC_GetCoeffsFromSaved(FDLEC* ec) {
    if (ec == nullptr || ec->echoCoeff == nullptr || ec->savedCoeffs == nullptr) return;
    SD_TRACE(0, "************ FDLEC_GetCoeffsFromSaved ************\n");
    SD_TRACE(0, "ecObj->echoFilterLength = %d\n", ec->echoFilterLength);
    std::memcpy(ec->echoCoeff, ec->savedCoeffs, ec->echoFilterLength * sizeof(float));
    if (g_DspTraceLevel < 0) return;
    for (uint32_t k = 0; k < ec->echoFilterLength; ++k) {
        const SDTraceFloat f(ec->savedCoeffs[k]);
        SDPrint("%s[%d] %c%d.%06d ", "savedCoeffs", k, f.sign, f.whole, f.micro);
    }
}

// Tests on request, without changing the state; 0 stands for a missing canceller as well as for a
// failed test.
int32_t FDLEC_TestCoeffs(FDLEC* ec) {
    if (ec == nullptr || ec->echoCoeff == nullptr) return 0;
    const int32_t passed = TestECQuality(ec->tester, ec->echoCoeff);
    SD_TRACE(0, passed ? "TEST COEFFS PASSED\n" : "TEST COEFFS FAILED\n");
    return passed;
}

// The retrain limits are only handed out: nothing here counts retrains or waits between them, so
// that is left to the caller.
uint32_t FDLEC_GetNumOfMaxRetrains(const FDLEC* ec) {
    return ec->tester->cfg.numOfMaxRetrains;
}

uint32_t FDLEC_GetMSecBetweenRetrains(const FDLEC* ec) {
    return ec->tester->cfg.mSecBetweenRetrains;
}
