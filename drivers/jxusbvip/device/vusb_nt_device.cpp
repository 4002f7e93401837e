/*
 * Keeps the adapter's side of a link to a partner driver, held in one pointer that starts null and
 * that no operation here sets. Connect only traces, Disconnect refuses, and OnDisconnect clears
 * the pointer and unbinds the modem client.
 */
#include "drivers/jxusbvip/device/vusb_nt_device.h"

#include <cstdint>

namespace {

// Cuts a pointer to its low 32 bits to fit the %lX traces, so different 64-bit addresses can print
// alike.
unsigned long Address(const void* p) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p) & 0xFFFFFFFFu);
}

}  // namespace

VUsbNTDevice::~VUsbNTDevice() {
    Disconnect();
}

ULONG VUsbNTDevice::OnDisconnect(UsbLinkInterface* link) {
    TRACE_CH(m_Trace, 0, "OnDisconnect - called by slave...");
    ULONG result = 0;
    // With no partner stored, a null link counts as a match and returns 0.
    if (link != m_pLink) {
        TRACE_CH(m_Trace, 0, "OnDisconnect failed!");
        result = kModemRefused;
    }
    m_pLink = nullptr;
    UnbindClient(false);
    return result;
}

ULONG VUsbNTDevice::Disconnect() {
    if (m_pLink == nullptr) {
        TRACE_CH(m_Trace, 0, "Not linked. Disconnect command ignored.");
        return kModemRefused;
    }
    // No operation of this system stores a partner; one that did would be
    // told here.
    return kModemRefused;
}

ULONG VUsbNTDevice::Connect(UsbLinkInterface* link, ModemClient* client) {
    TRACE_CH(m_Trace, 0, "Current link %lX, client %lX", Address(m_pLink), Address(Client));
    TRACE_CH(m_Trace, 0, "Connect required from link %lX, client %lX...", Address(link),
             Address(client));
    TRACE_CH(m_Trace, 0, "On return link %lX, client %lX", Address(m_pLink), Address(Client));
    return 0;
}
