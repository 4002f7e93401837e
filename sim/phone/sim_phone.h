// The telephone at the adapter's phone jack, with the line behind the
// adapter: hook, keypad, mouth, ear, ringer, record button and the jacks.
// It is the adapter's AdapterWorld. The relay (GPIO_OUT 0x1000) switches the
// telephone to the adapter (the codec plays into its ear, its mouth goes to
// the codec) or to the line; there the codec is on the line too: the
// telephone hears what it plays and the line's sounds, the codec captures
// the telephone, the line and what the line's hybrid returns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/adapter/sim_adapter.h"
#include "sim/card/keypad_tones.h"
#include "sim/card/wav_writer.h"
#include "sim/line/sim_line.h"

namespace mirel::sim {

class SimPhone final : public AdapterWorld {
  public:
    explicit SimPhone(SimLine* line) : line_(line) {}

    void SetOffHook(bool off_hook) { offHook_ = off_hook; }
    bool OffHook() const { return offHook_; }
    void SetRecordButton(bool down) { recordButton_ = down; }
    // Telephone and line plugged into each other's jack.
    void SetJacksSwapped(bool swapped) { swapped_ = swapped; }
    // DTMF keys into the mouthpiece, at the codec's rate.
    void PressKeys(const std::string& digits, uint32_t on_ms, uint32_t off_ms) {
        keypad_.Queue(digits, on_ms, off_ms);
    }
    // A steady tone on the telephone's pair: its voice off hook; on hook,
    // with the telephone on the adapter, what the ring voltage's peaks show
    // the adapter's capture (the mouthpiece itself is off the pair then).
    void SetMouthTone(double hz, int16_t amplitude);
    // A 16-bit mono WAV spoken into the mouthpiece, once; false when unreadable.
    bool SetMouthWav(const std::string& path);
    // Records what the ear hears; false (and a run without a recording) when
    // unwritable, with the system's reason in EarError() (an errno).
    bool RecordEar(const std::string& path, uint32_t rate);
    int EarError() const { return ear_.LastErrno(); }
    void StopEarRecording() { ear_.Close(); }
    // Records what the codec sends onto the line (silence while the telephone
    // is switched to the adapter), or the echo alone that a hybrid returns
    // into the codec's capture; false when unwritable.
    bool RecordLine(const std::string& path, uint32_t rate) { return toLineWav_.Open(path, rate); }
    bool RecordEcho(const std::string& path, uint32_t rate) { return echoWav_.Open(path, rate); }
    // The telephone port's hybrid: while the telephone is switched to the
    // adapter, what the codec plays comes back into its capture through it
    // (no echo by default). The line's hybrid is the line's (SimLine::Hybrid).
    LineHybrid& PortHybrid() { return portHybrid_; }
    // Receives what the ear hears, as it hears it (empty: nobody listens).
    void SetEarTap(std::function<void(const int16_t* samples, uint32_t n)> tap) {
        earTap_ = std::move(tap);
    }
    // Receives what the codec played and captured, as it does (empty: nobody listens).
    void SetCodecTap(std::function<void(const int16_t* dac, const int16_t* adc, uint32_t n)> tap) {
        codecTap_ = std::move(tap);
    }
    // Ring-relay reversals seen so far.
    uint32_t RingReversals() const { return reversals_; }
    // The bell rings: the relay reversed within the last kRingingMs. A bell
    // rings on through a reversal that comes late: a host that falls behind
    // runs up to 100 frames back to back (the bus's frame thread) before the
    // driver's next reversal, due meanwhile, reaches the adapter, so the relay
    // may rest some 125 frames inside a burst. The pauses between bursts are
    // seconds long (they carry the caller ID).
    static constexpr uint32_t kRingingMs = 250;
    bool Ringing() const { return sinceReversalMs_ < kRingingMs; }

    // AdapterWorld.
    uint16_t InputPins(uint16_t gpioOut) override;
    void Tick(uint16_t gpioOut) override;
    void Audio(const int16_t* dac, int16_t* adc, uint32_t n, uint32_t rate) override;

  private:
    SimLine* line_;
    bool offHook_ = false;
    bool recordButton_ = false;
    bool swapped_ = false;
    uint16_t out_ = 0;
    uint16_t ringSide_ = 0;
    uint32_t reversals_ = 0;
    uint32_t sinceReversalMs_ = kRingingMs;
    KeypadTones keypad_;
    double mouthHz_ = 0;
    int16_t mouthAmplitude_ = 0;
    uint64_t mouthSamples_ = 0;
    std::vector<int16_t> mouthWav_;
    size_t mouthWavAt_ = 0;
    WavWriter ear_;
    WavWriter toLineWav_;
    WavWriter echoWav_;
    std::function<void(const int16_t*, uint32_t)> earTap_;
    std::function<void(const int16_t*, const int16_t*, uint32_t)> codecTap_;
    LineHybrid portHybrid_;
    LineHybrid noLine_;  // without a line nothing comes back from it
    std::vector<int16_t> lineBlock_, keyBlock_, earBlock_, mouthBlock_, toLine_, echo_;
};

}  // namespace mirel::sim
