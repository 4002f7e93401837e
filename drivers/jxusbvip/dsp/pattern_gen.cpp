/*
 * Renders call-progress tones and a production-test sweep into the caller's buffers, all through
 * one owned tone generator and its single oscillator. The pattern field records what that
 * generator is set up for: a call with the same id plays on from where the last one stopped,
 * another id configures it afresh. Custom tones also carry their phase across other patterns in
 * savedPhase, and the three-tone and call-forward patterns are built from them. The sweep drives
 * the oscillator directly and then clears the id. InitializePatternGen must succeed first, because
 * the rendering and length functions go through toneGen.
 */
#include "drivers/jxusbvip/dsp/pattern_gen.h"

#include <cstring>

#include "drivers/jxusbvip/base/osdep.h"

namespace {

constexpr int32_t kBaud = 1200;
constexpr int32_t kSweepStepHz = 75;
constexpr int32_t kSweepPeak = 30000;

int32_t RateOf(const PatternGen* gen) {
    return gen->toneGen->osc->sampleRate;
}

// The product is taken in 64 bits and the result rounds down: 330 ms at 11025 Hz gives 3638
// samples, not 3638.25.
int32_t Samples(int32_t rate, int32_t ms) {
    return static_cast<int32_t>(static_cast<int64_t>(rate) * ms / 1000);
}

// Configures the tone generator for a repeating pattern unless it already
// plays it, so that consecutive calls continue without a phase jump.
void UsePattern(PatternGen* gen, int32_t id, const uint32_t* cadence, int32_t count, int32_t freq1,
                int32_t freq2) {
    // Only the id is compared. A new amplitude or cadence under the same id goes unnoticed unless
    // pattern is changed first.
    if (gen->pattern == id) return;
    gen->pattern = id;
    ConfigureToneGenerator(gen->toneGen, cadence, count, gen->amplitude, 0, freq1, freq2, kBaud);
}

}  // namespace

PatternGen* InitializePatternGen(PatternGen* gen, int32_t rate) {
    SD_TRACE(0, "InitializePatternGen\n");
    // Set only for a record allocated here, so the failure path never deletes one that belongs to
    // the caller.
    PatternGen* made = nullptr;
    if (gen == nullptr) {
        gen = made = SDNew<PatternGen>();
        if (gen == nullptr) return nullptr;
        // ResetPatternGen passes this pointer on to InitializeToneGenerator, so it must not be
        // left undefined. A record supplied by the caller needs a null or valid pointer here as
        // well.
        gen->toneGen = nullptr;
    }
    gen->savedPhase = 0;
    gen->amplitude = kPatternDefaultAmplitude;
    ResetPatternGen(gen, rate);
    if (gen->toneGen == nullptr) {
        SDDelete(made);
        return nullptr;
    }
    return gen;
}

// Leaves amplitude and savedPhase as they are, so a custom tone after a reset still continues the
// earlier phase.
void ResetPatternGen(PatternGen* gen, int32_t rate) {
    gen->pattern = PATTERN_NONE;
    gen->toneGen = InitializeToneGenerator(gen->toneGen, nullptr, 0, 0, rate, 0, 0, kBaud);
}

void DestroyPatternGen(PatternGen* gen) {
    SD_TRACE(0, "DestroyPatternGen\n");
    if (gen == nullptr) return;
    DestroyToneGenerator(gen->toneGen);
    SDDelete(gen);
}

// Setting the same value again keeps the running pattern and its phase.
void SetPatternGenAmplitude(PatternGen* gen, int32_t amplitude) {
    // A pattern that is already configured would otherwise go on at the old
    // level: forget it so that the next rendering configures again.
    if (gen->amplitude != amplitude) gen->pattern = PATTERN_NONE;
    gen->amplitude = amplitude;
}

void GenerateDialTonePattern(PatternGen* gen, int16_t* output, int32_t n) {
    // One period as long in ms as the first request is in samples: longer
    // than any block, so the tone never pauses.
    const uint32_t cadence[1] = {static_cast<uint32_t>(n)};
    // The cadence is read only when the tone is configured, so later calls with another n keep the
    // first period. A first request of 96 samples gives 96 ms, or 921 samples at 9600 Hz. Equal
    // frequencies make one tone at the full amplitude.
    UsePattern(gen, PATTERN_DIAL, cadence, 1, 425, 425);
    GenerateToneSequence(gen->toneGen, output, n);
}

void GenerateBusyTonePattern(PatternGen* gen, int16_t* output, int32_t n) {
    static constexpr uint32_t kCadence[] = {500, 500};
    UsePattern(gen, PATTERN_BUSY, kCadence, 2, 425, 475);
    GenerateToneSequence(gen->toneGen, output, n);
}

int32_t GenerateCallWaitingTonePattern(PatternGen* gen, int16_t* output, int32_t n) {
    // Tone and silence alternate, starting with tone. The periods add up to 650 ms, the figure
    // GetCallWaitingPatternLength uses for one pass, so the two must change together.
    static constexpr uint32_t kCadence[] = {100, 125, 100, 125, 200};
    UsePattern(gen, PATTERN_CALL_WAITING, kCadence, 5, 425, 475);
    GenerateToneSequence(gen->toneGen, output, n);
    return n;
}

int32_t GetCallWaitingPatternLength(const PatternGen* gen) {
    return Samples(RateOf(gen), 650);
}

