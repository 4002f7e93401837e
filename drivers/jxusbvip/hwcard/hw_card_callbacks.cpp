/*
 * Bridges a table of plain function pointers to virtual calls on a card object.
 * HWCard_FillCallbacks puts the functions into the table, and whoever calls through it passes the
 * context pointer as the first argument; Card turns that back into the object, and the virtual
 * call reaches the real or the simulated card. The functions keep no state and take no lock, so
 * any serialising is left to the caller or the card. Results pass back unchanged.
 */
#include "drivers/jxusbvip/hwcard/hw_card_callbacks.h"

#include "drivers/jxusbvip/base/trace.h"

namespace {

// The cast from PVOID adjusts nothing, so ctx must have been made from a cHWCardOperations
// pointer, as HWCard_Context does. A pointer to a derived card class with several bases, stored
// directly as a PVOID, could hold a different address, and the virtual calls would then go through
// the wrong table.
cHWCardOperations* Card(PVOID ctx) {
    return static_cast<cHWCardOperations*>(ctx);
}

void HW_SetPhoneConnection(PVOID ctx, ULONG connection) {
    TRACE_CH(g_CardChannel, 6, "cVoIPHWCard::HW_SetPhoneConnection()");
    if (ctx) Card(ctx)->SetPhoneConnection(connection);
}

void HW_RingStart(PVOID ctx) {
    TRACE_CH(g_CardChannel, 6, "cVoIPHWCard::HW_RingStart()");
    if (ctx) Card(ctx)->RingStart();
}

void HW_RingStop(PVOID ctx) {
    TRACE_CH(g_CardChannel, 6, "cVoIPHWCard::HW_RingStop()");
    if (ctx) Card(ctx)->RingStop();
}

void HW_RingSequenceEnded(PVOID ctx) {
    TRACE_CH(g_CardChannel, 6, "cVoIPHWCard::HW_RingSequenceEnded()");
    if (ctx) Card(ctx)->RingSequenceEnded();
}

void HW_SimulateCentralOffice(PVOID ctx, ULONG on) {
    TRACE_CH(g_CardChannel, 6, "cVoIPHWCard::HW_SimulateCentralOffice()");
    if (ctx) Card(ctx)->SimulateCentralOffice(on);
}

ULONG HW_GetHookState(PVOID ctx) {
    TRACE_CH(g_CardChannel, 6, "cVoIPHWCard::HW_GetHookState()");
    return ctx ? Card(ctx)->GetHookState() : 1;  // HS_OnHook
}

// Passes 1 for refresh, as HW_GetSwapDetector does, whereas HW_GetDC_State passes 0; the
// callback's signature has no such parameter, so the choice is fixed here.
ULONG HW_GetLineState(PVOID ctx) {
    TRACE_CH(g_CardChannel, 6, "cVoIPHWCard::HW_GetLineState()");
    return ctx ? Card(ctx)->GetLineState(1) : 1;  // LS_PstnLinePresent
}

ULONG HW_GetPhoneConnection(PVOID ctx) {
    TRACE_CH(g_CardChannel, 6, "cVoIPHWCard::HW_GetPhoneConnection()");
    return ctx ? Card(ctx)->GetPhoneConnection() : 1;  // PC_PSTN
}

ULONG HW_GetPlaybackPosition(PVOID ctx) {
    TRACE_CH(g_CardChannel, 6, "cVoIPHWCard::HW_GetPlaybackPosition()");
    return ctx ? Card(ctx)->GetPlaybackPosition() : 0;
}

ULONG HW_GetCapturePosition(PVOID ctx) {
    TRACE_CH(g_CardChannel, 6, "cVoIPHWCard::HW_GetCapturePosition()");
    return ctx ? Card(ctx)->GetCapturePosition() : 0;
}

void HW_SetSwapSwitch(PVOID ctx, ULONG on) {
    TRACE_CH(g_CardChannel, 6, "cVoIPHWCard::HW_SetSwapSwitch()");
    if (ctx) Card(ctx)->SetSwapSwitch(on);
}

ULONG HW_GetSwapDetector(PVOID ctx) {
    TRACE_CH(g_CardChannel, 6, "cVoIPHWCard::HW_GetSwapDetector()");
    return ctx ? Card(ctx)->GetSwapDetector(1) : 0;
}

ULONG HW_GetDC_State(PVOID ctx) {
    TRACE_CH(g_CardChannel, 6, "cVoIPHWCard::HW_GetDC_State()");
    return ctx ? Card(ctx)->GetDC_State(0) : 0;
}

ULONG HW_SetDC_State(PVOID ctx, ULONG state) {
    TRACE_CH(g_CardChannel, 6, "cVoIPHWCard::HW_SetDC_State(%d)", static_cast<int>(state));
    return ctx ? Card(ctx)->SetDC_State(state) : 0;
}

void HW_SetCIDType1TransmissionMode(PVOID ctx, ULONG on) {
    TRACE_CH(g_CardChannel, 6, "cVoIPHWCard::HW_SetCIDType1TransmissionMode()");
    if (ctx) Card(ctx)->SetCIDType1TransmissionMode(on);
}

ULONG HW_GetRecordState(PVOID ctx) {
    TRACE_CH(g_CardChannel, 6, "cVoIPHWCard::HW_GetRecordState");
    return ctx ? Card(ctx)->GetRecordState() : 0;
}

ULONG HW_SetRecordState(PVOID ctx, ULONG on) {
    TRACE_CH(g_CardChannel, 6, "cVoIPHWCard::HW_SetRecordState");
    return ctx ? Card(ctx)->SetRecordState(on) : 0;
}

ULONG HW_GetProperty(PVOID ctx, ULONG id) {
    TRACE_CH(g_CardChannel, 6, "cVoIPHWCard::HW_GetProperty");
    return ctx ? Card(ctx)->GetProperty(id) : 0;
}

ULONG HW_SetProperty(PVOID ctx, ULONG id, ULONG value) {
    TRACE_CH(g_CardChannel, 6, "cVoIPHWCard::HW_SetProperty");
    // The null test comes first because both paths below use the card. kHwPropPrintSoftwareVersion
    // is an action rather than a setting: it is handled here, value is ignored, and the card's
    // SetProperty does not see that id from this path.
    if (!ctx) return 0;
    if (id == kHwPropPrintSoftwareVersion) {
        Card(ctx)->PrintSoftwareVersion();
        return TRUE;
    }
    return Card(ctx)->SetProperty(id, value);
}

}  // namespace

