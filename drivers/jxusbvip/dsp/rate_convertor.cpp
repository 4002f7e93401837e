/*
 * Maps a pair of rates to a row of a ratio table, builds a converter from that row and runs blocks
 * through it. A converter is either a plain copy or a polyphase state whose history, phase and
 * count of needed inputs carry over from block to block. Converting hands that state to the loop
 * of the selected vector width, while skipping advances it by arithmetic alone. The vector width
 * is one setting shared by all converters.
 */
#include "drivers/jxusbvip/dsp/rate_convertor.h"

#include <cstring>
#include <numeric>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/dsp/rate_convertor_avx2.h"
#include "drivers/jxusbvip/dsp/rate_convertor_polyphase.h"
#include "drivers/jxusbvip/dsp/rate_filter_tables.h"

namespace {

// Rows 0 and 1 are empty; 2-23 polyphase; 24 the 1:1 copy. Modes 2 and 4
// share one table, and so do 3 and 6. Each phase of a table sums to 16384
// (unity) except modes 18 and 19 (8192) and mode 22, the unscaled mode-23
// prototype cut into three phases (about 5461 each).
constexpr RateConvertorMode kModes[] = {
    {0, 0, 0, nullptr},             // 0
    {0, 0, 0, nullptr},             // 1
    {6, 5, 36, kRateCoefsMode2},    // 2: 8000 -> 9600
    {5, 6, 32, kRateCoefsMode3},    // 3: 9600 -> 8000
    {6, 1, 36, kRateCoefsMode2},    // 4
    {1, 6, 68, kRateCoefsMode5},    // 5
    {5, 1, 32, kRateCoefsMode3},    // 6: 9600 -> 48000
    {1, 5, 68, kRateCoefsMode7},    // 7: 48000 -> 9600
    {4, 1, 46, kRateCoefsMode8},    // 8
    {1, 4, 68, kRateCoefsMode9},    // 9
    {24, 5, 40, kRateCoefsMode10},  // 10
    {5, 24, 68, kRateCoefsMode11},  // 11
    {5, 4, 28, kRateCoefsMode12},   // 12
    {4, 5, 58, kRateCoefsMode13},   // 13
    {3, 2, 42, kRateCoefsMode14},   // 14
    {2, 3, 48, kRateCoefsMode15},   // 15
    {10, 3, 38, kRateCoefsMode16},  // 16
    {3, 10, 68, kRateCoefsMode17},  // 17
    {10, 9, 38, kRateCoefsMode18},  // 18
    {9, 10, 32, kRateCoefsMode19},  // 19
    {3, 5, 32, kRateCoefsMode20},   // 20: 16000 -> 9600
    {5, 3, 36, kRateCoefsMode21},   // 21: 9600 -> 16000
    {3, 1, 40, kRateCoefsMode22},   // 22
    {1, 3, 120, kRateCoefsMode23},  // 23
    {1, 1, 0, nullptr},             // 24: equal rates
};
constexpr int kFirstMode = 2;
constexpr int kModeCount = static_cast<int>(sizeof(kModes) / sizeof(kModes[0]));
// A mode number is the index of its row, so adding or removing a row has to keep the copy row
// last, at index 24.
static_assert(kModeCount == kRateConvertorModeCopy + 1);
constexpr bool PhasesFit() {
    for (const auto& m : kModes) {
        // T stays below the history size so that after a reset, with T slots filled, at least one
        // slot is free for the next input.
        if (m.L > kPolyphaseMaxPhases || m.T >= kRateConvertorHistory) return false;
    }
    return true;
}
static_assert(PhasesFit());

#if defined(__x86_64__) || defined(__i386__)
RateConvertorKernel WidestKernel() {
    // This function runs while globals are being initialized, possibly before the compiler's
    // runtime has detected the processor, so detection is requested explicitly before
    // __builtin_cpu_supports.
    __builtin_cpu_init();
    if (RateConvertorAvx2Built() && __builtin_cpu_supports("avx2")) {
        return RateConvertorKernel::Avx2;
    }
    return RateConvertorKernel::Sse2;
}
#else
RateConvertorKernel WidestKernel() {
    return RateConvertorKernel::Plain;
}
#endif

// Read by every conversion; set once at start-up (or by a benchmark or test
// before it converts).
RateConvertorKernel g_kernel = WidestKernel();

ULONG ProcessWithKernel(RcPolyphaseState* s, const int16_t* src, ULONG count, int16_t* dst,
                        ULONG room) {
    switch (g_kernel) {
        case RateConvertorKernel::Avx2:
            return RateConvertorProcessAvx2(s, src, count, dst, room);
#if defined(__SSE2__)
        case RateConvertorKernel::Sse2:
            return ProcessPolyphaseAnyTaps<kSse2Width>(s, src, count, dst, room);
#endif
        // Plain lands here, and so does Sse2 in a build where its case is compiled out.
        default:
            return ProcessPolyphaseAnyTaps<kPlainWidth>(s, src, count, dst, room);
    }
}

// What the polyphase loop does to the state for count inputs and room
// outputs, without making the outputs; returns how many it would make.
ULONG SkipPolyphase(RcPolyphaseState* s, const int16_t* src, ULONG count, ULONG room) {
    const int up = s->L;
    const int down = s->M;
    const ULONG taps = static_cast<ULONG>(s->T);
    int phase = s->phase;
    ULONG need = s->need;
    ULONG produced = 0;
    ULONG taken = 0;
    // Example with L = 6, M = 5 after a reset (phase 5, need 0): five inputs yield six outputs,
    // the first before any input is taken, and the state ends at phase 5, need 0 again.
    while (taken < count && produced < room) {
        const ULONG n = count - taken < need ? count - taken : need;
        taken += n;
        // The block ended before the next output was due. The remainder stays in need, so the next
        // block continues the count: with need 5 and 2 inputs left, 3 are carried over.
        if (n < need) {
            need -= n;
            break;
        }
        do {
            ++produced;
            phase += down;
            need = 0;
            // Divides the advanced phase by L: the remainder is the next phase and the quotient is
            // the number of inputs to take first. With L = 1, M = 5 each output asks for 5 inputs.
            while (phase >= up) {
                ++need;
                phase -= up;
            }
        } while (need == 0 && taken < count && produced < room);
    }
    // The history's newest T samples: those it held, then the inputs taken.
    int16_t* history = s->history;
    // Enough inputs were taken to replace the whole filter span, so nothing of the old history is
    // kept.
    if (taken >= taps) {
        std::memcpy(history, src + taken - taps, taps * sizeof(int16_t));
    } else {
        // Moves the newest old samples to the front and leaves room for the new ones: with T = 36
        // and 10 taken, 26 are kept. writeIndex is at least T, so the source cannot start before
        // the array. The ranges may overlap, hence memmove.
        std::memmove(history, history + s->writeIndex - (taps - taken),
                     (taps - taken) * sizeof(int16_t));
        std::memcpy(history + taps - taken, src, taken * sizeof(int16_t));
    }
    // The T samples now sit at the front, so the next input goes into slot T. Inputs left over
    // when the room ran out were not counted in taken and do not enter the history.
    s->writeIndex = taps;
    s->phase = static_cast<int16_t>(phase);
    s->need = need;
    return produced;
}

}  // namespace

