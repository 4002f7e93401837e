// What the adapter device's system power handler tells an observer of the
// PC's sleep (the host-controller monitor): the device calls OnSystemSleep
// when a set-power to sleeping 1, 2 or 3 reaches it, before its own device
// power request, and OnSystemWorking when the PC returns to working, after
// the device was asked back to D0. Both run at PASSIVE_LEVEL on the power
// path, one at a time. The owner sets BasicUsbDevice::m_pSleepObserver.
#pragma once

#include "platform/kernel/ntdef.h"

class SystemSleepObserver {
  public:
    // state: the system state entered (2, 3 or 4).
    virtual void OnSystemSleep(ULONG state) = 0;
    virtual void OnSystemWorking() = 0;

  protected:
    ~SystemSleepObserver() = default;
};
