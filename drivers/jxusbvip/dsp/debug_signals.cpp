/*
 * Replaces blocks of voice samples with a configured test signal, separately for capture and
 * playback. The two override functions pass their direction's settings, oscillator and chirp
 * direction to DebugSignals_Generate, which picks the signal by type. Phase and chirp direction
 * are kept between calls, so consecutive blocks join without a break. Both directions draw on one
 * noise generator. New settings take effect through DebugSignals_SetCfg, which also restarts the
 * oscillators.
 */
#include "drivers/jxusbvip/dsp/debug_signals.h"

#include <cstring>
#include <utility>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/dsp/dtmf_gen.h"

namespace {

// Filled by position, so the order must follow the fields of DebugSignalCfg. The last value,
// enabled, is 0.
constexpr DebugSignalCfg kDefaultCfg = {1000,  1325,  1961, kDebugSignalChirp, 4.0f, 10000,
                                        10000, 10000, 0};
// Only a starting level: DebugSignals_Generate sets the amplitude again before each sine or chirp
// block.
constexpr int32_t kDefaultOscAmplitude = 10000;
// Peaks above this are far beyond full scale already; the limit keeps the
// oscillator's arithmetic in range (the samples saturate at +-32767).
constexpr ULONG kMaxOscAmplitude = 1u << 24;

// Limits before the cast, so a setting such as 0xFFFFFFFF becomes 1 << 24 and not a negative
// amplitude.
int32_t OscAmplitude(ULONG amplitude) {
    return static_cast<int32_t>(amplitude < kMaxOscAmplitude ? amplitude : kMaxOscAmplitude);
}

// The oscillator takes frequencies below the sample rate: a sine's frequency
// is taken modulo the rate (the same samples), a chirp keeps to 0 .. rate / 2
// with its turning points in order and at most rate / 2 sweeps per second,
// so its frequency never leaves the two turning points.
struct ChirpLimits {
    // start is never above end, and both lie within 0 .. rate / 2.
    int32_t start, end;
    float cycles;
};

// Compares as unsigned values before the casts, so huge settings cannot turn negative. At 9600,
// start 70000, end 100 and 1e9 cycles become 4800, 100 and 4800; the swap then gives a chirp from
// 100 to 4800 Hz.
ChirpLimits SafeChirp(const DebugSignalCfg& c, int32_t rate) {
    const ULONG nyquist = static_cast<ULONG>(rate / 2);
    ULONG start = c.chirpStart < nyquist ? c.chirpStart : nyquist;
    ULONG end = c.chirpEnd < nyquist ? c.chirpEnd : nyquist;
    if (end < start) std::swap(start, end);
    float cycles = c.chirpCycles;
    if (!(cycles > 0.0f)) cycles = 0.0f;  // also NaN
    if (cycles > static_cast<float>(nyquist)) cycles = static_cast<float>(nyquist);
    return {static_cast<int32_t>(start), static_cast<int32_t>(end), cycles};
}

void TraceCfg(const DebugSignalCfg& c) {
    SD_TRACE(0, "wn amp = %d", static_cast<int>(c.wnAmp));
    SD_TRACE(0, "sin amp = %d", static_cast<int>(c.sinAmp));
    SD_TRACE(0, "sin freq = %d", static_cast<int>(c.sinFreq));
    SD_TRACE(0, "chirp amp = %d", static_cast<int>(c.chirpAmp));
    SD_TRACE(0, "chirp start = %d", static_cast<int>(c.chirpStart));
    SD_TRACE(0, "chirp end = %d", static_cast<int>(c.chirpEnd));
    SD_TRACE_FLOAT(0, "Chirp num of Cycles = %c%d.%06d\r\n", c.chirpCycles);
    SD_TRACE(0, "signal type = %d", static_cast<int>(c.signalType));
    SD_TRACE(0, "transmition enabled = %d", static_cast<int>(c.enabled));
}

}  // namespace

DebugSignals* DebugSignals_Create(uint32_t rate) {
    auto* ds = static_cast<DebugSignals*>(SDAllocMemory(sizeof(DebugSignals)));
    if (ds == nullptr) return nullptr;
    // Clears the oscillator pointers, so that DebugSignals_Destroy can be used below when only one
    // of the two was created.
    std::memset(ds, 0, sizeof(*ds));
    ds->sampleRate = rate;
    ds->captureOsc =
        InitializeFskGenerator(nullptr, static_cast<int32_t>(rate), kDefaultOscAmplitude);
    ds->playbackOsc =
        InitializeFskGenerator(nullptr, static_cast<int32_t>(rate), kDefaultOscAmplitude);
    if (ds->captureOsc == nullptr || ds->playbackOsc == nullptr) {
        DebugSignals_Destroy(ds);
        return nullptr;
    }
    ds->dtmfDigit = '5';
    DebugSignals_SetDefaults(ds);
    DebugSignals_Reset(ds, rate);
    ds->noise.shuffleOut = 0;
    ds->noise.hasSpare = 0;
    // The seed is set here and not in DebugSignals_Reset, which is why new settings do not repeat
    // the noise sequence.
    ds->noise.seed = kDebugSignalNoiseSeed;
    return ds;
}

