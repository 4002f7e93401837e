/*
 * Turns driver, call, agent and IVR events into changes of the monitor's display and into notices
 * for the customer window. An event enters through Card on the dispatcher thread, waits in the
 * sheet's queue and is then passed to Handle on the sheet's thread, which sorts it by Type and,
 * for hardware and call events, hands it to a helper that sorts by Message. All state lives in the
 * sheet, and unknown types and messages are ignored.
 */
#include "monitor/drv_event_analyser.h"

#include "monitor/monitor_log.h"
#include "monitor/prop_sheet.h"
#include "protocol/imm_codes.h"

namespace DrvEventAnalayser {
namespace {

// Builds the value from the highest byte down, so the bytes 05 00 00 00 give 5 on a host of either
// byte order. The cast to uint8_t matters where char is signed: a byte of FF would otherwise widen
// to all ones and overwrite the higher bytes.
uint32_t U32At(const char* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
    return v;
}

void HardwareEvent(CPropSheet& sheet, const IMM& imm) {
    switch (imm.Message) {
        case NOTIFY_HOOK_STATE:
            MonitorLogMessage("NOTIFY_HOOK_STATE = %d", static_cast<int>(imm.Info));
            // An Info of 0 means off hook. The flag goes in the first argument when the state
            // begins and in the second when it ends, as with the softphone flag in Handle.
            if (imm.Info == 0) {
                sheet.UpdateConnectionStatus(kStatusOffHook, 0, false);
            } else {
                sheet.UpdateConnectionStatus(0, kStatusOffHook, false);
            }
            sheet.PostCustomer(imm.Info, CustomerEventHookState);
            break;
        case NOTIFY_PSTN_RING:
            // The value tells the two kinds of ring apart: 0 here for the PSTN line, 1 from
            // CALL_STATUS_RINGING.
            sheet.PostCustomer(0, CustomerEventRing);
            break;
        case NOTIFY_VOIP_STATE:
            MonitorLogMessage("NOTIFY_VOIP_STATE");
            sheet.PostCustomer(imm.Info, CustomerEventVoipState);
            break;
        case NOTIFY_OPEN_DEVICE:
            MonitorLogMessage("NOTIFY_OPEN_DEVICE");
            sheet.EndCloseDevice();  // back within 5 s: the agent is stopped first
            sheet.Reinitialize();
            sheet.UpdateConnectionStatus(kStatusAdapterPresent, 0, false);
            break;
        case NOTIFY_CLOSE_DEVICE:
            MonitorLogMessage("NOTIFY_CLOSE_DEVICE");
            sheet.BeginCloseDevice();  // the agent stopped after 5 s
            break;
        case NOTIFY_PHONE_DTMF_KEY:
            sheet.PostCustomer(imm.Info, CustomerEventPhoneKey);
            break;
        case NOTIFY_HW_CARD_PROPERTIES:
            MonitorLogMessage("NOTIFY_HW_CARD_PROPERTIES");
            // Only events with Info 0 are read. CMirelDevice::SendCardProperty sends its requests
            // with Info 1 in the same layout, the property in the first four bytes of Str1 and its
            // value in the next four.
            if (imm.Info != 0) break;
            MonitorLogMessage("DrvEventAnalayser::Card Properties is on");
            if (U32At(imm.Str1) == 5) sheet.SetCardProperty5(U32At(imm.Str1 + 4));
            break;
        default:
            break;
    }
}

// Each case changes the call flag, blink and icon first and calls UpdateGui after them, so the
// refresh sees the new state. Where a case both stops the blink and sets an icon, the blink stops
// first.
void CallEvent(CPropSheet& sheet, const IMM& imm) {
    switch (imm.Message) {
        case CALL_STATUS_UNPLACED:
            MonitorLogMessage("CALL_STATUS_UNPLACED");
            sheet.SetCallActive(false);
            sheet.UpdateGui();
            break;
        case CALL_STATUS_ROUTING:
            MonitorLogMessage("CALL_STATUS_ROUTING");
            sheet.SetCallActive(true);
            sheet.UpdateGui();
            break;
        case CALL_STATUS_FAILED:
            MonitorLogMessage("CALL_STATUS_FAILED");
            sheet.SetCallActive(false);
            sheet.StopRingBlink();
            sheet.SetIconIndex(2);
            sheet.UpdateGui();
            break;
        case CALL_STATUS_RINGING:
            MonitorLogMessage("CALL_STATUS_RINGING - Call in progress");
            // The call counts as active before it is answered, so the missed, refused and busy
            // cases below have to clear the flag again.
            sheet.SetCallActive(true);
            sheet.StartRingBlink();
            sheet.UpdateGui();
            sheet.PostCustomer(1, CustomerEventRing);
            sheet.SendCustomerCallerInfo(imm);
            break;
        case CALL_STATUS_INPROGRESS:
            MonitorLogMessage("CALL_STATUS_INPROGRESS - Call in progress");
            sheet.SetCallActive(true);
            sheet.StopRingBlink();
            sheet.SetIconIndex(3);
            sheet.UpdateGui();
            sheet.PostCustomer(0, CustomerEventCallState);
            break;
        case CALL_STATUS_LOCALHOLD:
        case CALL_STATUS_REMOTEHOLD:
            // Holding leaves the call flag as the earlier events set it, since a held call has not
            // ended.
            sheet.SetIconIndex(3);
            sheet.UpdateGui();
            break;
        case CALL_STATUS_FINISHED:
            MonitorLogMessage("CALL_STATUS_FINISHED - Call Finished");
            sheet.SetCallActive(false);
            // The call has ended: the tray stops ringing as for a missed call.
            sheet.StopRingBlink();
            sheet.SetIconIndex(2);
            sheet.UpdateGui();
            // The customer window gets 9 for the end of a call and 0 for its start; missed,
            // refused and busy calls post no call state.
            sheet.PostCustomer(9, CustomerEventCallState);
            break;
        case CALL_STATUS_MISSED:
        case CALL_STATUS_REFUSED:
        case CALL_STATUS_BUSY:
            MonitorLogMessage(
                "CALL_STATUS_BUSY/CALL_STATUS_MISSED/CALL_STATUS_REFUSED - Call Finished");
            sheet.SetCallActive(false);
            sheet.StopRingBlink();
            sheet.SetIconIndex(2);
            sheet.UpdateGui();
            break;
        default:
            break;
    }
}

}  // namespace

void Card(IMM* imm, uint32_t, void* user) {
    if (imm == nullptr || user == nullptr) return;
    // The user pointer must have been registered as a CPropSheet*, because the cast from void*
    // can't check or adjust it.
    static_cast<CPropSheet*>(user)->QueueDriverEvent(*imm);
}

void Handle(CPropSheet& sheet, const IMM& imm) {
    switch (imm.Type) {
        case MSG_TYPE_HW_EVENT:
            HardwareEvent(sheet, imm);
            break;
        case MSG_TYPE_AGENT_EVENT:
            if (imm.Message != NotifyAgentStatus) break;
            if (imm.Info == 1) {
                sheet.UpdateConnectionStatus(kStatusSoftphoneConnected, 0, false);
                sheet.SendCustomerSoftphoneName();
            } else if (imm.Info == 2 || imm.Info == 6) {
                // A softphone that disconnects during a ring ends the blink here, without waiting
                // for a further call event.
                sheet.StopRingBlink();
                sheet.UpdateConnectionStatus(0, kStatusSoftphoneConnected, false);
            }
            break;
        case MSG_TYPE_CALL_EVENT:
            CallEvent(sheet, imm);
            break;
        case MSG_TYPE_IVR_EVENT:
            if (imm.Message == IVR_START || imm.Message == IVR_TERMINATE) {
                // The outer test admits just two messages, so the comparison gives true for the
                // start and false for the termination.
                sheet.SetCallActive(imm.Message == IVR_START);
                sheet.UpdateGui();
            }
            break;
        default:
            break;
    }
}

}  // namespace DrvEventAnalayser
