// Scenario text as mirel-scenario reads a file: the target the text asks for,
// then the runner over the whole text. Inputs that would write a recording
// are skipped, so the fuzzer never writes files, and so are those naming the
// whole stack, which starts programs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "drivers/jxusbvip/base/osdep.h"
#include "fuzz/fuzz_support.h"
#include "platform/clock/clock.h"
#include "tools/mirel-scenario/scenario_runner.h"
#include "tools/mirel-scenario/target_for.h"

namespace {

std::FILE* Sink() {
    static std::FILE* sink = [] {
        mirel::fuzz::UsePrivateEnvironment();
        mirel::clock::UseVirtual();
        SDAllocMainPool();
        std::FILE* f = std::fopen("/dev/null", "w");
        MIREL_FUZZ_CHECK(f != nullptr);
        return f;
    }();
    return sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::FILE* out = Sink();
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find("record") != std::string::npos) return 0;
    // The whole stack starts programs and a desktop window: not fuzzed here.
    if (text.find("stack") != std::string::npos) return 0;
    std::string error;
    const std::unique_ptr<mirel::scenario::ScenarioTarget> target =
        mirel::scenario::TargetFor(text, error);
    if (target == nullptr) return 0;  // a target that does not exist: refused before running
    // The agent alone runs a desktop window and a peer's thread per input:
    // its parsers have fuzz targets of their own.
    if (std::string(target->Name()) == "agent") return 0;
    mirel::scenario::RunOptions options;
    options.outDir = mirel::fuzz::PrivateDir();
    mirel::scenario::ScenarioRunner runner(*target, options, out);
    runner.Run("fuzz.scn", text);
    return 0;
}