int RateConvertor_GetMode(ULONG inRate, ULONG outRate) {
    // Two zero rates would make the gcd 0 and the divisions below divide by zero.
    if (inRate == 0 || outRate == 0) return kRateConvertorModeNone;
    // Reducing the pair lets one row serve every pair of the same ratio: 48000 to 9600 has gcd
    // 9600 and becomes 1:5, mode 7. 44100 to 48000 becomes 160:147, which has no row.
    ULONG g = std::gcd(inRate, outRate);
    ULONG up = outRate / g;
    ULONG down = inRate / g;
    for (int mode = kFirstMode; mode < kModeCount; ++mode) {
        if (static_cast<ULONG>(kModes[mode].L) == up &&
            static_cast<ULONG>(kModes[mode].M) == down) {
            return mode;
        }
    }
    return kRateConvertorModeNone;
}

const RateConvertorMode* RateConvertor_GetModeRow(int mode) {
    if (mode < kFirstMode || mode >= kModeCount) return nullptr;
    return &kModes[mode];
}

RateConvertor* RateConvertor_Create(int mode) {
    const RateConvertorMode* row = RateConvertor_GetModeRow(mode);
    if (row == nullptr) {
        SD_TRACE(0, "ERROR: RateConvertor_Create: no conversion for mode %d, no converter made\n",
                 mode);
        return nullptr;
    }
    auto* conv = static_cast<RateConvertor*>(SDAllocMemory(sizeof(RateConvertor)));
    if (conv == nullptr) {
        SD_TRACE(0, "ERROR: RateConvertor_Create: no memory for mode %d\n", mode);
        return nullptr;
    }
    // Starts out as a valid copy converter; a row with coefficients turns it into a polyphase one
    // below.
    conv->kind = kRateConvertorKindCopy;
    conv->state = nullptr;
    if (row->coefficients != nullptr) {
        auto* s = static_cast<RcPolyphaseState*>(SDAllocMemory(sizeof(RcPolyphaseState)));
        if (s == nullptr) {
            // The converter made above is released as well, so a failed creation leaves nothing
            // allocated.
            SDFreeMemory(conv);
            SD_TRACE(0, "ERROR: RateConvertor_Create: no memory for mode %d\n", mode);
            return nullptr;
        }
        s->coefficients = row->coefficients;
        s->L = row->L;
        s->M = row->M;
        s->T = row->T;
        conv->kind = kRateConvertorKindPolyphase;
        conv->state = s;
        // Must come last: the reset ignores a converter not yet marked polyphase, and it derives
        // need and phase from L, M and T.
        RateConvertor_Reset(conv);
    }
    return conv;
}

