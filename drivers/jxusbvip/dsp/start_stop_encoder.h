// Asynchronous framing of a caller-ID message for the FSK keyer: a preamble
// (channel seizure and marks for on-hook caller ID, marks only off hook), then
// each byte as a start bit 0, its eight bits and a stop bit 1, then mark fill
// to a whole number of bytes and to a multiple of three bytes. The output is
// read most significant bit first.
#pragma once

#include <cstdint>

// Modes: on-hook caller ID (type 1) and off-hook caller ID (type 2).
constexpr int CID_MODE_ON_HOOK = 1;
constexpr int CID_MODE_OFF_HOOK = 2;

constexpr uint32_t kStartStopMarkBits = 180;

// The most bytes process writes for a message of length bytes (60 preamble
// bytes, ten bits a byte, the mark fill).
constexpr uint32_t StartStopMaxOutput(uint32_t length) {
    return 60 + (10 * length + 7) / 8 + 3;
}

struct StartStopEncoder {
    uint32_t markBits;  // mark bits still to send in the preamble

    // Frames length message bytes (as stored) into output; returns the bytes
    // written, a multiple of 3. output holds StartStopMaxOutput(length).
    int process(const uint8_t* message, uint8_t* output, int length, int mode);
};

StartStopEncoder* InitializeStartStopEncoder(StartStopEncoder* encoder);
void ResetStartStopEncoder(StartStopEncoder* encoder);
void DestroyStartStopEncoder(StartStopEncoder* encoder);
