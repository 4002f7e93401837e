// A stand-in for the host-based modem, a kernel driver outside this system
// that binds to the adapter's modem-side card: it opens the adapter device by
// name, connects with the internal request 0x222040 (its ModemClient pointer
// in, the card's ModemClientInterface pointer out, both in-process), then
// drives the card through that table and records what the card tells it.
// Bound, it registers and enables its modem device interface for the adapter
// (the device at the bottom of the opened device's stack), and disables it
// when it closes.
#pragma once

#include <string>
#include <vector>

#include "drivers/jxusbvip/hwcard/modem_hw_card.h"
#include "platform/kernel/ntdef.h"

namespace mirel::sim {

class FakeModemClient : public ModemClient {
  public:
    static constexpr ULONG kModemConnect = 0x222040;

    FakeModemClient() = default;
    // Closes the card when still bound.
    ~FakeModemClient();
    FakeModemClient(const FakeModemClient&) = delete;
    FakeModemClient& operator=(const FakeModemClient&) = delete;

    // Opens device (e.g. u"\\Device\\BrennoUsb0") and connects; the request's
    // status. PASSIVE_LEVEL.
    NTSTATUS Connect(PCWSTR device);
    bool Bound() const { return table_ != nullptr; }
    ModemClientInterface* Table() const { return table_; }

    // The card's table; 0 (or kModemRefused for Start) when not bound.
    ULONG SetProp(ULONG id, ULONG value);
    ULONG GetProp(ULONG id);
    ULONG Start(ModemStartBlock* block);
    ULONG Stop();
    ULONG Close();

    // What the client answers to the card's start callback (0: run).
    ULONG startAnswer = 0;
    // What the card told it.
    ULONG aborts = 0;
    ULONG starts = 0;
    struct Notice {
        ULONG value;
        ULONG code;
    };
    std::vector<Notice> notices;

    // ModemClient.
    void Abort() override;
    ULONG OnStart(ModemStartBlock* block) override;
    ULONG Notify(ULONG a, ULONG code) override;

  private:
    void RegisterModemInterface(PDEVICE_OBJECT device);

    ModemClientInterface* table_ = nullptr;
    std::u16string interface_;  // the modem interface's link while enabled
};

}  // namespace mirel::sim