void RateConvertor_Reset(RateConvertor* conv) {
    if (conv == nullptr || conv->kind != kRateConvertorKindPolyphase) return;
    RcPolyphaseState* s = conv->state;
    std::memset(s->history, 0, sizeof(s->history));
    s->writeIndex = static_cast<ULONG>(s->T);
    // The starting phase lies M steps in, wrapped at L. For 5:6 that gives need 1 and phase 1; for
    // 6:5 need 0 and phase 5, so an output is due before the first input. Downsampling by 5 also
    // waits for just one input at first, not five.
    s->need = s->M >= s->L ? 1 : 0;
    s->phase = static_cast<int16_t>(s->M % s->L);
}

void RateConvertor_Process(RateConvertor* conv, const int16_t* src, ULONG count, int16_t* dst,
                           ULONG* outCount) {
    if (outCount == nullptr) return;
    // The room is read before the count is cleared, so every early return below reports 0 samples
    // produced.
    ULONG room = *outCount;
    *outCount = 0;
    if (conv == nullptr || dst == nullptr || src == nullptr || room == 0) return;
    if (conv->kind == kRateConvertorKindPolyphase) {
        *outCount = ProcessWithKernel(conv->state, src, count, dst, room);
    } else if (conv->kind == kRateConvertorKindCopy) {
        ULONG n = count < room ? count : room;
        // memmove allows src and dst to overlap, as when a block is copied onto itself.
        if (n > 0) std::memmove(dst, src, n * sizeof(int16_t));
        *outCount = n;
    }
}

// The input is still required, because its newest samples become the history that the next
// converted block filters over. A copy converter has no state, so only the count is worked out.
void RateConvertor_Skip(RateConvertor* conv, const int16_t* src, ULONG count, ULONG* outCount) {
    if (outCount == nullptr) return;
    const ULONG room = *outCount;
    *outCount = 0;
    if (conv == nullptr || src == nullptr || room == 0) return;
    if (conv->kind == kRateConvertorKindPolyphase) {
        *outCount = SkipPolyphase(conv->state, src, count, room);
    } else if (conv->kind == kRateConvertorKindCopy) {
        *outCount = count < room ? count : room;
    }
}

void RateConvertor_Destroy(RateConvertor* conv) {
    if (conv == nullptr) return;
    SDFreeMemory(conv->state);
    SDFreeMemory(conv);
}

bool RateConvertor_SelectKernel(RateConvertorKernel kernel) {
    if (kernel == RateConvertorKernel::Sse2) {
#if !defined(__SSE2__)
        return false;
#endif
    } else if (kernel == RateConvertorKernel::Avx2) {
        // WidestKernel answers Avx2 only when both the build and the processor have it, which is
        // exactly the condition for accepting it.
        if (WidestKernel() != RateConvertorKernel::Avx2) return false;
    }
    // The setting is a plain global that affects existing converters too. Switching does not touch
    // their state, since the kernels share the same state structure.
    g_kernel = kernel;
    return true;
}

RateConvertorKernel RateConvertor_GetKernel() {
    return g_kernel;
}
