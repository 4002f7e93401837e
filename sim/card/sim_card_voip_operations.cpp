/*
 * Answers client requests from the simulated card. Operations that SimCard has too are forwarded
 * to it, so clients and the state machine work on one set of pins, relays and positions, and
 * forwarded calls show up in the card's record like any other. The remaining operations derive
 * their answer from the card's state or return a fixed value, and name themselves through Note
 * first.
 */
#include "sim/card/sim_card_voip_operations.h"

#include "drivers/jxusbvip/statemachine/sm_types.h"

namespace mirel::sim {

void SimCardVoipOperations::SetPhoneConnection(ULONG connection) {
    card_.SetPhoneConnection(connection);
}
void SimCardVoipOperations::RingStart() {
    card_.RingStart();
}
void SimCardVoipOperations::RingStop() {
    card_.RingStop();
}
void SimCardVoipOperations::RingSequenceEnded() {
    card_.RingSequenceEnded();
}
void SimCardVoipOperations::SimulateCentralOffice(ULONG on) {
    card_.SimulateCentralOffice(on);
}
ULONG SimCardVoipOperations::GetHookState() {
    return card_.GetHookState();
}
ULONG SimCardVoipOperations::GetLineState(ULONG refresh) {
    return card_.GetLineState(refresh);
}
ULONG SimCardVoipOperations::GetPhoneConnection() {
    return card_.GetPhoneConnection();
}
ULONG SimCardVoipOperations::GetPlaybackPosition() {
    return card_.GetPlaybackPosition();
}
ULONG SimCardVoipOperations::GetCapturePosition() {
    return card_.GetCapturePosition();
}
void SimCardVoipOperations::SetSwapSwitch(ULONG on) {
    card_.SetSwapSwitch(on);
}
ULONG SimCardVoipOperations::GetSwapDetector(ULONG refresh) {
    return card_.GetSwapDetector(refresh);
}
ULONG SimCardVoipOperations::GetDC_State(ULONG refresh) {
    return card_.GetDC_State(refresh);
}
ULONG SimCardVoipOperations::SetDC_State(ULONG state) {
    return card_.SetDC_State(state);
}
void SimCardVoipOperations::SetCIDType1TransmissionMode(ULONG on) {
    card_.SetCIDType1TransmissionMode(on);
}
ULONG SimCardVoipOperations::GetRecordState() {
    return card_.GetRecordState();
}
ULONG SimCardVoipOperations::SetRecordState(ULONG on) {
    return card_.SetRecordState(on);
}
// The capability word is read straight from the interface record, so asking for it leaves no
// HW_GetProperty entry in the card's record, unlike other ids.
ULONG SimCardVoipOperations::GetProperty(ULONG id) {
    // The capability word is property 10.
    if (id == kHwPropCaps) return card_.Interface()->dwCaps;
    return card_.GetProperty(id);
}
ULONG SimCardVoipOperations::SetProperty(ULONG id, ULONG value) {
    return card_.SetProperty(id, value);
}
void SimCardVoipOperations::PrintSoftwareVersion() {
    card_.PrintSoftwareVersion();
}
ULONG SimCardVoipOperations::GetRingState() {
    Note("GetRingState");
    return card_.Ringing() ? 1 : 0;
}
// Each line state but LS_PstnLineNotPresent counts as present, lines in use included. The pin is
// read directly, so no HW_GetLineState is recorded.
ULONG SimCardVoipOperations::IsPstnLinePresent(ULONG) {
    Note("IsPstnLinePresent");
    return card_.LinePin() != LS_PstnLineNotPresent ? 1 : 0;
}
ULONG SimCardVoipOperations::IsPstnInUse(ULONG) {
    Note("IsPstnInUse");
    const uint32_t line = card_.LinePin();
    return line == LS_PstnLineActive || line == LS_PstnParallelPhoneActive ? 1 : 0;
}
// Goes through the card's own operations, so after the note the record shows HW_RingStop and then
// HW_SetPhoneConnection.
ULONG SimCardVoipOperations::ReturnDefaultState() {
    Note("ReturnDefaultState");
    card_.RingStop();
    card_.SetPhoneConnection(PC_PSTN);
    return 0;
}
ULONG SimCardVoipOperations::GetHWType() {
    Note("GetHWType");
    return 0;
}
BOOLEAN SimCardVoipOperations::InitMemorySpace() {
    Note("InitMemorySpace");
    return TRUE;
}

}  // namespace mirel::sim
