/*
 * Generates 16-bit samples of FSK data, single and dual tones, chirps and silence from a
 * quarter-wave sine table. A phase accumulator runs from 0 to the sample rate and grows by the
 * frequency in Hz at each sample, so phase / rate is the fraction of a turn. The phases live in
 * the generator and carry over between calls, which keeps a signal continuous across blocks.
 * Initialization sets amplitudes, frequencies and rate before any generating call, and a reset
 * clears the phases and restores the default baud rate.
 */
#include "drivers/jxusbvip/dsp/fsk_generator.h"

#include <cstring>

#include "drivers/jxusbvip/base/osdep.h"

namespace {

// Quarter-wave sine: entry k = trunc(30000 x sin(2 pi k / 1024)), k = 0..256.
constexpr int16_t kSineTable[kFskSineTableSize] = {
    0,     184,   368,   552,   736,   920,   1104,  1288,  1472,  1655,  1839,  2023,  2206,
    2390,  2573,  2757,  2940,  3123,  3306,  3489,  3672,  3854,  4037,  4219,  4401,  4583,
    4765,  4947,  5128,  5310,  5491,  5672,  5852,  6033,  6213,  6393,  6573,  6752,  6931,
    7110,  7289,  7467,  7645,  7823,  8001,  8178,  8355,  8532,  8708,  8884,  9060,  9235,
    9410,  9585,  9759,  9933,  10106, 10279, 10452, 10624, 10796, 10968, 11139, 11310, 11480,
    11650, 11819, 11988, 12157, 12325, 12492, 12660, 12826, 12992, 13158, 13323, 13488, 13652,
    13816, 13979, 14141, 14303, 14465, 14626, 14786, 14946, 15106, 15264, 15423, 15580, 15737,
    15894, 16049, 16205, 16359, 16513, 16667, 16819, 16971, 17123, 17274, 17424, 17573, 17722,
    17870, 18018, 18165, 18311, 18456, 18601, 18745, 18889, 19031, 19173, 19314, 19455, 19595,
    19734, 19872, 20009, 20146, 20282, 20418, 20552, 20686, 20819, 20951, 21082, 21213, 21342,
    21471, 21600, 21727, 21853, 21979, 22104, 22228, 22351, 22474, 22595, 22716, 22836, 22955,
    23073, 23190, 23306, 23422, 23536, 23650, 23763, 23875, 23986, 24096, 24205, 24313, 24421,
    24527, 24633, 24737, 24841, 24944, 25045, 25146, 25246, 25345, 25443, 25540, 25636, 25731,
    25826, 25919, 26011, 26102, 26192, 26282, 26370, 26457, 26543, 26629, 26713, 26796, 26878,
    26960, 27040, 27119, 27197, 27275, 27351, 27426, 27500, 27573, 27645, 27716, 27786, 27855,
    27923, 27989, 28055, 28120, 28183, 28246, 28307, 28368, 28427, 28485, 28543, 28599, 28654,
    28708, 28761, 28812, 28863, 28913, 28961, 29009, 29055, 29100, 29145, 29188, 29230, 29271,
    29310, 29349, 29387, 29423, 29458, 29493, 29526, 29558, 29589, 29619, 29647, 29675, 29701,
    29727, 29751, 29774, 29796, 29817, 29836, 29855, 29873, 29889, 29904, 29918, 29931, 29943,
    29954, 29963, 29972, 29979, 29985, 29990, 29994, 29997, 29999, 30000,
};
// Spot checks at the start, middle and end of the quarter wave reveal a dropped or shifted entry;
// the middle one is 30000 x sin(pi / 4), cut to 21213.
static_assert(kSineTable[1] == 184 && kSineTable[128] == 21213 && kSineTable[256] == 30000);

// Table sine scaled to a peak: the product truncates toward zero and the
// result is kept as 16 bits, as the codec takes it.
// A peak beyond full scale clips at +-32767 rather than wrapping round.
inline int16_t Scale(int32_t sine, int32_t amplitude) {
    // Multiplying in 64 bits before dividing keeps the precision and leaves room for large
    // amplitudes.
    const int64_t v = static_cast<int64_t>(sine) * amplitude / kFskFullScale;
    return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32767 ? -32767 : v));
}

// Table index of a phase, rounded to nearest; a full turn maps to 0.
inline int32_t RoundedIndex(int32_t phase, int32_t rate) {
    int32_t index = static_cast<int32_t>((static_cast<int64_t>(phase) * 1024 + rate / 2) / rate);
    return index == 1024 ? 0 : index;
}

// One step of an accumulator, wrapping once at the modulus.
inline int32_t Advance(int32_t phase, int32_t step, int32_t rate) {
    phase += step;
    if (phase >= rate) phase -= rate;
    return phase;
}

}  // namespace

