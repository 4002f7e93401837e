// The telephone's keypad: DTMF digits as the handset sends them into the
// line, rendered block by block at the rate of whoever listens (9600 samples
// per second unless told otherwise).
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace mirel::sim {

class KeypadTones {
  public:
    static constexpr uint32_t kRate = 9600;

    // Adds digits (0-9, *, #, A-D) to send, each on for onMs then off for offMs.
    // Other characters are skipped.
    void Queue(const std::string& digits, uint32_t onMs, uint32_t offMs);
    // Writes the next n samples at rate samples per second (silence when
    // nothing is queued). A key's times are counted at the rate in force when
    // it starts.
    void Render(int16_t* out, uint32_t n, uint32_t rate = kRate);
    bool Idle() const { return pending_.empty() && remaining_ == 0; }

    // The row and column frequencies of a key; false for other characters.
    static bool Frequencies(char key, double& low, double& high);

  private:
    struct Key {
        double low;   // row frequency
        double high;  // column frequency
        uint32_t onMs;
        uint32_t offMs;
    };
    std::deque<Key> pending_;
    Key current_{};
    uint32_t onSamples_ = 0;  // of the current key, at its rate
    uint32_t position_ = 0;   // samples into the current key
    uint32_t remaining_ = 0;  // samples left of the current key
};

}  // namespace mirel::sim
