// The names of the IMM's message types and events, for logs.
#pragma once

#include <cstdint>
#include <string>

struct ImmEventName {
    uint32_t Message;
    const char* Name;  // "" ends an event table
};

struct ImmTypeName {
    uint32_t Type;
    const char* Name;            // "" ends the table
    const ImmEventName* Events;  // null when the type's events have no names
};

// Twelve types, 67 event names; ends with a row whose name is empty.
extern const ImmTypeName ImmEventNameTable[];

// "MSG_TYPE_HW_EVENT: NOTIFY_CLOSE_DEVICE" for a named event, "<type>:
// Event=<n>" for an unnamed one, "UNKNOWN_EVENT (<type>, <n>)" for an unknown
// type.
std::string FormatImmEventName(uint32_t type, uint32_t message);
