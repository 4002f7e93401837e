// Settings as a registry file (or any program) leaves them below the
// adapter's key, read back by the driver's settings loader into the real
// state machine on the simulated card (the full load, then the partial one),
// and a second of ticks that use them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "drivers/jxusbvip/base/osdep.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/sim_card_machine.h"
#include "platform/clock/clock.h"
#include "platform/win32/reg_file.h"
#include "platform/winbase/registry_store.h"

namespace {

mirel::registry::Store& TheStore() {
    static mirel::registry::Store* store = [] {
        mirel::fuzz::UsePrivateEnvironment();
        mirel::clock::UseVirtual();
        SDAllocMainPool();
        mirel::registry::Store* s = mirel::registry::Store::Default();
        MIREL_FUZZ_CHECK(s != nullptr);
        return s;
    }();
    return *store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mirel::registry::Store& store = TheStore();
    mirel::registry::KeyId machine = 0;
    MIREL_FUZZ_CHECK(store.Root(mirel::registry::RootKey::kLocalMachine, &machine) ==
                     ERROR_SUCCESS);
    store.DeleteTree(machine, u"SYSTEM");
    mirel::registry::RegFileError error;
    if (mirel::registry::ImportRegFile(store,
                                       std::string_view(reinterpret_cast<const char*>(data), size),
                                       &error) != ERROR_SUCCESS) {
        return 0;
    }

    mirel::fuzz::SimCardMachine m;
    m.Load(true);
    for (int i = 0; i < 50; ++i) m.Tick();
    m.Load(false);
    m.card.SetHookPin(0);  // lifted: tones and the playback path run
    for (int i = 0; i < 50; ++i) m.Tick();
    return 0;
}
