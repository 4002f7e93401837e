// Lines a program writes to vadov's world socket (the input's lines, each
// as the socket's connection thread hands it over), to the command parser
// and then, accepted, run on the adapter as vadov runs it (the USB driver on
// the simulated adapter, on the real clock), as WorldControl::Run does:
// the telephone and the line, and the faults (the adapter pulled out and put
// back, packets lost, completions held). "ear" lines are parsed only (no
// files written). Properties: an accepted command's values are in their
// ranges, a dial has only keypad digits; every command is answered "ok..."
// or "error ..." (packets to lose on a plugged adapter: "ok"); the bus never
// counts more packets lost than the lines asked for; and whatever the lines
// did, afterwards the adapter plugged in again answers "health" with the
// driver's figures.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/vadov_adapter.h"
#include "host/world_control.h"

namespace {

using namespace mirel;
using W = host::WorldCommand;

// What a case leaves (an unplugged adapter, a hold) the case's end undoes.
host::WorldControl& TheWorld() {
    static host::WorldControl* control =
        new host::WorldControl(&fuzz::StartedVadovAdapter().adapter);
    return *control;
}

void CheckValues(const W& command) {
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
    if (command.verb == W::kDropIn || command.verb == W::kDropOut)
        MIREL_FUZZ_CHECK(command.value >= 1 && command.value <= 100000);
    if (command.verb == W::kDelay) MIREL_FUZZ_CHECK(command.value >= 1 && command.value <= 10000);
}

uint64_t Figure(const std::string& health, const char* name) {
    const std::string key = std::string(" ") + name + "=";
    const size_t at = health.find(key);
    return at == std::string::npos ? 0 : std::stoull(health.substr(at + key.size()));
}

// Packets asked to be lost over all cases so far.
uint64_t g_asked = 0;

std::string Run(host::WorldControl& world, W::Verb verb) {
    W command;
    command.verb = verb;
    return world.Run(command);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    host::WorldControl& world = TheWorld();
    host::UsbAdapterHost& adapter = fuzz::StartedVadovAdapter().adapter;
    std::istringstream lines(std::string(reinterpret_cast<const char*>(data), size));
    for (std::string line; std::getline(lines, line);) {
        W command;
        std::string error;
        if (!host::ParseWorldCommand(line, command, error)) {
            MIREL_FUZZ_CHECK(!error.empty());
            continue;
        }
        CheckValues(command);
        if (command.verb == W::kEar) continue;
        const bool plugged = adapter.Plugged();
        const std::string answer = world.Run(command);
        MIREL_FUZZ_CHECK(answer.rfind("ok", 0) == 0 || answer.rfind("error ", 0) == 0);
        if ((command.verb == W::kDropIn || command.verb == W::kDropOut) && plugged) {
            MIREL_FUZZ_CHECK(answer == "ok");
            g_asked += command.value;
        }
    }
    // A hold ends and a pulled-out adapter comes back; the driver ticks on it.
    adapter.EndDelay();
    if (!adapter.Plugged()) MIREL_FUZZ_CHECK(Run(world, W::kPlug) == "ok");
    const std::string health = Run(world, W::kHealth);
    MIREL_FUZZ_CHECK(health.rfind("ok ticks=", 0) == 0);
    MIREL_FUZZ_CHECK(Figure(health, "dropped") <= g_asked);
    return 0;
}
