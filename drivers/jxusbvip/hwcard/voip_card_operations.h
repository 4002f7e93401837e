// The card operations that the application queues and the client requests
// reach directly (besides the nineteen the state machine reaches through the
// callbacks): the VoIP card implements them, tests implement them with a
// recording card.
#pragma once

#include "drivers/jxusbvip/hwcard/hw_card_callbacks.h"
#include "platform/kernel/ntdef.h"

// Card property ids read and set by the clients (besides those of
// statemachine/hw_card_interface.h).
constexpr ULONG kHwPropWakeOnRingAvailable = 5;
constexpr ULONG kHwPropWakeOnOffHookAvailable = 6;
constexpr ULONG kHwPropWakeOnRing = 7;
constexpr ULONG kHwPropWakeOnOffHook = 8;
constexpr ULONG kHwPropFlag9 = 9;
constexpr ULONG kHwPropMask = 11;

class cVoIPCardOperations : public cHWCardOperations {
  public:
    virtual ULONG GetRingState() = 0;
    virtual ULONG IsPstnLinePresent(ULONG refresh) = 0;
    virtual ULONG IsPstnInUse(ULONG refresh) = 0;
    virtual ULONG ReturnDefaultState() = 0;
    virtual ULONG GetHWType() = 0;
    // A fresh state machine with a full settings load / the state machine
    // cleaned up; both tell the application queues (RegisterStateMachine).
    virtual BOOLEAN VoipCardOpen() = 0;
    virtual BOOLEAN VoipCardClose() = 0;
    virtual BOOLEAN InitMemorySpace() = 0;
    // The full and the partial settings load under the device's registry root.
    virtual void ReloadRegistryVoipParams() = 0;
    virtual void PartialyReloadRegistryVoipParams() = 0;

  protected:
    ~cVoIPCardOperations() = default;
};
