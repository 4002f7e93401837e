// The adapter's USB lower device: the kit's lower device with the driver's
// "not responding" flag, which every transport object consults and which is
// set when the bus reports the adapter as not responding or gone.
#pragma once

#include "drivers/jxusbvip/base/trace.h"
#include "platform/usb/kit_usb_lower_device.h"

class USBLowerDevice : public KUsbLowerDevice {
  public:
    USBLowerDevice() : m_Trace("USBLowerDevice") {}

    bool NotResponding() const { return m_bNotResponding != 0; }
    void SetNotResponding(bool on) { m_bNotResponding = on ? 1 : 0; }
    // From a URB's bus status: not responding and gone mark the adapter.
    void NoteUsbStatus(USBD_STATUS status) {
        if (status == USBD_STATUS_DEV_NOT_RESPONDING || status == USBD_STATUS_DEVICE_GONE)
            SetNotResponding(true);
    }

    cTraceChannel m_Trace;

  private:
    volatile ULONG m_bNotResponding = 0;
};
