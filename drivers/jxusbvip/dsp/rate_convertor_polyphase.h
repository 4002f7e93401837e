// The polyphase loop of the sample-rate converter, for each vector width the
// processor may offer. Included by the translation units that build it for a
// width (rate_convertor.cpp: plain and SSE2; rate_convertor_avx2.cpp, built
// for AVX2): every entity is local to its unit, so the widths never mix.
//
// The products and their 32-bit sums are integers and wrap alike in any
// order, so every width gives the same samples bit for bit.
#pragma once

#include <cstring>

#include "drivers/jxusbvip/dsp/rate_convertor.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace {

constexpr int kPolyphaseMaxPhases = 24;

// Vector widths of the dot product, in bits.
constexpr int kPlainWidth = 0;
constexpr int kSse2Width = 128;
constexpr int kAvx2Width = 256;

#if defined(__SSE2__)
inline __m128i MaddLoad8(const int16_t* c, const int16_t* x) {
    return _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(x)));
}

inline __m128i MaddLoad4(const int16_t* c, const int16_t* x) {
    return _mm_madd_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c)),
                          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(x)));
}

inline uint32_t HorizontalSum(__m128i a) {
    a = _mm_add_epi32(a, _mm_shuffle_epi32(a, 0x4E));
    a = _mm_add_epi32(a, _mm_shuffle_epi32(a, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(a));
}
#endif

// The dot product of T taps with T samples, summed in 32 bits (wrapping,
// though no table can reach the limit). kTaps > 0 fixes T at compile time so
// that the loop unrolls. The vector forms take eight or sixteen products at a
// time (pmaddwd): each pair sum stays within 32 bits because every tap is
// below 2^14 in size.
template <int kWidth, int kTaps>
inline uint32_t PolyphaseDot(const int16_t* __restrict c, const int16_t* __restrict x, int taps) {
    const int n = kTaps > 0 ? kTaps : taps;
    int k = 0;
    uint32_t acc = 0;
#if defined(__AVX2__)
    if constexpr (kWidth == kAvx2Width) {
        __m256i a = _mm256_setzero_si256();
        for (; k + 16 <= n; k += 16) {
            a = _mm256_add_epi32(
                a, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + k)),
                                     _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + k))));
        }
        __m128i b = _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
        if (k + 8 <= n) {
            b = _mm_add_epi32(b, MaddLoad8(c + k, x + k));
            k += 8;
        }
        if (k + 4 <= n) {
            b = _mm_add_epi32(b, MaddLoad4(c + k, x + k));
            k += 4;
        }
        acc = HorizontalSum(b);
    }
#endif
#if defined(__SSE2__)
    if constexpr (kWidth == kSse2Width) {
        __m128i a0 = _mm_setzero_si128(), a1 = _mm_setzero_si128();
        for (; k + 16 <= n; k += 16) {
            a0 = _mm_add_epi32(a0, MaddLoad8(c + k, x + k));
            a1 = _mm_add_epi32(a1, MaddLoad8(c + k + 8, x + k + 8));
        }
        if (k + 8 <= n) {
            a0 = _mm_add_epi32(a0, MaddLoad8(c + k, x + k));
            k += 8;
        }
        if (k + 4 <= n) {
            a1 = _mm_add_epi32(a1, MaddLoad4(c + k, x + k));
            k += 4;
        }
        acc = HorizontalSum(_mm_add_epi32(a0, a1));
    }
#endif
    for (; k < n; ++k) {
        acc += static_cast<uint32_t>(static_cast<int32_t>(c[k]) * static_cast<int32_t>(x[k]));
    }
    return acc;
}

// Shifted right by 14 and clamped to 16 bits: one output.
inline int16_t Q14ToSample(uint32_t acc) {
    int32_t v = static_cast<int32_t>(acc) >> 14;
    if (v > 32767) v = 32767;
    if (v < -32768) v = -32768;
    return static_cast<int16_t>(v);
}

// One output: the phase's taps against the T newest history samples, oldest
// first.
template <int kWidth, int kTaps>
inline int16_t PolyphaseOutputQ14(const int16_t* c, const int16_t* x, int taps) {
    return Q14ToSample(PolyphaseDot<kWidth, kTaps>(c, x, taps));
}

#if defined(__SSE2__)
// The four sums of four vectors of partial sums, in their order.
inline __m128i HorizontalSums4(__m128i a, __m128i b, __m128i c, __m128i d) {
    const __m128i ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
    const __m128i cd = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
    return _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
}

