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

#if defined(__AVX2__)
// The products of T taps with T samples in eight partial sums (lanes), summed
// in 32 bits like PolyphaseDot: the lanes add up to its result.
template <int kTaps>
inline __m256i PolyphaseDotLanes(const int16_t* c, const int16_t* x, int taps) {
    const int n = kTaps > 0 ? kTaps : taps;
    int k = 0;
    __m256i a = _mm256_setzero_si256();
    for (; k + 16 <= n; k += 16) {
        a = _mm256_add_epi32(
            a, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + k)),
                                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + k))));
    }
    if (kTaps > 0 && kTaps % 16 == 0) return a;
    __m128i b = _mm_setzero_si128();
    if (k + 8 <= n) {
        b = MaddLoad8(c + k, x + k);
        k += 8;
    }
    if (k + 4 <= n) {
        b = _mm_add_epi32(b, MaddLoad4(c + k, x + k));
        k += 4;
    }
    uint32_t rest = 0;
    for (; k < n; ++k) {
        rest += static_cast<uint32_t>(static_cast<int32_t>(c[k]) * static_cast<int32_t>(x[k]));
    }
    b = _mm_add_epi32(b, _mm_cvtsi32_si128(static_cast<int>(rest)));
    return _mm256_add_epi32(a, _mm256_inserti128_si256(_mm256_setzero_si256(), b, 0));
}

// The sums of the lanes of eight vectors, shifted right by 14 and saturated
// to 16 bits (as Q14ToSample): eight outputs, in their order.
inline __m128i SumsQ14x8(const __m256i a[8]) {
    const __m256i h0 = _mm256_hadd_epi32(a[0], a[1]);
    const __m256i h1 = _mm256_hadd_epi32(a[2], a[3]);
    const __m256i h2 = _mm256_hadd_epi32(a[4], a[5]);
    const __m256i h3 = _mm256_hadd_epi32(a[6], a[7]);
    // Each 128-bit half holds the sums of that half of a[0..3] (g0) or a[4..7] (g1).
    const __m256i g0 = _mm256_hadd_epi32(h0, h1);
    const __m256i g1 = _mm256_hadd_epi32(h2, h3);
    const __m256i sums = _mm256_add_epi32(_mm256_permute2x128_si256(g0, g1, 0x20),
                                          _mm256_permute2x128_si256(g0, g1, 0x31));
    const __m256i v = _mm256_srai_epi32(sums, 14);
    return _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// Eight outputs of one phase: the taps c against the windows x, x + stride,
// ... x + 7 stride (a decimator's outputs, M inputs apart).
template <int kTaps>
inline void PolyphaseStridedQ14x8(const int16_t* c, const int16_t* x, ULONG stride, int taps,
                                  int16_t* out) {
    __m256i a[8];
    for (int r = 0; r < 8; ++r) a[r] = PolyphaseDotLanes<kTaps>(c, x + r * stride, taps);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), SumsQ14x8(a));
}

// Every phase of one window, in phase order: an up-sampler's kPhases outputs
// for one input.
template <int kTaps, int kPhases>
inline void PolyphaseAllPhasesQ14(const int16_t* coefficients, const int16_t* x, int16_t* out) {
    static_assert(kTaps > 0 && kPhases > 4 && kPhases <= 6);
    __m256i a[8];
    for (int p = 0; p < 8; ++p) {
        a[p] = p < kPhases ? PolyphaseDotLanes<kTaps>(coefficients + p * kTaps, x, kTaps)
                           : _mm256_setzero_si256();
    }
    const __m128i samples = SumsQ14x8(a);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), samples);
    const int32_t rest = _mm_cvtsi128_si32(_mm_srli_si128(samples, 8));
    std::memcpy(out + 4, &rest, (kPhases - 4) * sizeof(int16_t));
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

// Inputs the up-sampling and decimating loops copy behind the history at a
// time (a 10 ms block at 48000 Hz in one piece).
constexpr ULONG kLineChunk = 512;

