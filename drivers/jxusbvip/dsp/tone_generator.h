// A cadence player: alternating tone and silence periods (milliseconds)
// rendered through an FskGenerator used as a dual-tone oscillator. Periods at
// even indexes are tone, odd ones silence; a period of 0 ms is skipped. The
// cadence repeats for as long as the caller asks for samples, with
// continuous oscillator phase.
#pragma once

#include <cstdint>

#include "drivers/jxusbvip/dsp/fsk_generator.h"

constexpr int kToneMaxPeriods = 5;

struct ToneGenerator {
    FskGenerator* osc;                  // owned
    uint32_t cadence[kToneMaxPeriods];  // ms; even index tone, odd index silence
    int32_t index;                      // current period
    int32_t count;                      // periods in use
    int32_t position;                   // samples already played of the current period
};

// Given null a record is allocated from the pool; null when the record or its
// oscillator cannot be had. Then ConfigureToneGenerator.
ToneGenerator* InitializeToneGenerator(ToneGenerator* gen, const uint32_t* cadence, int32_t count,
                                       int32_t amplitude, int32_t rate, int32_t freq1,
                                       int32_t freq2, int32_t baud);

// Re-initialises the oscillator (a rate of 0 keeps its rate), copies at most
// five periods, restarts the cadence and clears the oscillator phases.
void ConfigureToneGenerator(ToneGenerator* gen, const uint32_t* cadence, int32_t count,
                            int32_t amplitude, int32_t rate, int32_t freq1, int32_t freq2,
                            int32_t baud);

void SetTonePhases(ToneGenerator* gen, int32_t phase1, int32_t phase2);

// Renders n samples of the cadence from where the last call stopped. A
// generator with no sounding period gives silence.
void GenerateToneSequence(ToneGenerator* gen, int16_t* output, int32_t n);

void DestroyToneGenerator(ToneGenerator* gen);