// Shifted right by 14 and saturated to 16 bits (as Q14ToSample): four outputs.
inline void StoreQ14x4(__m128i sums, int16_t* out) {
    const __m128i v = _mm_srai_epi32(sums, 14);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(v, v));
}
#endif

// Four outputs: the taps rows[r] against the window xs[r]; with kOneWindow
// every output reads xs[0].
template <int kWidth, int kTaps, bool kOneWindow>
inline void PolyphaseOutputsQ14x4(const int16_t* const rows[4], const int16_t* const xs[4],
                                  int taps, int16_t* out) {
    const int n = kTaps > 0 ? kTaps : taps;
    int k = 0;
    const int16_t* const x[4] = {xs[0], kOneWindow ? xs[0] : xs[1], kOneWindow ? xs[0] : xs[2],
                                 kOneWindow ? xs[0] : xs[3]};
#if defined(__SSE2__)
    __m128i b[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                    _mm_setzero_si128()};
#endif
#if defined(__AVX2__)
    if constexpr (kWidth == kAvx2Width) {
        __m256i a[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                        _mm256_setzero_si256()};
        for (; k + 16 <= n; k += 16) {
            for (int r = 0; r < 4; ++r) {
                a[r] = _mm256_add_epi32(
                    a[r], _mm256_madd_epi16(
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[r] + k)),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[r] + k))));
            }
        }
        for (int r = 0; r < 4; ++r) {
            b[r] = _mm_add_epi32(_mm256_castsi256_si128(a[r]), _mm256_extracti128_si256(a[r], 1));
        }
    }
#endif
#if defined(__SSE2__)
    // SSE2 from the start, AVX2 for what is left below 16 taps.
    if constexpr (kWidth == kSse2Width || kWidth == kAvx2Width) {
        for (; k + 8 <= n; k += 8) {
            for (int r = 0; r < 4; ++r)
                b[r] = _mm_add_epi32(b[r], MaddLoad8(rows[r] + k, x[r] + k));
        }
        if (k + 4 <= n) {
            for (int r = 0; r < 4; ++r)
                b[r] = _mm_add_epi32(b[r], MaddLoad4(rows[r] + k, x[r] + k));
            k += 4;
        }
        if (k == n) return StoreQ14x4(HorizontalSums4(b[0], b[1], b[2], b[3]), out);
    }
#endif
    // Plain, or a tap count the vectors do not cover whole.
    for (int r = 0; r < 4; ++r)
        out[r] = Q14ToSample(PolyphaseDot<kWidth, kTaps>(rows[r], x[r], taps));
}

