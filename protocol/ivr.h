// IVR records: how an IMM of MSG_TYPE_IVR_EVENT uses its 32-byte Str1
// (IvrParams), and the session contexts of IVR_START.
//
// Str1 of an IVR record, little-endian: u32 CallId, u32 Context, then 20 Arg
// bytes; the last 4 bytes stay zero.
#pragma once

#include <cstddef>
#include <cstdint>

// Contexts of IVR_START: which kind of session the agent runs.
constexpr uint32_t IVR_CX_DIRECT = 0;             // answering-machine entry menu
constexpr uint32_t IVR_CX_CALL_FORWARD = 1;       // call-forward menu
constexpr uint32_t IVR_CX_ANSWERING_MACHINE = 2;  // answering-machine greeting
constexpr uint32_t IVR_CX_RECORD_REMINDER = 4;    // records a reminder message
constexpr uint32_t IVR_CX_PLAY_FILE = 5;          // plays the WAV file named in Data
// The context the state machine puts in IVR_TERMINATE and its other notices.
constexpr uint32_t IVR_CX_NOTICE = 8;

// The session key the state machine always uses: the IVR audio stream pair.
constexpr uint32_t IVR_CALL_ID = 2001;

constexpr size_t kIvrArgSize = 20;

struct IvrParams {
    uint32_t CallId;
    uint32_t Context;
    uint8_t Arg[kIvrArgSize];  // IVR_START contexts 1, 2: u32 flag; IVR_CM_CONNECT_TO: number
};

namespace mirel::protocol {

constexpr size_t kIvrParamsSize = 32;  // the whole Str1
constexpr size_t kIvrOffCallId = 0;
constexpr size_t kIvrOffContext = 4;
constexpr size_t kIvrOffArg = 8;

// Writes params into the 32 bytes of an IMM's Str1 (bytes 28-31 zero).
void IvrParamsEncode(const IvrParams& params, char str1[kIvrParamsSize]);
// Reads params from an IMM's Str1.
IvrParams IvrParamsDecode(const char str1[kIvrParamsSize]);
// The u32 flag in the first four Arg bytes (IVR_START contexts 1 and 2: 1
// when the call came from the softphone).
uint32_t IvrArgFlag(const IvrParams& params);

}  // namespace mirel::protocol

static_assert(sizeof(IvrParams) == 28);