// Up-sampling (M = 1): every input's window serves the L phases in turn.
// The same outputs in the same calls as ProcessPolyphase (a call ends after
// the first phase of its last input; the other phases of that input open the
// next call), without its per-output bookkeeping: the windows are read from
// one line holding the T newest samples taken so far followed by the block.
// With kPhases = L known (and 256-bit vectors), an input whose phases are all
// made takes them in one pass over its window.
template <int kWidth, int kTaps, int kPhases = 0>
ULONG ProcessUpsampling(RcPolyphaseState* s, const int16_t* src, ULONG count, int16_t* dst,
                        ULONG room) {
    const int taps = kTaps > 0 ? kTaps : s->T;
    const int up = s->L;
    const int16_t* rows[kPolyphaseMaxPhases];
    for (int p = 0; p < up; ++p) rows[p] = s->coefficients + p * taps;
    int16_t line[kRateConvertorHistory + kLineChunk];
    std::memcpy(line, s->history + s->writeIndex - taps,
                static_cast<size_t>(taps) * sizeof(int16_t));
    int phase = s->phase;
    ULONG need = s->need;  // 0 or 1: M is 1
    ULONG produced = 0;
    ULONG done = 0;  // inputs taken in earlier chunks
    while (done < count && produced < room) {
        const ULONG n = count - done < kLineChunk ? count - done : kLineChunk;
        std::memcpy(line + taps, src + done, n * sizeof(int16_t));
        ULONG taken = 0;  // of this chunk
        while (taken < n && produced < room) {
#if defined(__AVX2__)
            if constexpr (kWidth == kAvx2Width && kPhases > 0) {
                // Inputs that start at phase 0 and are not the block's last:
                // all their phases, window after window.
                if (need == 1 && phase == 0) {
                    const ULONG stop = count - done - 1 < n ? count - done - 1 : n;
                    for (; taken < stop && produced + kPhases <= room; produced += kPhases) {
                        ++taken;
                        PolyphaseAllPhasesQ14<kTaps, kPhases>(s->coefficients, line + taken,
                                                              dst + produced);
                    }
                    if (taken == n || produced == room) break;
                }
            }
#endif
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

// Decimating (L = 1, one phase): the output after every M inputs, its window
// the T newest. The windows are read from a line holding the T newest samples
// taken so far followed by the block, eight outputs at a time with 256-bit
// vectors, four with 128. A call that reaches the room ends after the output
// that fills it, the rest of the block dropped (as ProcessPolyphase does).
template <int kWidth, int kTaps>
ULONG ProcessDecimating(RcPolyphaseState* s, const int16_t* src, ULONG count, int16_t* dst,
                        ULONG room) {
    const int taps = kTaps > 0 ? kTaps : s->T;
    const ULONG down = static_cast<ULONG>(s->M);
    const int16_t* const c = s->coefficients;
    int16_t line[kRateConvertorHistory + kLineChunk];
    std::memcpy(line, s->history + s->writeIndex - taps,
                static_cast<size_t>(taps) * sizeof(int16_t));
    ULONG need = s->need;  // inputs still to take before the next output, 1..M
    ULONG produced = 0;
    ULONG done = 0;  // inputs taken in earlier chunks
    while (done < count && produced < room) {
        const ULONG n = count - done < kLineChunk ? count - done : kLineChunk;
        std::memcpy(line + taps, src + done, n * sizeof(int16_t));
        // Output j of this chunk ends its window after input need + j M,
        // which line + need + j M starts.
        ULONG outputs = need > n ? 0 : (n - need) / down + 1;
        if (outputs > room - produced) outputs = room - produced;
        const int16_t* const x = line + need;
        int16_t* const out = dst + produced;
        ULONG j = 0;
#if defined(__AVX2__)
        if constexpr (kWidth == kAvx2Width) {
            for (; j + 8 <= outputs; j += 8) {
                PolyphaseStridedQ14x8<kTaps>(c, x + j * down, down, taps, out + j);
            }
        }
#endif
        const int16_t* const row[4] = {c, c, c, c};
        for (; j + 4 <= outputs; j += 4) {
            const int16_t* const w = x + j * down;
            const int16_t* const windows[4] = {w, w + down, w + 2 * down, w + 3 * down};
            PolyphaseOutputsQ14x4<kWidth, kTaps, false>(row, windows, taps, out + j);
        }
        for (; j < outputs; ++j) out[j] = PolyphaseOutputQ14<kWidth, kTaps>(c, x + j * down, taps);
        produced += outputs;
        ULONG taken = n;
        if (outputs != 0 && produced == room) {
            taken = need + (outputs - 1) * down;  // the input after it is dropped
            need = down;
        } else if (outputs != 0) {
            need = need + outputs * down - n;
        } else {
            need -= n;
        }
        std::memmove(line, line + taken, static_cast<size_t>(taps) * sizeof(int16_t));
        done += n;
    }
    std::memcpy(s->history, line, static_cast<size_t>(taps) * sizeof(int16_t));
    s->writeIndex = static_cast<ULONG>(taps);
    s->need = need;
    return produced;
}

// Up-samplers and decimators take loops of their own.
template <int kWidth, int kTaps, int kPhases = 0>
ULONG ProcessPolyphaseOrOwnLoop(RcPolyphaseState* s, const int16_t* src, ULONG count, int16_t* dst,
                                ULONG room) {
    if (s->M == 1 && s->L > 1) {
        if (kPhases > 0 && s->L == kPhases) {
            return ProcessUpsampling<kWidth, kTaps, kPhases>(s, src, count, dst, room);
        }
        return ProcessUpsampling<kWidth, kTaps>(s, src, count, dst, room);
    }
    if (s->L == 1 && s->M > 1) return ProcessDecimating<kWidth, kTaps>(s, src, count, dst, room);
    return ProcessPolyphase<kWidth, kTaps>(s, src, count, dst, room);
}

// The tap counts of the telephone path's tables get loops of their own (with
// the phase counts of its up-samplers: 9600 and 8000 to 48000 Hz).
template <int kWidth>
ULONG ProcessPolyphaseAnyTaps(RcPolyphaseState* s, const int16_t* src, ULONG count, int16_t* dst,
                              ULONG room) {
    switch (s->T) {
        case 32:
            return ProcessPolyphaseOrOwnLoop<kWidth, 32, 5>(s, src, count, dst, room);
        case 36:
            return ProcessPolyphaseOrOwnLoop<kWidth, 36, 6>(s, src, count, dst, room);
        case 68:
            return ProcessPolyphaseOrOwnLoop<kWidth, 68>(s, src, count, dst, room);
        default:
            return ProcessPolyphaseOrOwnLoop<kWidth, 0>(s, src, count, dst, room);
    }
}

}  // namespace
