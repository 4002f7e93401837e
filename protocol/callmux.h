// CallmuxHeader: the 32-byte header of every call-manager message, on the
// call-manager pipe and at the start of IMM.Data of MSG_TYPE_API_SM records,
// followed by DataLen payload bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// Kind
constexpr uint32_t CALLMUX_KIND_REQUEST = 0;  // asks for one reply
constexpr uint32_t CALLMUX_KIND_REPLY = 1;
constexpr uint32_t CALLMUX_KIND_NOTIFY = 2;  // one-way: a notification or a set

// Cmd
constexpr uint32_t CALLMUX_CMD_NODE_LIST = 0;
constexpr uint32_t CALLMUX_CMD_NODE_STATE = 1;
constexpr uint32_t CALLMUX_CMD_NODE_TYPE = 2;
constexpr uint32_t CALLMUX_CMD_NODE_PROPERTY = 3;
constexpr uint32_t CALLMUX_CMD_CALL_LIST = 4;
constexpr uint32_t CALLMUX_CMD_CALL_STATE = 5;
constexpr uint32_t CALLMUX_CMD_CALL_PARTIES = 6;
// 7 to 11: the state machine's notifications (Kind 2, Handle 0), not named.
constexpr uint32_t CALLMUX_CMD_FIRST_NOTIFICATION = 7;
constexpr uint32_t CALLMUX_CMD_EVENT = 12;
constexpr uint32_t CALLMUX_CMD_RECORDING_PARAM = 13;
constexpr uint32_t CALLMUX_CMD_START_RECORDING = 14;
constexpr uint32_t CALLMUX_CMD_STOP_RECORDING = 15;

// Handle is a 32-bit value naming the sending client's object; across the
// pipe it is an id the client chose, never a pointer.
struct CallmuxHeader {
    uint32_t Cmd;
    uint32_t Handle;
    uint32_t Kind;
    uint32_t P1;
    uint32_t P2;
    uint32_t P3;
    uint32_t P4;
    uint32_t DataLen;  // payload bytes after the header
};

namespace mirel::protocol {

constexpr size_t kCallmuxHeaderSize = 32;

constexpr size_t kCallmuxOffCmd = 0;
constexpr size_t kCallmuxOffHandle = 4;
constexpr size_t kCallmuxOffKind = 8;
constexpr size_t kCallmuxOffP1 = 12;
constexpr size_t kCallmuxOffP2 = 16;
constexpr size_t kCallmuxOffP3 = 20;
constexpr size_t kCallmuxOffP4 = 24;
constexpr size_t kCallmuxOffDataLen = 28;

// Payload sizes.
constexpr size_t kCallmuxRecordingParamSize = 272;
constexpr size_t kCallmuxNodeListEntrySize = 16;  // {id, kind, availability, state}
constexpr size_t kCallmuxCallListEntrySize = 8;   // {call id, state}
// The node property 1 block: u32 24, then five u32 values.
constexpr size_t kCallmuxNodeProperty1Size = 24;

// Size of the block of a node property (0: 176, 1: 24, 2: 72, 3: 244,
// 4: 24); 0 for a property number that has no block.
size_t CallmuxPropertyBlockSize(uint32_t property);

// Writes the 32 header bytes into out.
void CallmuxHeaderEncode(const CallmuxHeader& header, uint8_t out[kCallmuxHeaderSize]);
// Reads the header from the first 32 of len bytes at in; false (and header
// cleared) when in is null or shorter than 32 bytes. DataLen is taken as
// written: whether the payload is there is the reader's check
// (CallmuxPayloadFits).
bool CallmuxHeaderDecode(const uint8_t* in, size_t len, CallmuxHeader& header);
// True when len bytes hold the header and its whole DataLen payload.
bool CallmuxPayloadFits(const CallmuxHeader& header, size_t len);

}  // namespace mirel::protocol

static_assert(sizeof(CallmuxHeader) == mirel::protocol::kCallmuxHeaderSize);
static_assert(offsetof(CallmuxHeader, DataLen) == mirel::protocol::kCallmuxOffDataLen);
