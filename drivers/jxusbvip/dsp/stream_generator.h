// The caller-ID multiple-data message (MDMF): type 0x80, length, parameter
// records, checksum. The line sends each byte least significant bit first
// while the FSK keyer reads most significant first, so every message byte is
// held with its bits reversed; the running sum is kept in plain order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "drivers/jxusbvip/dsp/prm_stream.h"

constexpr uint8_t kMdmfMessageType = 0x80;
constexpr uint32_t kMdmfMaxLength = 255;  // parameter bytes of one message

// i with its eight bits in reverse order.
uint8_t ReverseBits(uint8_t i);

struct StreamGenerator {
    uint32_t hasParams;                // 0 until a parameter has been added
    uint8_t sum;                       // modulo-256 sum of type, length and parameter bytes (plain)
    uint8_t msgType;                   // 0x80, reversed
    uint8_t msgLength;                 // L, reversed
    uint8_t body[kMdmfMaxLength + 2];  // records, then the checksum, reversed
};
// GetStream hands out the message as one run of bytes from msgType on.
static_assert(offsetof(StreamGenerator, msgLength) == offsetof(StreamGenerator, msgType) + 1);
static_assert(offsetof(StreamGenerator, body) == offsetof(StreamGenerator, msgType) + 2);

StreamGenerator* InitializeStreamGenerator(StreamGenerator* gen);
// An empty message: L 0, checksum 0x80.
void ResetStreamGenerator(StreamGenerator* gen);
// Appends the records of count parameters in order; returns 1 when all were
// added, 0 when one would make L exceed 255 (it and the ones after it are
// left out and the message stays as it was).
int AddParamsToStream(StreamGenerator* gen, const PrmStream* params, int count);
// The message (reversed bytes) from its type byte, or null while no
// parameter has been added.
const uint8_t* GetStream(const StreamGenerator* gen);
// L + 3: type, length, L parameter bytes and the checksum.
uint32_t GetStreamLength(const StreamGenerator* gen);
void DestroyStreamGenerator(StreamGenerator* gen);
