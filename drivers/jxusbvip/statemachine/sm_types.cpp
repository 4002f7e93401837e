/*
 * Turns numeric telephony states into fixed strings for tracing. Each public function picks its
 * own constant table; four of them share one bounded lookup that sends out-of-range values to the
 * table's last entry. The tables are indexed by the enum values in the header, so a new enum value
 * needs its name at the same position.
 */
#include "drivers/jxusbvip/statemachine/sm_types.h"

#include <cstddef>

namespace {

template <size_t N>
const char* Lookup(const char* const (&names)[N], ULONG value) {
    // N counts the catch-all, so kHook has N = 4: values 0 to 2 give their own name, 3 and above
    // give names[3].
    return value < N - 1 ? names[value] : names[N - 1];
}

constexpr const char* kHook[] = {"HS_OffHook", "HS_OnHook", "HS_Irrelevant",
                                 "HS_Unknown_Hook_State"};
constexpr const char* kConnection[] = {"PC_VOIP", "PC_PSTN", "PC_VOICEMAIL",
                                       "PC_PSTN_FULL_SAMPLING", "Connection Status Unknown"};
constexpr const char* kLine[] = {
    "LS_Error",          "LS_PstnLinePresent",         "LS_PstnLineNotPresent",
    "LS_PstnLineActive", "LS_PstnParallelPhoneActive", "LS_Unknown_State"};
constexpr const char* kCall[] = {
    "CS_Idle",           "CS_Dialtone",          "CS_IncomingCall", "CS_OutgoingCall",
    "CS_ActiveCall",     "CS_CallTermination",   "CS_CallOnHold",   "CS_CallWaiting",
    "CS_ConferenceCall", "CS_Unknown_Call_State"};
constexpr const char* kSequence[] = {"UNKNOWN",
                                     "DTMF_SEQUENCE_SEND",
                                     "DTMF_SEQUENCE_SWITCH",
                                     "DTMF_SEQUENCE_HOLD",
                                     "DTMF_SEQUENCE_CONFERENCE",
                                     "DTMF_SEQUENCE_START_RECORDER",
                                     "DTMF_SEQUENCE_STOP_RECORDER",
                                     "DTMF_SEQUENCE_SET_REMINDER",
                                     "DTMF_SEQUENCE_HOLD_VOIP_ONLY"};

}  // namespace

const char* HookStateName(ULONG hook) {
    return Lookup(kHook, hook);
}
const char* PhoneConnectionName(ULONG pc) {
    return Lookup(kConnection, pc);
}
const char* LineStateName(ULONG line) {
    return Lookup(kLine, line);
}
const char* CallStateName(ULONG state) {
    return Lookup(kCall, state);
}
const char* CommandSequenceName(ULONG id) {
    // The catch-all of this table stands at index 0 instead of at the end, so Lookup does not fit:
    // 8 gives the last name, 9 gives "UNKNOWN".
    return id <= 8 ? kSequence[id] : kSequence[0];
}