void GenerateCustomTonePattern(PatternGen* gen, int32_t rate, int32_t frequency, int32_t amplitude,
                               int16_t* output, int32_t n) {
    // While a custom tone is already set up, rate, frequency and amplitude are ignored and the old
    // tone goes on. A caller that wants a different tone must change pattern first.
    if (gen->pattern != PATTERN_CUSTOM) {
        gen->pattern = PATTERN_CUSTOM;
        const uint32_t cadence[1] = {static_cast<uint32_t>(n)};
        ConfigureToneGenerator(gen->toneGen, cadence, 1, amplitude, rate, frequency, frequency,
                               kBaud);
        // Has to follow the configuration, which starts the tone at phase 0.
        SetTonePhases(gen->toneGen, gen->savedPhase, gen->savedPhase);
    }
    GenerateToneSequence(gen->toneGen, output, n);
    // Saved after every call, because other patterns move the same oscillator. One phase is
    // enough, as both run at the same frequency.
    gen->savedPhase = gen->toneGen->osc->phase1;
}

void GenerateThreeTonePattern(PatternGen* gen, int16_t* output) {
    static constexpr int32_t kFrequencies[] = {1000, 1400, 1800};
    const int32_t rate = RateOf(gen);
    const int32_t toneLength = Samples(rate, 330);
    int32_t written = 0;
    for (int32_t frequency : kFrequencies) {
        // Needed on each pass, since the previous tone left PATTERN_CUSTOM behind and the new
        // frequency would be ignored.
        gen->pattern = PATTERN_THREE_TONE;  // forces a new custom tone
        GenerateCustomTonePattern(gen, rate, frequency, kPatternDefaultAmplitude, output + written,
                                  toneLength);
        written += toneLength;
    }
    // Fills whatever is left of the 2 s: at 9600 Hz the tones take 3 x 3168 = 9504 samples and the
    // silence the other 9696.
    GenerateSilenceSamples(nullptr, output + written, GetThreeTonePatternLength(gen) - written);
}

int32_t GetThreeTonePatternLength(const PatternGen* gen) {
    return Samples(RateOf(gen), 2000);
}

void GenerateCallForwardTonePattern(PatternGen* gen, int16_t* output) {
    const int32_t rate = RateOf(gen);
    gen->pattern = PATTERN_CALL_FORWARD;  // forces a new custom tone
    int32_t at = GenerateSilenceSamples(nullptr, output, Samples(rate, 500));
    GenerateCustomTonePattern(gen, rate, 500, 8000, output + at, Samples(rate, 150));
    at += Samples(rate, 150);
    at += GenerateSilenceSamples(nullptr, output + at, Samples(rate, 20));
    // The id is still PATTERN_CUSTOM from the first burst, so this one continues its phase without
    // being configured again.
    GenerateCustomTonePattern(gen, rate, 500, 8000, output + at, Samples(rate, 150));
    at += Samples(rate, 150);
    GenerateSilenceSamples(nullptr, output + at, Samples(rate, 180));
}

int32_t GetBusyTonePatternLength(const PatternGen* gen) {
    return Samples(RateOf(gen), 1000);
}

int32_t GenerateProductionTestBuffer(PatternGen* gen, int16_t* output,
                                     ProdTestThresholds thresholds, int32_t capacity) {
    uint32_t firstWord;
    // Copies the bits of the first float unchanged, for the hexadecimal trace.
    std::memcpy(&firstWord, &thresholds, sizeof(firstWord));
    SD_TRACE(0, "StateMachine ExtThresholdData=0x%x\n", firstWord);
    SD_TRACE(0, "GenerateProductionTestBuffer PT_Echo_Response_Start_Freq=%d\n",
             static_cast<int>(thresholds.PT_Echo_Response_Start_Freq));
    SD_TRACE(0, "GenerateProductionTestBuffer PT_Echo_Response_Max_Freq=%d\n",
             static_cast<int>(thresholds.PT_Echo_Response_Max_Freq));
    FskGenerator* osc = gen->toneGen->osc;
    const int32_t rate = RateOf(gen);
    // 40 ms: 384 samples at 9600 Hz.
    const int32_t step = rate * 4 / 100;
    if (capacity < step) return 0;
    int32_t at = GenerateSilenceSamples(osc, output, step);
    SetFskAmplitude(osc, kSweepPeak);
    const uint32_t end = thresholds.PT_Echo_Response_Max_Freq < static_cast<uint32_t>(rate)
                             ? thresholds.PT_Echo_Response_Max_Freq
                             : static_cast<uint32_t>(rate);
    // Each pass writes a tone and a silence, so room for both is required. With 50000 samples, 384
    // + 64 x 768 = 49536 are used and the remaining 464 are too few. Since f stays below the rate,
    // adding 75 cannot wrap around.
    for (uint32_t f = thresholds.PT_Echo_Response_Start_Freq; f < end && capacity - at >= 2 * step;
         f += kSweepStepHz) {
        // Starts each tone at phase 0, whatever the step before left in the oscillator.
        ClearFskPhases(osc);
        GenerateToneSamples(osc, static_cast<int32_t>(f), output + at, step);
        at += step;
        at += GenerateSilenceSamples(osc, output + at, step);
    }
    // The oscillator now runs at the sweep's level: the next pattern must
    // configure it afresh.
    gen->pattern = PATTERN_NONE;
    return at;
}
