// IMM: the 620-byte event message between the programs and the state machine.
//
// In memory it is a plain struct with the fields in wire order; across a
// process or a file it is always encoded field by field with ImmEncode and
// read back with ImmDecode, never by casting a buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mirel::protocol {

constexpr size_t kImmStrSize = 32;
constexpr size_t kImmDataSize = 512;
constexpr size_t kImmSize = 620;

// Field offsets on the wire.
constexpr size_t kImmOffType = 0;
constexpr size_t kImmOffMessage = 4;
constexpr size_t kImmOffInfo = 8;
constexpr size_t kImmOffStr1 = 12;
constexpr size_t kImmOffStr2 = 44;
constexpr size_t kImmOffStr3 = 76;
constexpr size_t kImmOffData = 108;

}  // namespace mirel::protocol

struct IMM {
    uint32_t Type;
    uint32_t Message;
    uint32_t Info;
    char Str1[mirel::protocol::kImmStrSize];
    char Str2[mirel::protocol::kImmStrSize];
    char Str3[mirel::protocol::kImmStrSize];
    uint8_t Data[mirel::protocol::kImmDataSize];
};

static_assert(sizeof(IMM) == mirel::protocol::kImmSize, "IMM is 620 bytes");
static_assert(offsetof(IMM, Str1) == mirel::protocol::kImmOffStr1);
static_assert(offsetof(IMM, Str2) == mirel::protocol::kImmOffStr2);
static_assert(offsetof(IMM, Str3) == mirel::protocol::kImmOffStr3);
static_assert(offsetof(IMM, Data) == mirel::protocol::kImmOffData);

namespace mirel::protocol {

// Writes the 620 wire bytes of imm into out.
void ImmEncode(const IMM& imm, uint8_t out[kImmSize]);
// Reads an IMM from len bytes at in; false (and imm cleared) unless len is
// exactly 620.
bool ImmDecode(const uint8_t* in, size_t len, IMM& imm);
// A cleared record, as every sender starts from.
IMM ImmZero();
// A cleared record with its type, message and info set (an event without texts).
IMM ImmEvent(uint32_t type, uint32_t message, uint32_t info);

}  // namespace mirel::protocol
