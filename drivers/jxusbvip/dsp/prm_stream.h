// One caller-ID parameter: its type and value bytes, written into a message
// as a record of type, length and value.
#pragma once

#include <cstdint>

constexpr uint32_t kPrmStreamCapacity = 256;

// Parameter types of the multiple-data message.
constexpr uint32_t PRM_DATE_TIME = 1;
constexpr uint32_t PRM_NUMBER = 2;
constexpr uint32_t PRM_NAME = 7;

struct PrmStream {
    uint8_t data[kPrmStreamCapacity];  // not terminated
    uint32_t type;
    uint32_t length;  // bytes of data in use
};

// Given null a record is allocated from the pool (null when refused); then
// ResetPrmStream.
PrmStream* InitializePrmStream(PrmStream* stream, uint32_t type, uint32_t length,
                               const void* value);
// Stores type and value; a value longer than the record holds is cut to
// kPrmStreamCapacity bytes.
void ResetPrmStream(PrmStream* stream, uint32_t type, uint32_t length, const void* value);
uint32_t GetPrmStreamLength(const PrmStream* stream);
// Writes type (low byte), length (low byte) and the value: length + 2 bytes.
void WritePrmRecord(const PrmStream* stream, uint8_t* destination);
void DestroyPrmStream(PrmStream* stream);
