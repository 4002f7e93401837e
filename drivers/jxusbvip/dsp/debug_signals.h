// DebugSignals: the test-signal injector of the voice path. For a tester it
// replaces whole blocks with a synthetic signal, in the capture direction
// (the line's samples at 9600 before the echo canceller and the detectors)
// or the playback direction (the telephone's block before the conversion to
// the codec rate): white noise, noise below about 4 kHz, a sine, a triangle
// chirp or a DTMF digit. Each direction has its own DebugSignalCfg.
//
// The owner publishes every injected block on its recorder channel
// ("SMPOCAP", "SMPOPLY"): the override calls return 1 for such a block.
// Signals louder than 16 bits saturate at +-32767.
#pragma once

#include <cstdint>

#include "drivers/jxusbvip/dsp/debug_signal_cfg.h"
#include "drivers/jxusbvip/dsp/fsk_generator.h"
#include "drivers/jxusbvip/dsp/white_noise.h"

class DTMF_Gen;

constexpr ULONG kDebugSignalNoise = 0;
constexpr ULONG kDebugSignalSine = 1;
constexpr ULONG kDebugSignalChirp = 2;
constexpr ULONG kDebugSignalDtmf = 3;
constexpr ULONG kDebugSignalNoise4kHz = 4;
constexpr int32_t kDebugSignalNoiseSeed = 19;

struct DebugSignals {
    DebugSignalCfg captureCfg;
    DebugSignalCfg playbackCfg;
    WhiteNoiseGen noise;  // one generator for both directions
    FskGenerator* captureOsc;
    FskGenerator* playbackOsc;
    uint32_t sampleRate;
    uint32_t captureChirpDir;  // 1 rising, 0 falling
    uint32_t playbackChirpDir;
    uint32_t dtmfDigit;  // its low byte is the character of type 3
};

// A disabled injector at rate, or null when it or one of its oscillators
// cannot be allocated. The DTMF digit starts as '5'.
DebugSignals* DebugSignals_Create(uint32_t rate);
void DebugSignals_Destroy(DebugSignals* ds);
// Both directions to the defaults: a 4-sweeps-per-second chirp of 1325-1961 Hz,
// disabled. The digit is kept.
void DebugSignals_SetDefaults(DebugSignals* ds);
// Restarts the oscillators (chirps rising from their start) and the 4 kHz
// filter; the noise sequence runs on.
void DebugSignals_Reset(DebugSignals* ds, uint32_t rate);
void DebugSignals_SetCfg(DebugSignals* ds, const DebugSignalCfg* capture,
                         const DebugSignalCfg* playback, uint32_t digit);
// 1 when capture injection is enabled (the block was replaced, or left alone
// for a type that cannot be made here; traced), 0 otherwise.
int DebugSignals_OverrideCapture(DebugSignals* ds, int16_t* samples, uint32_t count);
// The same for playback; dtmf renders type 3 (none: the block stays).
int DebugSignals_OverridePlayback(DebugSignals* ds, int16_t* samples, uint32_t count,
                                  DTMF_Gen* dtmf);
// One direction: 1 when cfg is enabled, whatever was written; 0 with the
// samples untouched otherwise.
int DebugSignals_Generate(const DebugSignalCfg* cfg, FskGenerator* osc, WhiteNoiseGen* noise,
                          uint32_t* chirpDir, int16_t* samples, uint32_t count, uint32_t digit,
                          DTMF_Gen* dtmf);
