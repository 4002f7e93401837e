/*
 * Plays a dialing string as timed stages: dual tones for keypad characters, silence for pause
 * characters, and hook pulses for '!'. Start loads the string and opens its first stage. The
 * caller then drives everything through Process, whose sample counts are the only clock. A gap
 * follows each character except the last, and only the end of a gap moves on to the next one. An
 * empty sequence buffer means nothing is loaded, which Start, Stop and Process all rely on.
 */
#include "drivers/jxusbvip/dsp/sequence_dialer.h"

#include <cmath>
#include <cstring>

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr const char* kStateName[4] = {"IDLE", "FLASHING", "PAUSING", "DIALING"};

bool IsPauseChar(char c) {
    return c == ',' || c == 'P' || c == 'W' || c == 'p' || c == 'w';
}

// The keypad's row and column frequencies of c; 0 and 0 for anything else.
void Frequencies(char c, float& row, float& column) {
    static constexpr char kKeys[4][5] = {"123A", "456B", "789C", "*0#D"};
    static constexpr float kRow[4] = {697, 770, 852, 941};
    static constexpr float kColumn[4] = {1209, 1336, 1477, 1633};
    if (c >= 'a' && c <= 'd') c = static_cast<char>(c - 'a' + 'A');
    for (int r = 0; r < 4; ++r) {
        for (int k = 0; k < 4; ++k) {
            if (kKeys[r][k] == c) {
                row = kRow[r];
                column = kColumn[k];
                return;
            }
        }
    }
    row = column = 0;
}

}  // namespace

SequenceDialer::SequenceDialer(const DialerCfg& config, DialerHookFn hook, void* user, ULONG value)
    : hook_(hook), user_(user), value_(value) {
    SetConfig(config);
}

ULONG SequenceDialer::Samples(ULONG ms) const {
    // The product is widened to 64 bits because rate times milliseconds can pass 32 bits: 8000 *
    // 600000 is 4.8e9. Fractions are dropped, so 50 ms at 11025 Hz is 551 samples.
    return static_cast<ULONG>(uint64_t{cfg.sampleRate} * ms / 1000);
}

void SequenceDialer::SetConfig(const DialerCfg& config) {
    cfg = config;
    // Level 6 gives a column peak of 0.276 of full scale, about 9043; each step up in level lowers
    // both tones by 1 dB. A positive twist lowers the row tone further, by that many dB.
    colAmplitude = 0.276f * std::pow(10.0f, static_cast<float>(6 - cfg.level) * 0.05f) * 32767.0f;
    rowAmplitude = colAmplitude * std::pow(10.0f, static_cast<float>(-cfg.twist) * 0.05f);
    // With zero steps, a tone in progress falls silent until StartDigit computes new ones.
    rowPhase = rowStep = colPhase = colStep = 0;
}

void SequenceDialer::SetState(State next) {
    if (next != state) {
        SD_TRACE(0, "DIALER: State Changed: %s -> %s\n", kStateName[state], kStateName[next]);
    }
    state = next;
}

bool SequenceDialer::Start(const char* text, ULONG initialPauseMs) {
    Stop();
    pos = 0;
    stageCount = 0;
    if (text == nullptr) return false;
    // The scan stops one past the limit, enough to recognise an overlong text without reading all
    // of it.
    const size_t length = strnlen(text, kMaxSequence + 1);
    const size_t needed = length + (initialPauseMs != 0 ? 1 : 0);
    if (needed > kMaxSequence) {
        SD_TRACE(0, "DIALER: Dialing sequence too long (at most %u characters): refused\n",
                 kMaxSequence);
        return false;
    }
    size_t at = 0;
    // The initial pause becomes an ordinary leading 'p', so it uses up one character of the limit.
    // Its length reaches StartDigit below and overrides pauseCharMs for this one character.
    if (initialPauseMs != 0) sequence[at++] = 'p';
    std::memcpy(sequence + at, text, length);
    sequence[at + length] = 0;
    if (sequence[0] == 0) return false;
    SD_TRACE(0, "DIALER: Starting Dialing Sequence: %s\n", sequence);
    if (sequence[0] == '!') {
        StartFlash();
    } else {
        StartDigit(sequence[0], initialPauseMs);
    }
    return true;
}

void SequenceDialer::Stop() {
    if (sequence[0] == 0) return;
    // Stopping in mid-flash must release the hook, or it would stay on with no later stage to end
    // it.
    if (hook_ != nullptr && state == FLASHING && hookOn) {
        hook_(0, user_, value_);
        hookOn = 0;
    }
    pos = 0;
    SD_TRACE(0, "DIALER: Sequence Ended / Stopped: %s\n", sequence);
    sequence[0] = 0;
}

