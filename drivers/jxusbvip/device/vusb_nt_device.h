// The link layer: joins the adapter's two hardware cards (the modem-side
// card and the VoIP card) into one object and offers the private link
// interface through which a companion kernel driver (a "slave") could find
// the adapter and link to it. No companion driver exists in this system: the
// link operations only keep and report state. The adapter's device object
// (BasicUsbDevice) derives from this class.
//
// Meeting points: the device publishes "Master0" = 1 while its worker runs
// (0 after stop and removal); a companion driver would use UsbLinkInterface.
#pragma once

#include "drivers/jxusbvip/hwcard/modem_hw_card.h"
#include "drivers/jxusbvip/hwcard/voip_hw_card.h"
#include "platform/kernel/ntdef.h"

class UsbLinkInterface {
  public:
    virtual ~UsbLinkInterface() = default;
    virtual ULONG OnDisconnect(UsbLinkInterface* link) = 0;
    virtual ULONG Disconnect() = 0;
    virtual ULONG DebugQuery(int key) = 0;
    virtual ULONG Connect(UsbLinkInterface* link, ModemClient* client) = 0;
};

class VUsbNTDevice : public UsbLinkInterface, public cModemHWCard, public cVoIPHWCard {
  public:
    explicit VUsbNTDevice(SmCreateFn create = &VoipCreateStateMachine)
        : cCardTraceBase("VUsbNTDevice"), cVoIPHWCard(create) {}
    ~VUsbNTDevice() override;
    VUsbNTDevice(const VUsbNTDevice&) = delete;
    VUsbNTDevice& operator=(const VUsbNTDevice&) = delete;

    // The partner leaves: 0 when it was the partner, else 0x1004 with
    // "OnDisconnect failed!"; the partner and the bound modem client are
    // forgotten either way, as the client's own close does (made from inside
    // a call into the client while the card's abort waits for that call, it
    // does not wait for the abort, and the abort calls nothing of the client).
    ULONG OnDisconnect(UsbLinkInterface* link) override;
    // Without a partner (always here): "Not linked. Disconnect command
    // ignored." and 0x1004.
    ULONG Disconnect() override;
    ULONG DebugQuery(int) override { return 0; }
    // Traces the link and client before and after; changes nothing.
    ULONG Connect(UsbLinkInterface* link, ModemClient* client) override;

    UsbLinkInterface* Partner() const { return m_pLink; }

  protected:
    UsbLinkInterface* m_pLink = nullptr;
};