// Accepts null and an injector with one or both oscillators missing, as a failed
// DebugSignals_Create leaves it.
void DebugSignals_Destroy(DebugSignals* ds) {
    if (ds == nullptr) return;
    if (ds->captureOsc) DestroyFskGenerator(ds->captureOsc);
    if (ds->playbackOsc) DestroyFskGenerator(ds->playbackOsc);
    SDFreeMemory(ds);
}

// Changes the settings only; the oscillators and chirp directions stay as they are until
// DebugSignals_Reset.
void DebugSignals_SetDefaults(DebugSignals* ds) {
    ds->captureCfg = kDefaultCfg;
    ds->playbackCfg = kDefaultCfg;
}

// The chirp directions go back to rising together with the oscillators; a falling direction left
// over would send a restarted chirp the wrong way. The filter belongs to the shared noise
// generator, so its reset affects both directions.
void DebugSignals_Reset(DebugSignals* ds, uint32_t rate) {
    ds->sampleRate = rate;
    ds->captureChirpDir = 1;
    ds->playbackChirpDir = 1;
    ResetFskGenerator(ds->captureOsc, static_cast<int32_t>(rate));
    ResetFskGenerator(ds->playbackOsc, static_cast<int32_t>(rate));
    WhiteNoise_Reset4kHzFilter(&ds->noise);
}

void DebugSignals_SetCfg(DebugSignals* ds, const DebugSignalCfg* capture,
                         const DebugSignalCfg* playback, uint32_t digit) {
    // Copies both records, so the caller's need not outlive the call.
    ds->captureCfg = *capture;
    ds->playbackCfg = *playback;
    ds->dtmfDigit = digit;
    SD_TRACE(0, "DebugSignals_SetCfg");
    SD_TRACE(0, "Capture:");
    TraceCfg(ds->captureCfg);
    SD_TRACE(0, "Playback:");
    TraceCfg(ds->playbackCfg);
    // Restarts both directions at the current rate, even if the settings of only one have changed.
    DebugSignals_Reset(ds, ds->sampleRate);
}

int DebugSignals_OverrideCapture(DebugSignals* ds, int16_t* samples, uint32_t count) {
    // Capture has no DTMF generator to pass, so type 3 leaves its block as it was.
    return DebugSignals_Generate(&ds->captureCfg, ds->captureOsc, &ds->noise, &ds->captureChirpDir,
                                 samples, count, ds->dtmfDigit, nullptr);
}

int DebugSignals_OverridePlayback(DebugSignals* ds, int16_t* samples, uint32_t count,
                                  DTMF_Gen* dtmf) {
    // Uses the same noise generator as capture: with noise in both directions, each block takes
    // the next stretch of one sequence.
    return DebugSignals_Generate(&ds->playbackCfg, ds->playbackOsc, &ds->noise,
                                 &ds->playbackChirpDir, samples, count, ds->dtmfDigit, dtmf);
}

int DebugSignals_Generate(const DebugSignalCfg* cfg, FskGenerator* osc, WhiteNoiseGen* noise,
                          uint32_t* chirpDir, int16_t* samples, uint32_t count, uint32_t digit,
                          DTMF_Gen* dtmf) {
    if (cfg->enabled == 0) return 0;
    const auto n = static_cast<int32_t>(count);
    // Falls back to 1 so that the modulo for the sine below never divides by zero.
    const ULONG rate = osc->sampleRate > 0 ? static_cast<ULONG>(osc->sampleRate) : 1;
    switch (cfg->signalType) {
        case kDebugSignalNoise:
            // The generator is given a quarter of the setting: 10000 becomes 2500, which is the
            // standard deviation of the resulting white noise.
            noise->amplitude = static_cast<float>(cfg->wnAmp) / 4.0f;
            WhiteNoise_Generate(noise, samples, n);
            break;
        case kDebugSignalSine:
            // Set for every block because sine and chirp share the oscillator but have separate
            // levels.
            SetFskAmplitude(osc, OscAmplitude(cfg->sinAmp));
            // At 9600, a setting of 10600 Hz becomes 1000 Hz, which gives the same samples.
            GenerateToneSamples(osc, static_cast<int32_t>(cfg->sinFreq % rate), samples, n);
            break;
        case kDebugSignalChirp:
            SetFskAmplitude(osc, OscAmplitude(cfg->chirpAmp));
            {
                const ChirpLimits c = SafeChirp(*cfg, osc->sampleRate);
                *chirpDir = static_cast<uint32_t>(GenerateChirpSamples(
                    osc, c.start, c.end, c.cycles, static_cast<int>(*chirpDir), samples, n));
            }
            break;
        case kDebugSignalDtmf:
            if (dtmf != nullptr) {
                // Only the low byte of digit is the key character.
                dtmf->Generate(static_cast<char>(digit & 0xFF), samples, count,
                               static_cast<ULONG>(osc->sampleRate), 0, 1, count);
            } else {
                SD_TRACE(0, "type is DTMFDigit, but no dtmfGenerator is available");
            }
            break;
        case kDebugSignalNoise4kHz:
            noise->amplitude = static_cast<float>(cfg->wnAmp) / 4.0f;
            WhiteNoise_Generate4kHz(noise, samples, n);
            break;
        default:
            SD_TRACE(0, "type isn't set to valid data, overridden doesn't take place");
            break;
    }
    // Also reached when nothing was written, for an unknown type or a missing DTMF generator; the
    // result reports that injection is enabled, not that samples changed.
    return 1;
}
