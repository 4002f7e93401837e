// The names of the IMM's message types and events: the system's vocabulary
// for their numbers, used in log and trace lines on both sides.
#pragma once

#include <cstdint>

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

namespace mirel::protocol {

// The type's name, or nullptr for an unknown type.
const char* ImmTypeNameOf(uint32_t type);
// The event's name, or nullptr when the type or the event has none.
const char* ImmEventNameOf(uint32_t type, uint32_t message);

}  // namespace mirel::protocol
