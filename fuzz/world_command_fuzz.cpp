// A line a program writes to vadov's world socket, to the command parser (as
// the socket's connection thread hands it over). Property: an accepted
// command's values are in their ranges, and a dial has only keypad digits.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/world_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    mirel::host::WorldCommand command;
    std::string error;
    if (!mirel::host::ParseWorldCommand(line, command, error)) {
        MIREL_FUZZ_CHECK(!error.empty());
        return 0;
    }
    using W = mirel::host::WorldCommand;
    if (command.verb == W::kHook) MIREL_FUZZ_CHECK(command.value <= 1);
    if (command.verb == W::kLine) MIREL_FUZZ_CHECK(command.value <= 4);
    if (command.verb == W::kTalk) MIREL_FUZZ_CHECK(command.value <= 4000 && command.level >= 0);
    if (command.verb == W::kDial) {
        MIREL_FUZZ_CHECK(!command.text.empty());
        MIREL_FUZZ_CHECK(command.text.find_first_not_of("0123456789*#ABCDabcd") ==
                         std::string::npos);
        MIREL_FUZZ_CHECK(command.onMs >= 1 && command.onMs <= 10000);
        MIREL_FUZZ_CHECK(command.offMs >= 1 && command.offMs <= 10000);
    }
    return 0;
}
