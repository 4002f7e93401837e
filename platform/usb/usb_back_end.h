// What the bus reaches behind a port: one USB device, simulated or real.
//
// The bus calls a back end only from its frame loop, one frame at a time
// and never from two threads at once: first BeginFrame, then the frame's
// transactions in a fixed order (the control request, then each endpoint in
// address order), then EndFrame. A transaction answers at once; a device
// that has nothing to send answers Nak and the bus tries again next frame.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/usb/usb.h"

namespace mirel::usb {

enum class Handshake {
    Ack,    // done; for IN the data are valid
    Nak,    // nothing now (interrupt IN without a report)
    Stall,  // the request or the endpoint is refused
};

class UsbBackEnd {
  public:
    virtual ~UsbBackEnd() = default;

    // The device descriptor and the whole configuration descriptor (with its
    // interfaces and endpoints), as the device sends them.
    virtual std::vector<uint8_t> DeviceDescriptor() const = 0;
    virtual std::vector<uint8_t> ConfigurationDescriptor() const = 0;

    // Start and end of one frame (1 ms at the nominal frame length). frame
    // counts up from the plug-in.
    virtual void BeginFrame(uint32_t frame) = 0;
    virtual void EndFrame(uint32_t frame) = 0;
    // The frames' length in bit times from now on (12000 nominal; told at the
    // plug-in and at each change). A device with a clock of its own makes
    // more or less per frame.
    virtual void FrameLength(uint32_t bitTimes) { (void)bitTimes; }

    // A control transfer on endpoint 0 (standard requests the bus does not
    // answer itself, vendor and class requests). For IN, data receives up to
    // setup.wLength bytes and *actual their count; for OUT, data holds
    // setup.wLength bytes.
    virtual Handshake Control(const USB_SETUP_PACKET& setup, uint8_t* data, uint32_t* actual) = 0;

    // SET_CONFIGURATION (0 = unconfigured) and SET_INTERFACE.
    virtual Handshake SetConfiguration(uint8_t value) = 0;
    virtual Handshake SetInterface(uint8_t interface_number, uint8_t alternate) = 0;

    // One transaction on a data endpoint in this frame. IN: up to max bytes
    // into data. OUT: length bytes of data.
    virtual Handshake In(uint8_t endpoint, uint8_t* data, uint32_t max, uint32_t* actual) = 0;
    virtual Handshake Out(uint8_t endpoint, const uint8_t* data, uint32_t length) = 0;

    // A frame passed without a transaction on this isochronous endpoint:
    // what the device had for it is lost, what it wanted is missing.
    virtual void IsoMissed(uint8_t endpoint) = 0;

    // Whether the device asks to wake the host (remote wake-up armed by
    // SET_FEATURE DEVICE_REMOTE_WAKEUP and an event since the last look).
    virtual bool TakeRemoteWakeup() = 0;
};

}  // namespace mirel::usb
