// Call-progress tone patterns on a ToneGenerator: dial, busy, call waiting,
// custom single tones, the three-tone announcement, the call-forward tone and
// the stepped-frequency sweep of the echo-response production test. All
// lengths are samples at the generator's rate; durations convert as
// rate x ms / 1000 in integer arithmetic.
//
// Dial, busy and call waiting keep playing from where the last call stopped
// (continuous phase) until another pattern is configured.
#pragma once

#include <cstdint>

#include "drivers/jxusbvip/dsp/tone_generator.h"

// Which pattern the tone generator is configured for.
enum : int32_t {
    PATTERN_NONE = 0,
    PATTERN_DIAL = 2,
    PATTERN_BUSY = 3,
    PATTERN_CALL_WAITING = 5,
    PATTERN_CUSTOM = 6,
    PATTERN_THREE_TONE = 7,
    PATTERN_CALL_FORWARD = 8,
};

constexpr int32_t kPatternDefaultAmplitude = 4000;

// The production-test thresholds (44 bytes), in the state machine's order; the
// sweep uses the two frequencies.
struct ProdTestThresholds {
    float PT_1st_Freq_Thd_Threshold;
    float PT_2nd_Freq_Thd_Threshold;
    float PT_3rd_Freq_Thd_Threshold;
    float PT_4th_Freq_Thd_Threshold;
    float PT_Silence_Energy;
    float PT_Echo_Response_High_Limit;
    float PT_Echo_Response_Low_Limit;
    uint32_t PT_Echo_Response_Start_Freq;
    uint32_t PT_Echo_Response_Max_Freq;
    float PT_Ring_Energy_Max_Decrease;
    float PT_Ring_Energy_Min_Decrease;
};
static_assert(sizeof(ProdTestThresholds) == 44, "eleven 32-bit values");

struct PatternGen {
    ToneGenerator* toneGen;  // owned
    int32_t pattern;         // PATTERN_*
    int32_t savedPhase;      // oscillator phase at the end of the last custom tone
    int32_t amplitude;       // peak of dial, busy and call waiting
};

// Given null a record is allocated; null when it or its tone generator
// cannot be had.
PatternGen* InitializePatternGen(PatternGen* gen, int32_t rate);
void ResetPatternGen(PatternGen* gen, int32_t rate);
void DestroyPatternGen(PatternGen* gen);

// The next dial, busy or call-waiting rendering uses the new amplitude.
void SetPatternGenAmplitude(PatternGen* gen, int32_t amplitude);

// Continuous 425 Hz.
void GenerateDialTonePattern(PatternGen* gen, int16_t* output, int32_t n);
// 425 + 475 Hz, 500 ms on, 500 ms off.
void GenerateBusyTonePattern(PatternGen* gen, int16_t* output, int32_t n);
// 425 + 475 Hz: 100 on, 125 off, 100 on, 125 off, 200 on (ms), repeating.
int32_t GenerateCallWaitingTonePattern(PatternGen* gen, int16_t* output, int32_t n);
int32_t GetCallWaitingPatternLength(const PatternGen* gen);

// One tone continuing the phase of the previous custom tone.
void GenerateCustomTonePattern(PatternGen* gen, int32_t rate, int32_t frequency, int32_t amplitude,
                               int16_t* output, int32_t n);

// 1000, 1400, 1800 Hz for 330 ms each at 4000, then silence to 2 s; writes
// GetThreeTonePatternLength samples.
void GenerateThreeTonePattern(PatternGen* gen, int16_t* output);
int32_t GetThreeTonePatternLength(const PatternGen* gen);

// 500 ms silence, 150 ms 500 Hz at 8000, 20 ms silence, 150 ms 500 Hz, 180 ms
// silence; writes GetBusyTonePatternLength samples.
void GenerateCallForwardTonePattern(PatternGen* gen, int16_t* output);
int32_t GetBusyTonePatternLength(const PatternGen* gen);

// 40 ms silence, then for every 75 Hz step from the start frequency below the
// maximum one 40 ms tone at 30000 and 40 ms silence. Returns samples written.
// The frequencies come from a tester's request: the sweep stops where the
// next step would not fit into capacity samples, or would reach the sample
// rate (the oscillator's limit).
int32_t GenerateProductionTestBuffer(PatternGen* gen, int16_t* output,
                                     ProdTestThresholds thresholds, int32_t capacity);
