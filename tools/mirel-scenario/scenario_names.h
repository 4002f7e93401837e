// The system's names that scenario files may write where a number goes: IMM
// types and messages, the hook, line and phone-connection values, and keys
// in single quotes for their character code.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/imm.h"

namespace mirel::scenario {

// A value: a decimal or 0x number that fits 32 bits, a name of the system
// (MSG_TYPE_HW_EVENT, NOTIFY_DTMF_KEY, CALL_STATUS_BUSY, HS_OnHook, PC_VOIP,
// LS_PstnLinePresent, AUX_BUTTON_START_RECORD, ...) or a character in single
// quotes ('5', '#') for its code.
bool ParseValue(const std::string& text, uint32_t& out);

// An IMM's type and message: the message may be a name only when it is one of
// the type's own (a monitor event carries the call statuses). False with the
// reason in error.
bool ParseImmHead(const std::string& typeText, const std::string& messageText, uint32_t& type,
                  uint32_t& message, std::string& error);

// A pattern word ('*', '!V' or V) with its value as a number, so that the
// comparison reads numbers only. False when V is no value.
bool ResolvePattern(const std::string& word, std::string& out);

// The names of an IMM's type and message, "MSG_TYPE_HW_EVENT NOTIFY_HOOK_STATE",
// as far as they have names; empty when the type has none.
std::string ImmHeadNames(uint32_t type, uint32_t message);

}  // namespace mirel::scenario
