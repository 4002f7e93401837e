// For the fuzz targets that run the driver's state machine: the real state
// machine behind its wrapper on the simulated card, with the driver's
// settings loads from the registry below the adapter's key.
#pragma once

#include "drivers/jxusbvip/hwcard/voip_settings_loader.h"
#include "drivers/jxusbvip/hwcard/voip_sm_wrapper.h"
#include "fuzz/fuzz_support.h"
#include "platform/clock/clock.h"
#include "platform/kernel/unicode_string.h"
#include "sim/card/sim_card.h"

namespace mirel::fuzz {

class SimCardMachine {
  public:
    SimCardMachine() {
        wrapper.SetProbeSend(nullptr);
        MIREL_FUZZ_CHECK(wrapper.Create(card.Interface()));
        settings_.wrapper = &wrapper;
        settings_.card = &card;
        settings_.fields = &fields_;
        RtlInitUnicodeString(&root_, kRoot);
    }
    ~SimCardMachine() { wrapper.Cleanup(); }
    SimCardMachine(const SimCardMachine&) = delete;
    SimCardMachine& operator=(const SimCardMachine&) = delete;

    // The full load (card open) or the partial one (after a change).
    void Load(bool full) {
        if (full) {
            LoadRegistryVoipParams(settings_, &root_, nullptr);
        } else {
            PartialyLoadRegistryVoipParams(settings_, &root_, nullptr);
        }
    }

    // One 10 ms tick on the virtual clock.
    void Tick() {
        int16_t ear[mirel::sim::SimCard::kBlockSamples];
        mirel::clock::Advance(10'000'000);
        card.MoveBlock(ear);
        wrapper.OnInterrupt(card.HookPin(), card.LinePin());
    }

    mirel::sim::SimCard card;
    VoIPSMWrapper wrapper;

  private:
    static constexpr char16_t kRoot[] =
        u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
        u"{55280429-413E-460F-A31A-E19314823119}\\0000";
    VoipCardRegistryFields fields_;
    VoipSettingsTarget settings_;
    UNICODE_STRING root_{};
};

}  // namespace mirel::fuzz
