// SequenceDialer plays a dialing string as DTMF towards the line, block by
// block: digits as dual tones with their own level and twist, pause
// characters (, P W p w) as silence, and "!" as a hook flash through an
// optional hook-control callback. Stages end on block boundaries: a stage
// lasts its length rounded up to whole blocks. Log lines carry "DIALER:".
//
// A dialing string that does not fit the dialer (at most 39 characters,
// including the "p" an initial pause takes) is refused, not cut.
#pragma once

#include <cstdint>

#include "drivers/jxusbvip/base/osdep.h"

// Nine 32-bit values, copied at construction.
struct DialerCfg {
    ULONG sampleRate;      // samples per second
    ULONG digitMs;         // tone length of a digit
    ULONG pauseCharMs;     // length of a pause character
    ULONG flashMs;         // hook-flash length
    ULONG flashToFlashMs;  // pause after a flash when another "!" follows
    ULONG flashToDigitMs;  // pause after a flash before any other character
    ULONG interDigitMs;    // pause after a digit or pause character
    int32_t level;         // dB: the column tone peaks at 0.276 x 10^((6 - level) / 20) x 32767
    int32_t twist;         // dB: the row tone is this much below the column tone
};
static_assert(sizeof(DialerCfg) == 36);

// Hook state 1 on hook, 0 off hook; the user data and value given at construction.
using DialerHookFn = void (*)(int onHook, void* user, ULONG value);

// Status of SequenceDialer::Process.
enum DialerStatus : int {
    kDialerIdleLoaded = 0,  // IDLE with a sequence loaded
    kDialerFlashing = 1,
    kDialerTone = 2,  // a tone (or a digit-length silence)
    kDialerPausing = 3,
    kDialerPauseChar = 4,
    kDialerEnded = 5,  // no sequence, or it has ended: IDLE again
};

class SequenceDialer : public SDPoolObject {
  public:
    enum State : int32_t { IDLE = 0, FLASHING = 1, PAUSING = 2, DIALING = 3 };
    static constexpr ULONG kMaxSequence = 39;

    SequenceDialer(const DialerCfg& cfg, DialerHookFn hook, void* user, ULONG value);
    ~SequenceDialer() = default;
    SequenceDialer(const SequenceDialer&) = delete;
    SequenceDialer& operator=(const SequenceDialer&) = delete;

    void SetConfig(const DialerCfg& cfg);
    // Stops a running sequence and starts text (terminated) after an initial
    // pause (ms, 0 for none). False, traced and idle, when it does not fit.
    bool Start(const char* text, ULONG initialPauseMs);
    void Stop();
    // n samples of the current stage into out; returns a DialerStatus.
    int Process(int16_t* out, ULONG n);

    State GetState() const { return state; }
    bool Loaded() const { return sequence[0] != 0; }
    const DialerCfg& Config() const { return cfg; }

  private:
    void SetState(State next);
    void StartFlash();
    void StartDigit(char c, ULONG lengthMs);
    ULONG Samples(ULONG ms) const;

    State state = IDLE;
    DialerCfg cfg{};
    char sequence[kMaxSequence + 1] = {};
    ULONG pos = 0;
    ULONG stageLength = 0;
    ULONG stageCount = 0;
    ULONG hookOn = 0;
    float rowAmplitude = 0, rowPhase = 0, rowStep = 0;
    float colAmplitude = 0, colPhase = 0, colStep = 0;
    DialerHookFn hook_;
    void* user_;
    ULONG value_;
};