int16_t FskSineTableEntry(int k) {
    return kSineTable[k];
}

// Takes an index from 0 to 1023 and folds it onto the stored quarter: 300 reads entry 212, and 800
// reads entry 224 negated. The peak at 256 is why the table has 257 entries.
int32_t LookupSine(int32_t index) {
    switch (index / 256) {
        case 0:
            return kSineTable[index];
        case 1:
            return kSineTable[512 - index];
        case 2:
            return -kSineTable[index - 512];
        default:
            return -kSineTable[1024 - index];
    }
}

// Bits go out most significant first: bit 10 is in byte 1, shifted down by 5.
int GetStreamBit(const uint8_t* stream, int32_t bitIndex) {
    return (stream[bitIndex / 8] >> (7 - bitIndex % 8)) & 1;
}

// A null gen asks for a new record, which the caller releases with DestroyFskGenerator; the result
// is null when that allocation fails. An existing record is set up again in place.
FskGenerator* InitializeFskGenerator(FskGenerator* gen, int32_t rate, int32_t amplitude1,
                                     int32_t amplitude2) {
    SD_TRACE(0, "InitializeFskGenerator\n");
    if (gen == nullptr) {
        gen = SDNew<FskGenerator>();
        if (gen == nullptr) return nullptr;
    }
    gen->amplitude1 = amplitude1;
    gen->amplitude2 = amplitude2;
    gen->freq1 = kFskDefaultMark;
    gen->freq2 = kFskDefaultSpace;
    ResetFskGenerator(gen, rate);
    return gen;
}

FskGenerator* InitializeFskGenerator(FskGenerator* gen, int32_t rate, int32_t amplitude) {
    return InitializeFskGenerator(gen, rate, amplitude, amplitude);
}

FskGenerator* InitializeFskGenerator(FskGenerator* gen, int32_t rate, int32_t amplitude1,
                                     int32_t amplitude2, int32_t freq1, int32_t freq2,
                                     int32_t baud) {
    // The baud rate has to be stored after this call, because the reset inside it puts the default
    // back.
    gen = InitializeFskGenerator(gen, rate, amplitude1, amplitude2);
    if (gen == nullptr) return nullptr;
    gen->freq1 = freq1;
    gen->freq2 = freq2;
    gen->baudRate = baud;
    return gen;
}

FskGenerator* InitializeFskGenerator(FskGenerator* gen, int32_t rate, int32_t amplitude,
                                     int32_t freq1, int32_t freq2, int32_t baud) {
    return InitializeFskGenerator(gen, rate, amplitude, amplitude, freq1, freq2, baud);
}

void DestroyFskGenerator(FskGenerator* gen) {
    SD_TRACE(0, "DestroyFskGenerator\n");
    SDDelete(gen);
}

// A rate of 0 keeps the current one. Frequencies and amplitudes stay, but a baud rate other than
// the default must be set again after a reset.
void ResetFskGenerator(FskGenerator* gen, int32_t rate) {
    if (rate != 0) gen->sampleRate = rate;
    gen->baudRate = kFskDefaultBaud;
    gen->phase1 = 0;
    gen->phase2 = 0;
}

void SetFskFrequencies(FskGenerator* gen, int32_t freq1, int32_t freq2) {
    gen->freq1 = freq1;
    gen->freq2 = freq2;
}

void SetFskAmplitudes(FskGenerator* gen, int32_t amplitude1, int32_t amplitude2) {
    gen->amplitude1 = amplitude1;
    gen->amplitude2 = amplitude2;
}

void SetFskAmplitude(FskGenerator* gen, int32_t amplitude) {
    SetFskAmplitudes(gen, amplitude, amplitude);
}

void SetFskPhases(FskGenerator* gen, int32_t phase1, int32_t phase2) {
    gen->phase1 = phase1;
    gen->phase2 = phase2;
}

void ClearFskPhases(FskGenerator* gen) {
    SetFskPhases(gen, 0, 0);
}

