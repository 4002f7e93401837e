// Sample-rate converter of the telephony engine: converts 16-bit mono blocks
// by a rational factor L/M with a polyphase FIR, keeping its history and
// phase between blocks so that consecutive blocks join without clicks.
//
// A converter is made for a mode, the row of a ratio table (modes 2-23
// polyphase, 24 the 1:1 copy); RateConvertor_GetMode finds the mode of a rate
// pair. Integer arithmetic only, no allocation after creation.
#pragma once

#include <cstdint>

#include "platform/kernel/ntdef.h"

// Modes outside the polyphase rows.
constexpr int kRateConvertorModeCopy = 24;  // equal rates
constexpr int kRateConvertorModeNone = 25;  // a rate pair the table does not know

constexpr ULONG kRateConvertorKindCopy = 0;
constexpr ULONG kRateConvertorKindPolyphase = 1;

constexpr int kRateConvertorHistory = 200;

struct RcPolyphaseState {
    const int16_t* coefficients;  // L phases x T taps, Q14
    int16_t history[kRateConvertorHistory];
    int16_t phase;     // 0..L-1
    int16_t M;         // down factor
    int16_t L;         // up factor (number of phases)
    int16_t T;         // taps per phase
    ULONG writeIndex;  // next history slot, T..199
    ULONG need;        // input samples still needed before the next output
};

struct RateConvertor {
    ULONG kind;
    RcPolyphaseState* state;  // null for a copy
};

// One row of the ratio table.
struct RateConvertorMode {
    int16_t L;                    // output part of the ratio (phases)
    int16_t M;                    // input part of the ratio
    int16_t T;                    // taps per phase (0 for the copy)
    const int16_t* coefficients;  // L x T, null for the copy
};

// The mode for converting inRate to outRate: the first row from mode 2 up
// whose L:M equals outRate:inRate reduced; 24 for equal rates, 25 when no
// row fits (or a rate is 0).
int RateConvertor_GetMode(ULONG inRate, ULONG outRate);

// The table row of mode 2-24, or null.
const RateConvertorMode* RateConvertor_GetModeRow(int mode);

// A converter for mode 2-23 (polyphase) or 24 (copy), reset; null for any
// other mode (a rate pair without a row must not pass as converted audio) and
// when the driver pool refuses.
RateConvertor* RateConvertor_Create(int mode);

// Polyphase: clears the history; the phase restarts at M mod L and one input
// sample is needed first when M >= L.
void RateConvertor_Reset(RateConvertor* conv);

// Converts count samples of src into dst. On entry *outCount is the room in
// dst (samples); on return it holds the number of samples produced, never
// more than the room. A polyphase converter stops at the room and drops the
// input it has not consumed; the copy copies at most the room.
void RateConvertor_Process(RateConvertor* conv, const int16_t* src, ULONG count, int16_t* dst,
                           ULONG* outCount);

// What RateConvertor_Process would do to the converter for these samples,
// without making its output: *outCount (the room on entry) receives the
// number of samples it would have produced. For output that is replaced by
// silence: the converter goes on as if it had converted.
void RateConvertor_Skip(RateConvertor* conv, const int16_t* src, ULONG count, ULONG* outCount);

// Frees the converter and its state; null is ignored.
void RateConvertor_Destroy(RateConvertor* conv);

// The vector width of the dot products: by default the widest this build and
// processor run. Every width gives the same samples bit for bit; benchmarks
// and tests select one to compare them, before any conversion runs.
enum class RateConvertorKernel { Plain, Sse2, Avx2 };
// False, and the width kept, when the build or the processor lacks it.
bool RateConvertor_SelectKernel(RateConvertorKernel kernel);
RateConvertorKernel RateConvertor_GetKernel();
