/*
 * Turns an event's type and message codes into text, falling back to the message number when only
 * the type has a name and to both numbers when it has none.
 */
#include "common/imm_names.h"

#include <cstdio>

std::string FormatImmEventName(uint32_t type, uint32_t message) {
    char text[160];
    const char* typeName = mirel::protocol::ImmTypeNameOf(type);
    const char* eventName = mirel::protocol::ImmEventNameOf(type, message);
    if (typeName == nullptr) {
        // Codes print as signed, so 4294967295 appears as -1.
        std::snprintf(text, sizeof(text), "UNKNOWN_EVENT (%d, %d)", static_cast<int>(type),
                      static_cast<int>(message));
    } else if (eventName == nullptr) {
        std::snprintf(text, sizeof(text), "%s: Event=%d", typeName, static_cast<int>(message));
    } else {
        std::snprintf(text, sizeof(text), "%s: %s", typeName, eventName);
    }
    return text;
}