template <int kWidth, int kTaps>
ULONG ProcessPolyphase(RcPolyphaseState* s, const int16_t* src, ULONG count, int16_t* dst,
                       ULONG room) {
    const int taps = kTaps > 0 ? kTaps : s->T;
    const int up = s->L;
    const int down = s->M;
    // Where each phase goes next and how many inputs that takes: phase += M,
    // one input per L taken off.
    int nextPhase[kPolyphaseMaxPhases];
    ULONG needAfter[kPolyphaseMaxPhases];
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
    // Decimating (one phase), with every window in src: four outputs at a
    // time, M inputs apart, as long as the block and the room hold them.
    if (up == 1) {
        const ULONG span = 3 * static_cast<ULONG>(down);
        const int16_t* const row[4] = {coefficients, coefficients, coefficients, coefficients};
        while (taken + need >= static_cast<ULONG>(taps) && taken + need + span <= count &&
               produced + 4 <= room) {
            const int16_t* const end = src + taken + need - taps;
            const int16_t* const windows[4] = {end, end + down, end + 2 * down, end + span};
            PolyphaseOutputsQ14x4<kWidth, kTaps, false>(row, windows, taps, dst + produced);
            produced += 4;
            taken += need + span;
            need = static_cast<ULONG>(down);
            direct = true;
        }
    }
    while (taken < count && produced < room) {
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
        // Every phase reached without taking input reads the same window
        // (while input is left in this block; otherwise the next call goes
        // on): those outputs are made together.
        const int16_t* rows[kPolyphaseMaxPhases];
        ULONG group = 0;
        do {
            rows[group++] = coefficients + phase * taps;
            need = needAfter[phase];
            phase = nextPhase[phase];
        } while (need == 0 && taken < count && produced + group < room);
        ULONG g = 0;
        for (; g + 4 <= group; g += 4) {
            PolyphaseOutputsQ14x4<kWidth, kTaps, true>(rows + g, &window, taps, dst + produced + g);
        }
        for (; g < group; ++g) {
            dst[produced + g] = PolyphaseOutputQ14<kWidth, kTaps>(rows[g], window, taps);
        }
        produced += group;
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

// Inputs an up-sampling pass copies behind the history at a time.
constexpr ULONG kUpsamplingChunk = 256;

// Up-sampling (M = 1): every input's window serves the L phases in turn.
// The same outputs in the same calls as ProcessPolyphase (a call ends after
// the first phase of its last input; the other phases of that input open the
// next call), without its per-output bookkeeping: the windows are read from
// one line holding the T newest samples taken so far followed by the block.
template <int kWidth, int kTaps>
ULONG ProcessUpsampling(RcPolyphaseState* s, const int16_t* src, ULONG count, int16_t* dst,
                        ULONG room) {
    const int taps = kTaps > 0 ? kTaps : s->T;
    const int up = s->L;
    const int16_t* rows[kPolyphaseMaxPhases];
    for (int p = 0; p < up; ++p) rows[p] = s->coefficients + p * taps;
    int16_t line[kRateConvertorHistory + kUpsamplingChunk];
    std::memcpy(line, s->history + s->writeIndex - taps,
                static_cast<size_t>(taps) * sizeof(int16_t));
    int phase = s->phase;
    ULONG need = s->need;  // 0 or 1: M is 1
    ULONG produced = 0;
    ULONG done = 0;  // inputs taken in earlier chunks
    while (done < count && produced < room) {
        const ULONG n = count - done < kUpsamplingChunk ? count - done : kUpsamplingChunk;
        std::memcpy(line + taps, src + done, n * sizeof(int16_t));
        ULONG taken = 0;  // of this chunk
        while (taken < n && produced < room) {
            taken += need;
            // The window ends at the newest sample taken; every phase left
            // is made while input remains, else the first only.
            const int16_t* const window = line + taken;
            int last = done + taken < count ? up - 1 : phase;
            if (produced + static_cast<ULONG>(last - phase) >= room) {
                last = phase + static_cast<int>(room - produced) - 1;
            }
            int p = phase;
            for (; p + 4 <= last + 1; p += 4) {
                PolyphaseOutputsQ14x4<kWidth, kTaps, true>(rows + p, &window, taps, dst + produced);
                produced += 4;
            }
            for (; p <= last; ++p) {
                dst[produced++] = PolyphaseOutputQ14<kWidth, kTaps>(rows[p], window, taps);
            }
            need = last == up - 1 ? 1 : 0;
            phase = last == up - 1 ? 0 : last + 1;
        }
        std::memmove(line, line + taken, static_cast<size_t>(taps) * sizeof(int16_t));
        done += n;  // input left in the chunk when the room ran out is dropped
    }
    std::memcpy(s->history, line, static_cast<size_t>(taps) * sizeof(int16_t));
    s->writeIndex = static_cast<ULONG>(taps);
    s->phase = static_cast<int16_t>(phase);
    s->need = need;
    return produced;
}

// Up-samplers take their own loop.
template <int kWidth, int kTaps>
ULONG ProcessPolyphaseOrUpsampling(RcPolyphaseState* s, const int16_t* src, ULONG count,
                                   int16_t* dst, ULONG room) {
    if (s->M == 1 && s->L > 1) return ProcessUpsampling<kWidth, kTaps>(s, src, count, dst, room);
    return ProcessPolyphase<kWidth, kTaps>(s, src, count, dst, room);
}

// The tap counts of the telephone path's tables get loops of their own.
template <int kWidth>
ULONG ProcessPolyphaseAnyTaps(RcPolyphaseState* s, const int16_t* src, ULONG count, int16_t* dst,
                              ULONG room) {
    switch (s->T) {
        case 32:
            return ProcessPolyphaseOrUpsampling<kWidth, 32>(s, src, count, dst, room);
        case 36:
            return ProcessPolyphaseOrUpsampling<kWidth, 36>(s, src, count, dst, room);
        case 68:
            return ProcessPolyphase<kWidth, 68>(s, src, count, dst, room);
        default:
            return ProcessPolyphaseOrUpsampling<kWidth, 0>(s, src, count, dst, room);
    }
}

}  // namespace
