// The PSTN line at the adapter's line jack: present or absent, a parallel
// telephone, cadenced rings seen as ring-sense edges, the caller's audio and
// the busy tone, and the line's hybrid (its echo, noise and far-end caller)
// for what the adapter's codec plays onto it. It moves one millisecond per
// Tick.
#pragma once

#include <cstdint>

#include "sim/line/line_hybrid.h"

namespace mirel::sim {

class SimLine {
  public:
    // Ring-sense edges per second while the ring voltage is on (a 25 Hz ring).
    static constexpr uint32_t kRingEdgesPerSecond = 50;

    void SetPresent(bool present) { present_ = present; }
    void SetParallelOffHook(bool off_hook) { parallel_ = off_hook; }
    // Rings with on_ms of ring voltage and off_ms of pause, count rings (0: until stopped).
    void StartRinging(uint32_t on_ms = 2000, uint32_t off_ms = 4000, uint32_t count = 0);
    void StopRinging();
    // n more rings after those under way (nothing for endless ringing).
    void AddRings(uint32_t n) {
        if (ringing_ && ringsLeft_ != 0) ringsLeft_ += n;
    }
    bool Ringing() const { return ringing_; }
    // The caller's voice as a tone (0 Hz: silence); busy replaces it with the busy tone.
    void SetCallerTone(double hz, int16_t amplitude);
    void SetBusy(bool busy) { busy_ = busy; }
    // The line's hybrid as the adapter's codec meets it (9600 Hz).
    LineHybrid& Hybrid() { return hybrid_; }

    void Tick();
    // GPIO_STATUS bits the line drives: 0x0001 voltage present, 0x0002 ring
    // sense, 0x0100 idle (no parallel telephone off hook).
    uint16_t Pins() const;
    // n samples of what the line carries towards the telephone and the adapter.
    void Render(int16_t* out, uint32_t n, uint32_t rate);

  private:
    bool present_ = true;
    bool parallel_ = false;
    bool ringing_ = false;
    uint32_t onMs_ = 0, offMs_ = 0, ringsLeft_ = 0;
    uint32_t cadenceMs_ = 0;
    bool ringSense_ = false;
    double callerHz_ = 0;
    int16_t callerAmplitude_ = 0;
    bool busy_ = false;
    uint64_t samples_ = 0;
    LineHybrid hybrid_;
};

}  // namespace mirel::sim
