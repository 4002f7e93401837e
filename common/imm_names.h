// Log texts for IMM events; the name table itself is protocol/imm_names.h.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/imm_names.h"

// "MSG_TYPE_HW_EVENT: NOTIFY_CLOSE_DEVICE" for a named event, "<type>:
// Event=<n>" for an unnamed one, "UNKNOWN_EVENT (<type>, <n>)" for an unknown
// type.
std::string FormatImmEventName(uint32_t type, uint32_t message);
