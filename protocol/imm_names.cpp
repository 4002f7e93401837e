/*
 * Holds the name tables for IMM types and events and the two lookups over them. A lookup walks the
 * type table to the row with the wanted number and, for an event, goes on into the table that row
 * points to. Both levels end at a row with an empty name, so a table without that row would be
 * read past its end. The returned names are string literals and stay valid for the whole run.
 */
#include "protocol/imm_names.h"

#include "protocol/imm_codes.h"

namespace {

// The # operator turns the constant's identifier into text while x supplies its value:
// NAME(IVR_TERMINATE) becomes { 1, "IVR_TERMINATE" }. Renaming a constant therefore changes the
// logged name as well.
#define NAME(x) \
    { x, #x }

// The end row has Message 0, the same number as CALL_STATUS_UNKNOWN, so only its empty name marks
// the end.
const ImmEventName kCallEvents[] = {
    NAME(CALL_STATUS_UNKNOWN),    NAME(CALL_STATUS_UNPLACED),
    NAME(CALL_STATUS_ROUTING),    NAME(CALL_STATUS_FAILED),
    NAME(CALL_STATUS_RINGING),    NAME(CALL_STATUS_INPROGRESS),
    NAME(CALL_STATUS_ONHOLD),     NAME(CALL_STATUS_LOCALHOLD),
    NAME(CALL_STATUS_REMOTEHOLD), NAME(CALL_STATUS_FINISHED),
    NAME(CALL_STATUS_MISSED),     NAME(CALL_STATUS_REFUSED),
    NAME(CALL_STATUS_BUSY),       NAME(CALL_STATUS_CANCELLED),
    NAME(CALL_STATUS_OFFHOLD),    {0, ""},
};

const ImmEventName kHwEvents[] = {
    NAME(NOTIFY_HOOK_STATE),
    NAME(NOTIFY_DTMF_KEY),
    NAME(NOTIFY_PSTN_RING),
    NAME(NOTIFY_PSTN_INUSE),
    NAME(NOTIFY_PSTN_NOLINE),
    NAME(NOTIFY_VOIP_STATE),
    NAME(NOTIFY_JACK_SWAP),
    NAME(NOTIFY_OPEN_DEVICE),
    NAME(NOTIFY_CLOSE_DEVICE),
    NAME(SM_INITIALIZED),
    NAME(NOTIFY_DUMMY_BIT),
    NAME(PRODUCTION_TEST_DC_DECREASE_REPORT),
    NAME(PRODUCTION_TEST_HYBRID_REPORT),
    NAME(NOTIFY_KEYPAD_EVENT),
    NAME(NOTIFY_PHONE_DTMF_KEY),
    NAME(NOTIFY_AUX_BUTTON_EVENT),
    NAME(NOTIFY_HW_CARD_PROPERTIES),
    NAME(NOTIFY_CARD_CAPABILITIES),
    {0, ""},
};

const ImmEventName kErrorEvents[] = {NAME(ERROR_UNKNOWN_USER), {0, ""}};

// The numbers have gaps, here 1, 3 and 4, so a row's position is not its message number and the
// tables must be searched, not indexed.
const ImmEventName kAgentEvents[] = {
    NAME(NotifyAgentStatus),
    NAME(OOBDtmf),
    NAME(PlaybackSignalRequest),
    {0, ""},
};

const ImmEventName kPtEvents[] = {
    NAME(PT_SEND_PSTN_START_RING),
    NAME(PT_SEND_PSTN_STOP_RING),
    NAME(PT_SEND_GET_RING_STATE),
    NAME(PT_SEND_SET_VOIP_STATE),
    NAME(PT_SEND_SET_PSTN_STATE),
    NAME(PT_SEND_SET_JACK_SWAP_ON),
    NAME(PT_SEND_SET_JACK_SWAP_OFF),
    NAME(PT_SEND_SET_DUMMY_DC_LOAD_ON),
    NAME(PT_SEND_SET_DUMMY_DC_LOAD_OFF),
    NAME(PT_SEND_SET_CID_TRANSMISSION_MODE_ON),
    NAME(PT_SEND_SET_CID_TRANSMISSION_MODE_OFF),
    NAME(PT_SEND_IS_PSTN_LINE_PRESENT),
    NAME(PT_SEND_STOP_STATE_MACHINE),
    NAME(PT_SEND_START_STATE_MACHINE),
    NAME(PT_SEND_RETURN_DEFAULT_STATE),
    NAME(PT_SEND_GET_HW_TYPE),
    NAME(PT_SEND_GET_HW_CAPABILITIES),
    NAME(PT_SEND_SET_PSTN_FULL_SAMPLING_STATE),
    NAME(PT_INIT_MEMORY_SPACE),
    {0, ""},
};

const ImmEventName kIvrEvents[] = {
    NAME(IVR_START),
    NAME(IVR_TERMINATE),
    NAME(IVR_PLAY_SOUND),
    NAME(IVR_STOP_SOUND),
    NAME(IVR_STORE_REMINDER_PATH),
    NAME(IVR_CM_CONNECT_TO),
    NAME(IVR_TERMINATE_REQUEST),
    NAME(IVR_CM_GOTO_VOICE_MAIL),
    NAME(IVR_SET_TIMEOUT_FOR_LEAVE_MESSAGE_MODE),
    NAME(IVR_MESSAGE_RECORDING_BEGAN),
    NAME(IVR_MESSAGE_RECORDED),
    {0, ""},
};

#undef NAME

}  // namespace

// A null event table still lets the type itself be named; only its events have no names.
const ImmTypeName ImmEventNameTable[] = {
    {MSG_TYPE_CALL_EVENT, "MSG_TYPE_CALL_EVENT", kCallEvents},
    {MSG_TYPE_HW_EVENT, "MSG_TYPE_HW_EVENT", kHwEvents},
    {MSG_TYPE_ERROR, "MSG_TYPE_ERROR", kErrorEvents},
    {MSG_TYPE_AGENT_EVENT, "MSG_TYPE_AGENT_EVENT", kAgentEvents},
    {MSG_TYPE_MONITOR_EVENT, "MSG_TYPE_MONITOR_EVENT", nullptr},
    {MSG_TYPE_DEBUG_EVENT, "MSG_TYPE_DEBUG_EVENT", nullptr},
    {MSG_TYPE_PT_EVENT, "MSG_TYPE_PT_EVENT", kPtEvents},
    {MSG_TYPE_IVR_EVENT, "MSG_TYPE_IVR_EVENT", kIvrEvents},
    {MSG_TYPE_SM2AGENT_REQUEST, "MSG_TYPE_SM2AGENT_REQUEST", nullptr},
    {MSG_TYPE_REMINDER_EVENT, "MSG_TYPE_REMINDER_EVENT", nullptr},
    {MSG_TYPE_API_SM, "MSG_TYPE_API_SM", nullptr},
    {MSG_TYPE_API_HW, "MSG_TYPE_API_HW", nullptr},
    {0, "", nullptr},
};

namespace mirel::protocol {

const char* ImmTypeNameOf(uint32_t type) {
    for (const ImmTypeName* t = ImmEventNameTable; t->Name[0] != '\0'; ++t) {
        if (t->Type == type) return t->Name;
    }
    return nullptr;
}

// Type 7 with message 6 gives "IVR_TERMINATE_REQUEST"; type 3 with message 2 reaches the end of
// the agent table and gives nullptr.
const char* ImmEventNameOf(uint32_t type, uint32_t message) {
    for (const ImmTypeName* t = ImmEventNameTable; t->Name[0] != '\0'; ++t) {
        if (t->Type != type) continue;
        // The null test covers types without an event table, which skip the loop and return
        // nullptr below.
        for (const ImmEventName* e = t->Events; e != nullptr && e->Name[0] != '\0'; ++e) {
            if (e->Message == message) return e->Name;
        }
        // Each type has a single row, so once it has been searched no later row can match.
        return nullptr;
    }
    return nullptr;
}

}  // namespace mirel::protocol
