// The adapter's settings during one scenario, kept where the driver keeps
// them: below the adapter's software key in a registry store of the
// scenario's own (a new file, named by MIREL_REGISTRY, removed afterwards),
// which starts as the shipped default settings file.
//
// `config` lines write values there the way the monitor does, and the
// driver's settings loader hands them to the state machine through the
// wrapper: the full load when the card opens, the partial load after a
// change. The values the card reads once when it starts come from there too.
#pragma once

#include <string>

#include "drivers/jxusbvip/hwcard/hw_card_callbacks.h"
#include "drivers/jxusbvip/hwcard/voip_settings_loader.h"
#include "drivers/jxusbvip/hwcard/voip_sm_wrapper.h"
#include "drivers/jxusbvip/statemachine/hw_card_interface.h"
#include "platform/win32/registry_test_support.h"

namespace mirel::scenario {

class RegistryConfig {
  public:
    // The adapter's software key below HKEY_LOCAL_MACHINE (the first adapter
    // of its device class, as the default settings file writes it).
    static constexpr const char* kAdapterKey =
        "SYSTEM\\CurrentControlSet\\Control\\Class\\"
        "{55280429-413E-460F-A31A-E19314823119}\\0000";

    // Points the process's registry at a new private store; the defaults are
    // imported at first use.
    RegistryConfig() = default;
    RegistryConfig(const RegistryConfig&) = delete;
    RegistryConfig& operator=(const RegistryConfig&) = delete;

    // Writes one setting. name is the value's name, preceded by as much of
    // its key as makes it unique ("OffhookTime", "Pstn\Mode",
    // "Config\IVR\Voip\PhoneNumber"; "/" may stand for "\"). Only values that
    // the default settings file holds are known, and each is written with
    // the type it has there: a DWORD from a decimal or 0x number, a 4-byte
    // binary value as a single-precision float from a decimal number, a
    // string as its text (without a terminating NUL, as the monitor stores
    // it). False with a reason for an unknown, ambiguous or malformed one.
    bool Write(const std::string& name, const std::string& value, std::string& error);

    // The store with the default settings imported (for targets whose
    // programs read it themselves); false with the reason.
    bool Prepare(std::string& error) { return Ready(error); }

    // The values the card reads once when the adapter starts, into the
    // card's interface: DisableSwapDetection and EnableCallRecorder of
    // Config\General (a value that cannot be read leaves the field alone).
    bool ReadStartValues(HWCardInterface* hw, std::string& error);

    // The driver's full (card open, NOTIFY_REGISTRY_CHANGES) or partial
    // (NOTIFY_PARTIAL_REGISTRY_CHANGES) settings load below the adapter's
    // key, through wrapper; card is told to print the software version.
    bool Load(VoIPSMWrapper& wrapper, cHWCardOperations* card, bool full, std::string& error);

    // The card's fields that the loads wrote (software version, ringing).
    const VoipCardRegistryFields& CardFields() const { return fields_; }

  private:
    // Imports the default settings file once; false with the reason.
    bool Ready(std::string& error);

    mirel::registry::TempRegistry store_;
    bool imported_ = false;
    VoipCardRegistryFields fields_;
};

}  // namespace mirel::scenario