// Assigns by name, so the order of the table's members does not matter here. If pHWContext is null
// when a callback is invoked with it, the call still returns, with its fallback.
void HWCard_FillCallbacks(HWCardInterface* hw) {
    hw->HW_SetPhoneConnection = HW_SetPhoneConnection;
    hw->HW_RingStart = HW_RingStart;
    hw->HW_RingStop = HW_RingStop;
    hw->HW_RingSequenceEnded = HW_RingSequenceEnded;
    hw->HW_SimulateCentralOffice = HW_SimulateCentralOffice;
    hw->HW_GetHookState = HW_GetHookState;
    hw->HW_GetLineState = HW_GetLineState;
    hw->HW_GetPhoneConnection = HW_GetPhoneConnection;
    hw->HW_GetPlaybackPosition = HW_GetPlaybackPosition;
    hw->HW_GetCapturePosition = HW_GetCapturePosition;
    hw->HW_SetSwapSwitch = HW_SetSwapSwitch;
    hw->HW_GetSwapDetector = HW_GetSwapDetector;
    hw->HW_GetDC_State = HW_GetDC_State;
    hw->HW_SetDC_State = HW_SetDC_State;
    hw->HW_SetCIDType1TransmissionMode = HW_SetCIDType1TransmissionMode;
    hw->HW_GetRecordState = HW_GetRecordState;
    hw->HW_SetRecordState = HW_SetRecordState;
    hw->HW_GetProperty = HW_GetProperty;
    hw->HW_SetProperty = HW_SetProperty;
}