void SequenceDialer::StartFlash() {
    SetState(FLASHING);
    stageCount = 0;
    stageLength = Samples(cfg.flashMs);
    if (hook_ != nullptr) {
        hook_(1, user_, value_);
        hookOn = 1;
        SD_TRACE(0, "DIALER: Flashing: Hook On\n");
    } else {
        SD_TRACE(0, "DIALER: No hook control. Idle flashing stage started\n");
    }
}

void SequenceDialer::StartDigit(char c, ULONG lengthMs) {
    SetState(DIALING);
    stageCount = 0;
    if (lengthMs == 0) lengthMs = IsPauseChar(c) ? cfg.pauseCharMs : cfg.digitMs;
    stageLength = Samples(lengthMs);
    SD_TRACE(0, "DIALER: Starting digit %c", c);
    float row = 0, column = 0;
    // A character that is not on the keypad gets zero steps, so it lasts digitMs as silence.
    Frequencies(c, row, column);
    const float rate = static_cast<float>(cfg.sampleRate != 0 ? cfg.sampleRate : 1);
    // Radians per sample: 697 Hz at 8000 Hz gives about 0.547.
    rowStep = row / rate * kTwoPi;
    colStep = column / rate * kTwoPi;
    rowPhase = colPhase = 0;
}

int SequenceDialer::Process(int16_t* out, ULONG n) {
    // The whole block counts before any check, so stages end only on block boundaries and the
    // excess is discarded. An 800-sample stage fed 480 at a time ends on the second call, after
    // 960.
    stageCount += n;
    if (out != nullptr) std::memset(out, 0, size_t{n} * sizeof(int16_t));
    int status;
    const char next = sequence[0] != 0 ? sequence[pos + 1] : 0;
    if (sequence[0] == 0 || sequence[pos] == 0) {
        SetState(IDLE);
        status = kDialerEnded;
    } else if (state == FLASHING) {
        status = kDialerFlashing;
        if (stageCount >= stageLength) {
            if (hook_ != nullptr) {
                hook_(0, user_, value_);
                hookOn = 0;
                SD_TRACE(0, "DIALER: Flashing: Hook Off\n");
            } else {
                SD_TRACE(0, "DIALER: No hook control. Idle flashing stage ended\n");
            }
            if (next == 0) {
                SetState(IDLE);
                status = kDialerEnded;
            } else {
                SetState(PAUSING);
                const ULONG ms = next == '!' ? cfg.flashToFlashMs : cfg.flashToDigitMs;
                stageLength = static_cast<ULONG>(static_cast<float>(ms) * 0.001f *
                                                 static_cast<float>(cfg.sampleRate));
                stageCount = 0;
                status = kDialerPausing;
            }
        }
    } else if (state == PAUSING) {
        status = kDialerPausing;
        if (stageCount >= stageLength) {
            // The new stage starts with the next block; this one stays silent although the status
            // already names the stage.
            ++pos;
            if (sequence[pos] == '!') {
                StartFlash();
                status = kDialerFlashing;
            } else {
                StartDigit(sequence[pos], 0);
                status = kDialerTone;
            }
        }
    } else if (state == DIALING) {
        if (IsPauseChar(sequence[pos])) {
            status = kDialerPauseChar;
        } else {
            status = kDialerTone;
            if (out != nullptr) {
                for (ULONG i = 0; i < n; ++i) {
                    out[i] = static_cast<int16_t>(std::sin(rowPhase) * rowAmplitude +
                                                  std::sin(colPhase) * colAmplitude);
                    rowPhase += rowStep;
                    // Wrapping keeps the phase small, where float precision is good; one
                    // subtraction suffices while the tone frequency is below the sample rate.
                    if (rowPhase >= kTwoPi) rowPhase -= kTwoPi;
                    colPhase += colStep;
                    if (colPhase >= kTwoPi) colPhase -= kTwoPi;
                }
            }
        }
        // Checked after synthesis, so the block that ends a digit still carries tone while the
        // status reports the pause or the end.
        if (stageCount >= stageLength) {
            if (next == 0) {
                SetState(IDLE);
                status = kDialerEnded;
            } else {
                SetState(PAUSING);
                stageLength = Samples(cfg.interDigitMs);
                stageCount = 0;
                status = kDialerPausing;
            }
        }
    } else {
        status = kDialerIdleLoaded;
    }
    if (status == kDialerEnded) Stop();
    return status;
}
