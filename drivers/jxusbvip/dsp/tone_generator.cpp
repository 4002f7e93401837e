/*
 * Plays a repeating cadence by cutting each request for samples into pieces of tone or silence
 * periods and having the oscillator render them. Setup creates or re-initialises the oscillator
 * and rewinds the cadence; index and position then carry the place between calls, so a period may
 * span several requests. The generator owns its oscillator, and both are released together.
 */
#include "drivers/jxusbvip/dsp/tone_generator.h"

#include "drivers/jxusbvip/base/osdep.h"

ToneGenerator* InitializeToneGenerator(ToneGenerator* gen, const uint32_t* cadence, int32_t count,
                                       int32_t amplitude, int32_t rate, int32_t freq1,
                                       int32_t freq2, int32_t baud) {
    // Stays null when the caller brings its own record, so the failure path below gives back only
    // a record allocated here.
    ToneGenerator* made = nullptr;
    if (gen == nullptr) {
        gen = made = SDNew<ToneGenerator>();
        if (gen == nullptr) return nullptr;
        // The oscillator initialiser is handed this pointer, so it must not be left indeterminate.
        gen->osc = nullptr;
    }
    ConfigureToneGenerator(gen, cadence, count, amplitude, rate, freq1, freq2, baud);
    if (gen->osc == nullptr) {
        // Only a new oscillator can fail; a generator never lives without one.
        SDDelete(made);
        return nullptr;
    }
    return gen;
}

void ConfigureToneGenerator(ToneGenerator* gen, const uint32_t* cadence, int32_t count,
                            int32_t amplitude, int32_t rate, int32_t freq1, int32_t freq2,
                            int32_t baud) {
    gen->osc = InitializeFskGenerator(gen->osc, rate, amplitude, freq1, freq2, baud);
    // The cadence fields stay as they were; InitializeToneGenerator detects the failure by the
    // null oscillator.
    if (gen->osc == nullptr) return;
    if (count < 0) count = 0;
    if (count > kToneMaxPeriods) count = kToneMaxPeriods;
    for (int32_t i = 0; i < count; ++i) gen->cadence[i] = cadence[i];
    for (int32_t i = count; i < kToneMaxPeriods; ++i) gen->cadence[i] = 0;
    gen->count = count;
    gen->index = 0;
    gen->position = 0;
    ClearFskPhases(gen->osc);
}

void SetTonePhases(ToneGenerator* gen, int32_t phase1, int32_t phase2) {
    SetFskPhases(gen->osc, phase1, phase2);
}

void GenerateToneSequence(ToneGenerator* gen, int16_t* output, int32_t n) {
    const int64_t rate = gen->osc->sampleRate;
    int32_t written = 0;
    // Periods passed in a row without a sample: a full round of them means the
    // cadence has nothing to play, and the rest is silence.
    int32_t emptyPeriods = 0;
    while (written < n) {
        // The test is > and not >= because a period that ended exactly with the last request first
        // counts as one empty pass. A single-period cadence would otherwise fall silent there.
        if (gen->count <= 0 || emptyPeriods > gen->count) {
            GenerateSilenceSamples(gen->osc, output + written, n - written);
            return;
        }
        // Kept because the index may move on below, while the samples taken still belong to this
        // period.
        const int32_t used = gen->index;
        // 250 ms at 8000 Hz gives 2000 samples; the 64-bit product keeps long periods from
        // overflowing.
        const int64_t length = static_cast<int64_t>(gen->cadence[used]) * rate / 1000;
        const int64_t remaining = length - gen->position;
        const int32_t wanted = n - written;
        int32_t take;
        if (remaining < wanted) {
            take = remaining > 0 ? static_cast<int32_t>(remaining) : 0;
            gen->position = 0;
            if (++gen->index >= gen->count) gen->index = 0;
        } else {
            take = wanted;
            gen->position += wanted;
        }
        emptyPeriods = take == 0 ? emptyPeriods + 1 : 0;
        if (take == 0 || gen->cadence[used] == 0) continue;
        if (used % 2 != 0) {
            GenerateSilenceSamples(gen->osc, output + written, take);
        } else {
            GenerateDualToneSamples(gen->osc, output + written, take);
        }
        written += take;
    }
}

void DestroyToneGenerator(ToneGenerator* gen) {
    SD_TRACE(0, "DestroyToneGenerator\n");
    if (gen == nullptr) return;
    DestroyFskGenerator(gen->osc);
    SDDelete(gen);
}
