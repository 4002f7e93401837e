// Messages from the agent into the telephony state machine as the driver
// hands them on (the wrapper's GetIncomingEvent with a whole 620-byte
// record), on the simulated card with the shipped settings loaded, between
// ticks, hook and line changes and rings.
//
// Input: a sequence of steps, each a byte whose low two bits say what:
//   0  (byte >> 3) ticks, the telephone lifted when bit 2 is set
//   1  an agent message: a length byte n, then n bytes that start the
//      620-byte record (the rest zero; the first 12 are Type, Message, Info)
//   2  a ring burst from the line
//   3  the line state (byte >> 2) & 3, and the agent running when bit 4 is set
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include "drivers/jxusbvip/base/osdep.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/sim_card_machine.h"
#include "platform/clock/clock.h"
#include "platform/win32/reg_file.h"
#include "platform/winbase/registry_store.h"
#include "protocol/imm.h"

namespace {

constexpr size_t kMaxSteps = 128;

// The shipped settings, imported once into the private registry.
void Setup() {
    static const bool done = [] {
        mirel::fuzz::UsePrivateEnvironment();
        mirel::clock::UseVirtual();
        SDAllocMainPool();
        std::ifstream file(MIREL_DEFAULT_SETTINGS_FILE);
        std::stringstream text;
        text << file.rdbuf();
        mirel::registry::Store* store = mirel::registry::Store::Default();
        MIREL_FUZZ_CHECK(store != nullptr);
        mirel::registry::RegFileError error;
        MIREL_FUZZ_CHECK(mirel::registry::ImportRegFile(*store, text.str(), &error) ==
                         ERROR_SUCCESS);
        return true;
    }();
    (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    mirel::fuzz::SimCardMachine m;
    m.Load(true);
    m.wrapper.ReportAgentRunning(1);

    size_t at = 0;
    for (size_t step = 0; step < kMaxSteps && at < size; ++step) {
        const uint8_t op = data[at++];
        switch (op & 3) {
            case 0:
                m.card.SetHookPin((op & 4) != 0 ? 0 : 1);  // off hook : on hook
                for (int i = 0; i < (op >> 3); ++i) m.Tick();
                break;
            case 1: {
                if (at >= size) break;
                size_t n = data[at++];
                if (n > size - at) n = size - at;
                uint8_t record[mirel::protocol::kImmSize] = {};
                std::memcpy(record, data + at, n);
                at += n;
                IMM msg{};
                MIREL_FUZZ_CHECK(mirel::protocol::ImmDecode(record, sizeof(record), msg));
                m.wrapper.GetIncomingEvent(&msg, sizeof(msg));
                break;
            }
            case 2:
                m.wrapper.RingDetected();
                break;
            case 3:
                m.card.SetLinePin((op >> 2) & 3);
                m.wrapper.ReportAgentRunning((op & 16) != 0 ? 1 : 0);
                break;
        }
    }
    return 0;
}
