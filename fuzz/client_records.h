// The input of the softphone-client targets that take binary records:
// [kind][length (lengthBytes, little-endian)][that many bytes]; a record cut
// short by the input's end takes what is left. Kind below 0x80: a message
// from the softphone; 0x80-0xBF: a telephone key (the block's first byte, '*'
// when empty); 0xC0 and up: a state-machine call event (code kind % 16).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "agent/mirel_api_client.h"
#include "protocol/imm.h"
#include "protocol/imm_codes.h"

namespace mirel::fuzz {

// Plays every record to client: message(kind, block) for a message, the key
// or the call event (on callId) otherwise, then after() once per record.
// Each block is its own allocation of exactly its bytes, so a read past it
// is seen.
template <typename Message, typename After>
void PlayClientRecords(const uint8_t* data, size_t size, size_t lengthBytes,
                       CMirelApiClient& client, uint32_t callId, Message message, After after) {
    size_t at = 0;
    while (at + 1 + lengthBytes <= size) {
        const uint8_t kind = data[at];
        size_t declared = 0;
        for (size_t i = 0; i < lengthBytes; ++i) declared |= size_t{data[at + 1 + i]} << (8 * i);
        const size_t left = size - at - 1 - lengthBytes;
        const size_t length = declared < left ? declared : left;
        const uint8_t* start = data + at + 1 + lengthBytes;
        const std::vector<uint8_t> block(start, start + length);
        at += 1 + lengthBytes + length;
        if (kind < 0x80) {
            message(kind, block);
        } else if (kind < 0xC0) {
            IMM imm = mirel::protocol::ImmEvent(MSG_TYPE_HW_EVENT, NOTIFY_DTMF_KEY,
                                                block.empty() ? '*' : block[0]);
            client.HandleDTMFKey(&imm);
        } else {
            client.OnCallEvent(kind % 16, callId);
        }
        after();
    }
}

}  // namespace mirel::fuzz
