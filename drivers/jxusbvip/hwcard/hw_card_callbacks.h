// The nineteen HW_* callbacks of HWCardInterface as the card provides them:
// each traces its name (card trace level above 5), returns its fallback when
// pHWContext is null, and otherwise forwards to the card operation of the
// same name on the cHWCardOperations object that pHWContext points to.
#pragma once

#include "drivers/jxusbvip/statemachine/hw_card_interface.h"
#include "platform/kernel/ntdef.h"

// The card operations the callbacks reach. The VoIP card implements them on
// the adapter's pins; a simulated card implements them for tests and tools.
class cHWCardOperations {
  public:
    virtual void SetPhoneConnection(ULONG connection) = 0;
    virtual void RingStart() = 0;
    virtual void RingStop() = 0;
    virtual void RingSequenceEnded() = 0;
    virtual void SimulateCentralOffice(ULONG on) = 0;
    virtual ULONG GetHookState() = 0;
    virtual ULONG GetLineState(ULONG refresh) = 0;
    virtual ULONG GetPhoneConnection() = 0;
    virtual ULONG GetPlaybackPosition() = 0;
    virtual ULONG GetCapturePosition() = 0;
    virtual void SetSwapSwitch(ULONG on) = 0;
    virtual ULONG GetSwapDetector(ULONG refresh) = 0;
    virtual ULONG GetDC_State(ULONG refresh) = 0;
    virtual ULONG SetDC_State(ULONG state) = 0;
    virtual void SetCIDType1TransmissionMode(ULONG on) = 0;
    virtual ULONG GetRecordState() = 0;
    virtual ULONG SetRecordState(ULONG on) = 0;
    virtual ULONG GetProperty(ULONG id) = 0;
    virtual ULONG SetProperty(ULONG id, ULONG value) = 0;
    // Property 4 of HW_SetProperty: the card's "SOFTWARE VERSION" line.
    virtual void PrintSoftwareVersion() = 0;

  protected:
    ~cHWCardOperations() = default;
};

// Sets members 0-18 of hw to the forwarding callbacks; the caller sets
// pHWContext to its cHWCardOperations (as a PVOID) and the other members.
void HWCard_FillCallbacks(HWCardInterface* hw);

// The context pointer for a card object.
inline PVOID HWCard_Context(cHWCardOperations* card) {
    return static_cast<PVOID>(card);
}
