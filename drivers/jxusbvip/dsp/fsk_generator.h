// The driver's one oscillator: integer phase accumulators over a quarter-wave
// sine table. The same record is a continuous-phase FSK keyer (caller ID), a
// dual-tone oscillator (call-progress tones, DTMF, the caller-ID alert), a
// single-tone oscillator (production sweep, test signals) and a triangle
// chirp. All frequencies are whole hertz; one full turn of a phase is
// `sampleRate` hertz-samples.
//
// The caller owns and sizes the output buffers; no operation checks a length.
// Nothing here allocates except InitializeFskGenerator given no record.
#pragma once

#include <cstdint>

struct FskGenerator {
    int32_t phase1;      // first oscillator, 0 <= phase1 < sampleRate
    int32_t phase2;      // second oscillator; the chirp's current frequency (0: none yet)
    int32_t amplitude1;  // peak of the first oscillator, 30000 = full table value
    int32_t amplitude2;  // peak of the second oscillator
    int32_t sampleRate;  // samples per second, also the phase modulus
    int32_t freq1;       // Hz; FSK mark (bit 1)
    int32_t freq2;       // Hz; FSK space (bit 0)
    int32_t baudRate;    // FSK bits per second
};
static_assert(sizeof(FskGenerator) == 32, "eight 32-bit fields");

constexpr int kFskSineTableSize = 257;  // one quarter turn of 1024 steps, both ends
constexpr int kFskFullScale = 30000;    // table peak
constexpr int32_t kFskDefaultMark = 1200;
constexpr int32_t kFskDefaultSpace = 2200;
constexpr int32_t kFskDefaultBaud = 1200;

// Entry k of the quarter-wave table: 30000 x sin(2 pi k / 1024), truncated.
int16_t FskSineTableEntry(int k);

// The table sine of index/1024 of a turn, index 0..1023.
int32_t LookupSine(int32_t index);

// Bit (7 - index mod 8) of byte index/8: the bits of each byte MSB first.
int GetStreamBit(const uint8_t* stream, int32_t bitIndex);

// Creation: given null, a record is allocated from the driver pool (null when
// the pool refuses). Frequencies become 1200/2200 Hz (full forms: the
// arguments), then ResetFskGenerator(rate).
FskGenerator* InitializeFskGenerator(FskGenerator* gen, int32_t rate, int32_t amplitude1,
                                     int32_t amplitude2);
FskGenerator* InitializeFskGenerator(FskGenerator* gen, int32_t rate, int32_t amplitude);
FskGenerator* InitializeFskGenerator(FskGenerator* gen, int32_t rate, int32_t amplitude1,
                                     int32_t amplitude2, int32_t freq1, int32_t freq2,
                                     int32_t baud);
FskGenerator* InitializeFskGenerator(FskGenerator* gen, int32_t rate, int32_t amplitude,
                                     int32_t freq1, int32_t freq2, int32_t baud);
void DestroyFskGenerator(FskGenerator* gen);

// sampleRate := rate unless 0; baudRate := 1200; both phases := 0.
void ResetFskGenerator(FskGenerator* gen, int32_t rate);
void SetFskFrequencies(FskGenerator* gen, int32_t freq1, int32_t freq2);
void SetFskAmplitudes(FskGenerator* gen, int32_t amplitude1, int32_t amplitude2);
void SetFskAmplitude(FskGenerator* gen, int32_t amplitude);
void SetFskPhases(FskGenerator* gen, int32_t phase1, int32_t phase2);
void ClearFskPhases(FskGenerator* gen);

// Renders byteCount bytes (MSB first) as continuous-phase FSK at baudRate;
// bit b ends at sample (b + 1) x sampleRate / baudRate. Returns the samples
// written: 8 x byteCount x sampleRate / baudRate, rounded down.
int32_t GenerateSamples(FskGenerator* gen, const uint8_t* stream, int32_t byteCount,
                        int16_t* output);

// count samples of freq1 + freq2, the sum halved: equal frequencies give one
// tone at full amplitude. Each phase advances before its sample. Returns count.
int32_t GenerateDualToneSamples(FskGenerator* gen, int16_t* output, int32_t count);

// count samples of one tone at amplitude1 from phase1; the first sample is at
// the stored phase (the phase advances after each sample).
void GenerateToneSamples(FskGenerator* gen, int32_t frequency, int16_t* output, int32_t count);

// A triangle sweep between startHz and endHz, sweepsPerSecond rises (and as
// many falls) per second; rising is non-zero for an upward sweep. Returns the
// direction to pass with the next block.
int GenerateChirpSamples(FskGenerator* gen, int32_t startHz, int32_t endHz, float sweepsPerSecond,
                         int rising, int16_t* output, int32_t count);

// count zero samples; the generator is ignored. Returns count.
int32_t GenerateSilenceSamples(FskGenerator* gen, int16_t* output, int32_t count);
