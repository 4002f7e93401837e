#include "drivers/jxusbvip/dsp/rate_convertor.h"

#include <cstring>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "drivers/jxusbvip/base/osdep.h"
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
constexpr int kMaxPhases = 24;
constexpr int kModeCount = static_cast<int>(sizeof(kModes) / sizeof(kModes[0]));
static_assert(kModeCount == kRateConvertorModeCopy + 1);
constexpr bool PhasesFit() {
    for (const auto& m : kModes) {
        if (m.L > kMaxPhases || m.T >= kRateConvertorHistory) return false;
    }
    return true;
}
static_assert(PhasesFit());

// The dot product of T taps with T samples, summed in 32 bits (wrapping,
// though no table can reach the limit). kTaps > 0 fixes T at compile time so
// that the loop unrolls. With SSE2 eight products at a time (pmaddwd): each
// pair sum stays within 32 bits because every tap is below 2^14 in size.
template <int kTaps>
inline uint32_t Dot(const int16_t* __restrict c, const int16_t* __restrict x, int taps) {
    const int n = kTaps > 0 ? kTaps : taps;
    int k = 0;
    uint32_t acc = 0;
#if defined(__SSE2__)
    __m128i a0 = _mm_setzero_si128(), a1 = _mm_setzero_si128();
    for (; k + 16 <= n; k += 16) {
        a0 = _mm_add_epi32(
            a0, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + k)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + k))));
        a1 = _mm_add_epi32(
            a1, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + k + 8)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + k + 8))));
    }
    if (k + 8 <= n) {
        a0 = _mm_add_epi32(
            a0, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + k)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + k))));
        k += 8;
    }
    if (k + 4 <= n) {
        a1 = _mm_add_epi32(
            a1, _mm_madd_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + k)),
                               _mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + k))));
        k += 4;
    }
    a0 = _mm_add_epi32(a0, a1);
    a0 = _mm_add_epi32(a0, _mm_shuffle_epi32(a0, 0x4E));
    a0 = _mm_add_epi32(a0, _mm_shuffle_epi32(a0, 0xB1));
    acc = static_cast<uint32_t>(_mm_cvtsi128_si32(a0));
#endif
    for (; k < n; ++k) {
        acc += static_cast<uint32_t>(static_cast<int32_t>(c[k]) * static_cast<int32_t>(x[k]));
    }
    return acc;
}

// One output: the phase's taps against the T newest history samples, oldest
// first, shifted right by 14 and clamped to 16 bits.
template <int kTaps>
inline int16_t OutputQ14(const int16_t* c, const int16_t* x, int taps) {
    int32_t v = static_cast<int32_t>(Dot<kTaps>(c, x, taps)) >> 14;
    if (v > 32767) v = 32767;
    if (v < -32768) v = -32768;
    return static_cast<int16_t>(v);
}

template <int kTaps>
ULONG ProcessPolyphase(RcPolyphaseState* s, const int16_t* src, ULONG count, int16_t* dst,
                       ULONG room) {
    const int taps = kTaps > 0 ? kTaps : s->T;
    const int up = s->L;
    const int down = s->M;
    // Where each phase goes next and how many inputs that takes: phase += M,
    // one input per L taken off.
    int nextPhase[kMaxPhases];
    ULONG needAfter[kMaxPhases];
    for (int p = 0; p < up; ++p) {
        nextPhase[p] = (p + down) % up;
        needAfter[p] = static_cast<ULONG>((p + down) / up);
    }
    const int16_t* coefficients = s->coefficients;
    int16_t* history = s->history;
    ULONG w = s->writeIndex;
    int phase = s->phase;
    ULONG need = s->need;
    ULONG produced = 0;
    ULONG taken = 0;
    // Once T samples of this block are in, the window of every further output
    // lies in src itself: it is read there, and the history takes the last T
    // samples when the call ends. (Reading the history right after writing
    // single samples into it would stall every wide load on the store.)
    bool direct = false;
    while (taken < count) {
        const ULONG n = count - taken < need ? count - taken : need;
        if (!direct && taken + n >= static_cast<ULONG>(taps)) direct = true;
        if (!direct) {
            for (ULONG i = 0; i < n; ++i) {
                history[w++] = src[taken + i];
                if (w == kRateConvertorHistory) {
                    // Full: the newest T samples move to the front.
                    std::memmove(history, history + kRateConvertorHistory - taps,
                                 static_cast<size_t>(taps) * sizeof(int16_t));
                    w = static_cast<ULONG>(taps);
                }
            }
        }
        taken += n;
        if (n < need) {
            need -= n;
            break;
        }
        const int16_t* window = direct ? src + taken - taps : history + w - taps;
        dst[produced++] = OutputQ14<kTaps>(coefficients + phase * taps, window, taps);
        need = needAfter[phase];
        phase = nextPhase[phase];
        if (produced == room) break;
    }
    if (direct) {
        std::memcpy(history, src + taken - taps, static_cast<size_t>(taps) * sizeof(int16_t));
        w = static_cast<ULONG>(taps);
    }
    s->writeIndex = w;
    s->phase = static_cast<int16_t>(phase);
    s->need = need;
    return produced;
}

ULONG ProcessPolyphaseAnyTaps(RcPolyphaseState* s, const int16_t* src, ULONG count, int16_t* dst,
                              ULONG room) {
    switch (s->T) {
        case 32:
            return ProcessPolyphase<32>(s, src, count, dst, room);
        case 36:
            return ProcessPolyphase<36>(s, src, count, dst, room);
        case 68:
            return ProcessPolyphase<68>(s, src, count, dst, room);
        default:
            return ProcessPolyphase<0>(s, src, count, dst, room);
    }
}

}  // namespace

int RateConvertor_GetMode(ULONG inRate, ULONG outRate) {
    if (inRate == 0 || outRate == 0) return kRateConvertorModeNone;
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
    conv->kind = kRateConvertorKindCopy;
    conv->state = nullptr;
    if (row->coefficients != nullptr) {
        auto* s = static_cast<RcPolyphaseState*>(SDAllocMemory(sizeof(RcPolyphaseState)));
        if (s == nullptr) {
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
        RateConvertor_Reset(conv);
    }
    return conv;
}

void RateConvertor_Reset(RateConvertor* conv) {
    if (conv == nullptr || conv->kind != kRateConvertorKindPolyphase) return;
    RcPolyphaseState* s = conv->state;
    std::memset(s->history, 0, sizeof(s->history));
    s->writeIndex = static_cast<ULONG>(s->T);
    s->need = s->M >= s->L ? 1 : 0;
    s->phase = static_cast<int16_t>(s->M % s->L);
}

void RateConvertor_Process(RateConvertor* conv, const int16_t* src, ULONG count, int16_t* dst,
                           ULONG* outCount) {
    if (outCount == nullptr) return;
    ULONG room = *outCount;
    *outCount = 0;
    if (conv == nullptr || dst == nullptr || src == nullptr || room == 0) return;
    if (conv->kind == kRateConvertorKindPolyphase) {
        *outCount = ProcessPolyphaseAnyTaps(conv->state, src, count, dst, room);
    } else if (conv->kind == kRateConvertorKindCopy) {
        ULONG n = count < room ? count : room;
        if (n > 0) std::memmove(dst, src, n * sizeof(int16_t));
        *outCount = n;
    }
}

void RateConvertor_Destroy(RateConvertor* conv) {
    if (conv == nullptr) return;
    SDFreeMemory(conv->state);
    SDFreeMemory(conv);
}