// Writes one FSK burst and returns its sample count, about 8 x byteCount x rate / baudRate, for
// which output must have room. The phase is not reset at bit boundaries, so only the frequency
// changes there and the waveform has no jump.
int32_t GenerateSamples(FskGenerator* gen, const uint8_t* stream, int32_t byteCount,
                        int16_t* output) {
    const int32_t bits = 8 * byteCount;
    const int32_t rate = gen->sampleRate;
    SD_TRACE(6, "GenerateSamples with %d bits", bits);
    int32_t s = 0;
    int32_t b = 0;
    // End of bit b (exclusive), in samples; 64-bit so that long streams at
    // high rates cannot overflow.
    auto bitEnd = [&](int32_t bit) {
        // Boundaries are computed from the start of the stream, so rounding does not add up. At
        // rate 8000 and 1200 baud the bits end at 6, 13 and 20, lasting 6, 7 and 7 samples.
        return static_cast<int32_t>(static_cast<int64_t>(bit + 1) * rate / gen->baudRate);
    };
    while (b < bits) {
        const int32_t step = GetStreamBit(stream, b) ? gen->freq1 : gen->freq2;
        gen->phase1 = Advance(gen->phase1, step, rate);
        // The index is cut, not rounded as for the tones; with phase1 below rate it cannot exceed
        // 1023.
        const int32_t index = static_cast<int32_t>(static_cast<int64_t>(gen->phase1) * 1024 / rate);
        output[s++] = Scale(LookupSine(index), gen->amplitude1);
        // At the system's rates every bit lasts at least one sample, so this
        // advances at most once; the loop only guards rates below the baud rate.
        while (b < bits && s >= bitEnd(b)) ++b;
    }
    SD_TRACE(6, "exiting GenerateSamples. num Of Samples = %d", s);
    return s;
}

int32_t GenerateDualToneSamples(FskGenerator* gen, int16_t* output, int32_t count) {
    const int32_t rate = gen->sampleRate;
    for (int32_t i = 0; i < count; ++i) {
        gen->phase1 = Advance(gen->phase1, gen->freq1, rate);
        gen->phase2 = Advance(gen->phase2, gen->freq2, rate);
        const int32_t a = Scale(LookupSine(RoundedIndex(gen->phase1, rate)), gen->amplitude1);
        const int32_t b = Scale(LookupSine(RoundedIndex(gen->phase2, rate)), gen->amplitude2);
        // Halving the sum keeps two full-scale tones within 16 bits, so each tone sounds at half
        // its set amplitude.
        output[i] = static_cast<int16_t>((a + b) / 2);
    }
    return count;
}

void GenerateToneSamples(FskGenerator* gen, int32_t frequency, int16_t* output, int32_t count) {
    const int32_t rate = gen->sampleRate;
    for (int32_t i = 0; i < count; ++i) {
        // The sample is taken before the phase advances, so after a reset a tone starts at sine 0;
        // the FSK and dual-tone loops advance first.
        output[i] = Scale(LookupSine(RoundedIndex(gen->phase1, rate)), gen->amplitude1);
        gen->phase1 = Advance(gen->phase1, frequency, rate);
    }
}

// Sweeps up and down between the two frequencies, with startHz as the lower one. The direction is
// not stored in the generator: the caller passes the returned value as rising to the next call.
int GenerateChirpSamples(FskGenerator* gen, int32_t startHz, int32_t endHz, float sweepsPerSecond,
                         int rising, int16_t* output, int32_t count) {
    const int32_t rate = gen->sampleRate;
    // Change of frequency per sample: a sweep of 3000 Hz once per second at rate 9600 gives 0.3125
    // Hz.
    const float step = (static_cast<float>(endHz - startHz) * sweepsPerSecond) / rate;
    // Here phase2 holds the current frequency between calls, not a phase, and 0 means start
    // afresh. After dual tones it must be cleared, or the sweep begins at a leftover value.
    if (gen->phase2 == 0) gen->phase2 = startHz;
    float f = static_cast<float>(gen->phase2);
    for (int32_t i = 0; i < count; ++i) {
        output[i] = Scale(LookupSine(RoundedIndex(gen->phase1, rate)), gen->amplitude1);
        const int16_t increment = static_cast<int16_t>(static_cast<int32_t>(f + 0.5f));
        gen->phase1 = Advance(gen->phase1, increment, rate);
        if (rising) {
            f += step;
            if (f > endHz) {
                rising = 0;
                // Reflects the overshoot instead of clamping it: with endHz 3300, 3300.2 becomes
                // 3299.8.
                f = 2.0f * endHz - f;
            }
        } else {
            f -= step;
            if (f < startHz) {
                rising = 1;
                f = 2.0f * startHz - f;
            }
        }
    }
    // Only whole Hz are kept, so the fraction of the frequency is rounded away at the end of each
    // call.
    gen->phase2 = static_cast<int16_t>(static_cast<int32_t>(f + 0.5f));
    return rising;
}

int32_t GenerateSilenceSamples(FskGenerator*, int16_t* output, int32_t count) {
    // The check keeps a negative count from turning into a huge size. The phases are untouched, so
    // a tone resumes after the silence where it stopped.
    if (count > 0) std::memset(output, 0, sizeof(int16_t) * static_cast<size_t>(count));
    return count;
}
