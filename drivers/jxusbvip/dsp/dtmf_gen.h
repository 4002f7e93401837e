// DTMF_Gen renders DTMF digits (the keypad's dual tones) and pause characters
// as 16-bit samples: one digit at a time into the generator's own buffer of
// 4 seconds, or into a caller's buffer. Levels and lengths come from the
// telephony settings (DtmfGenPrms); lengths that would not fit the own buffer
// are cut to it (traced), and nothing is ever written past a buffer.
//
// Characters: 0-9 * # A-D (either case) as their row and column pair; , P p
// as a pause of silence; any other character plays the pair of 5.
#pragma once

#include <cstdint>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/dsp/dtmf_gen_prms.h"
#include "drivers/jxusbvip/dsp/fsk_generator.h"

class DTMF_Gen : public SDPoolObject {
  public:
    // The existing generator, or a new one at rate (null when the pool refuses
    // or the new one could not get its buffer or oscillator).
    static DTMF_Gen* Create(DTMF_Gen* existing, ULONG rate);

    explicit DTMF_Gen(ULONG rate);
    ~DTMF_Gen();
    DTMF_Gen(const DTMF_Gen&) = delete;
    DTMF_Gen& operator=(const DTMF_Gen&) = delete;

    // Whether the buffer and the oscillator exist.
    bool Usable() const { return buffer != nullptr && osc != nullptr; }

    void SetDefaults(ULONG rate);
    void UpdatePrms(ULONG rate, const DtmfGenPrms* prm);

    // One character into the own buffer, its tone toneSamples long; with
    // addSilence the silence up to the digit period follows.
    void GenerateDigit(char c, ULONG rate, int addSilence);
    // One character into the caller's buffer of count samples.
    void GenerateDigitToBuffer(char c, int16_t* out, ULONG count, ULONG rate, int addSilence);
    // Renders c: count tone samples (then, with addSilence, the silence to the
    // period) or a pause; never more than capacity samples at out. keepPhase
    // continues the oscillator where the last block ended.
    void Generate(char c, int16_t* out, ULONG count, ULONG rate, int addSilence, int keepPhase,
                  ULONG capacity);

    // Samples of the own buffer that the last GenerateDigit with silence
    // filled: periodSamples after a digit, pauseSamples after a pause.
    ULONG GetDigitLength() const { return lastWasTone ? periodSamples : pauseSamples; }
    const int16_t* GetBuffer() const { return buffer; }
    ULONG BufferSamples() const { return bufferSamples; }

    int32_t lowAmplitude = 0;
    int32_t highAmplitude = 0;
    ULONG toneSamples = 0;
    ULONG periodSamples = 0;
    ULONG periodMs = 0;
    ULONG pauseSamples = 0;
    int16_t* buffer = nullptr;
    int32_t lastWasTone = 1;
    FskGenerator* osc = nullptr;

  private:
    // Lengths from the settings, cut to the own buffer.
    ULONG Fit(const char* what, ULONG samples) const;

    ULONG bufferSamples = 0;
};
