/*
 * Turns the words of a scenario line into 32-bit values, and an IMM's type and message back into
 * names. Lookups walk ImmEventNameTable, where the outer rows and each type's event list end at an
 * entry with an empty name, and the local kValueNames. ParseValue takes the first hit over all
 * sources, while ParseImmHead accepts a message name only from the list EventsOf gives for the
 * type. ResolvePattern builds on ParseValue and writes its result as decimal text.
 */
#include "tools/mirel-scenario/scenario_names.h"

#include <cstring>

#include "drivers/jxusbvip/statemachine/sm_types.h"
#include "protocol/imm_codes.h"
#include "protocol/imm_names.h"
#include "tools/mirel-scenario/scenario_words.h"

namespace mirel::scenario {

namespace {

#define NAME(x) \
    { #x, x }

// Values of the Info word and of callback arguments that have names.
const std::pair<const char*, uint32_t> kValueNames[] = {
    NAME(HS_OffHook),
    NAME(HS_OnHook),
    NAME(PC_VOIP),
    NAME(PC_PSTN),
    NAME(PC_VOICEMAIL),
    NAME(PC_PSTN_FULL_SAMPLING),
    NAME(LS_Error),
    NAME(LS_PstnLinePresent),
    NAME(LS_PstnLineNotPresent),
    NAME(LS_PstnLineActive),
    NAME(LS_PstnParallelPhoneActive),
    NAME(AUX_BUTTON_START_RECORD),
    NAME(AUX_BUTTON_STOP_RECORD),
};

#undef NAME

// The events a type's messages are named by: a monitor event echoes a call's
// status.
const ImmEventName* EventsOf(uint32_t type) {
    if (type == MSG_TYPE_MONITOR_EVENT) type = MSG_TYPE_CALL_EVENT;
    for (const ImmTypeName* t = ImmEventNameTable; t->Name[0] != '\0'; ++t) {
        if (t->Type == type) return t->Events;
    }
    // A type without a row yields null, which EventByName and ImmHeadNames both treat as an empty
    // list.
    return nullptr;
}

bool TypeByName(const std::string& text, uint32_t& out) {
    for (const ImmTypeName* t = ImmEventNameTable; t->Name[0] != '\0'; ++t) {
        if (text == t->Name) return out = t->Type, true;
    }
    return false;
}

bool EventByName(const ImmEventName* events, const std::string& text, uint32_t& out) {
    for (const ImmEventName* e = events; e != nullptr && e->Name[0] != '\0'; ++e) {
        if (text == e->Name) return out = e->Message, true;
    }
    return false;
}

}  // namespace

bool ParseValue(const std::string& text, uint32_t& out) {
    if (ParseNumber(text, out)) return true;
    // '5' gives 53 and '#' gives 35. The cast through unsigned char keeps a byte above 127 from
    // being sign-extended into a huge value.
    if (text.size() == 3 && text[0] == '\'' && text[2] == '\'') {
        out = static_cast<unsigned char>(text[1]);
        return true;
    }
    for (const auto& [name, value] : kValueNames) {
        if (text == name) return out = value, true;
    }
    if (TypeByName(text, out)) return true;
    // No type is known here, so the events of all types are tried in table order and the first
    // name that fits decides the value.
    for (const ImmTypeName* t = ImmEventNameTable; t->Name[0] != '\0'; ++t) {
        if (EventByName(t->Events, text, out)) return true;
    }
    return false;
}

bool ParseImmHead(const std::string& typeText, const std::string& messageText, uint32_t& type,
                  uint32_t& message, std::string& error) {
    if (!ParseNumber(typeText, type) && !TypeByName(typeText, type)) {
        error = "not an IMM type: " + typeText;
        return false;
    }
    if (ParseNumber(messageText, message) || EventByName(EventsOf(type), messageText, message)) {
        return true;
    }
    const char* typeName = mirel::protocol::ImmTypeNameOf(type);
    error = messageText + " is not a message of " + (typeName ? typeName : typeText);
    return false;
}

bool ResolvePattern(const std::string& word, std::string& out) {
    if (word == "*") return out = word, true;
    // A lone "!" is not a negation of nothing; it goes to ParseValue as it stands. "!0x10" becomes
    // "!16".
    const bool negated = word.size() > 1 && word[0] == '!';
    uint32_t value = 0;
    if (!ParseValue(negated ? word.substr(1) : word, value)) return false;
    out = (negated ? "!" : "") + std::to_string(value);
    return true;
}

std::string ImmHeadNames(uint32_t type, uint32_t message) {
    const char* typeName = mirel::protocol::ImmTypeNameOf(type);
    if (typeName == nullptr) return "";
    std::string names = typeName;
    // A message without a name still leaves the type's name as the result.
    for (const ImmEventName* e = EventsOf(type); e != nullptr && e->Name[0] != '\0'; ++e) {
        if (e->Message == message) return names + " " + e->Name;
    }
    return names;
}

}  // namespace mirel::scenario
