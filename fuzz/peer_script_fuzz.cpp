// A scripted softphone's script as mirel-softphone reads a file: the whole
// text to the step parser. Property: every step it accepts has the verb's
// fields in range, and a pattern of an expect step matches its own text once
// its wildcards are taken literally, and keeps its line's text for messages. The input's first
// line, split into words, also goes through the wildcard matcher as pattern and text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "sim/softphones/peer_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<mirel::sim::PeerStep> steps;
    std::string error;
    if (mirel::sim::ParsePeerScript(text, steps, error)) {
        for (const mirel::sim::PeerStep& step : steps) {
            MIREL_FUZZ_CHECK(step.line >= 1);
            MIREL_FUZZ_CHECK(!step.source.empty() && step.source.find('\n') == std::string::npos);
            MIREL_FUZZ_CHECK(step.withinMs >= 0 && step.withinMs <= 3600000);
            if (step.verb == mirel::sim::PeerStep::kExpect &&
                step.text.find_first_of("*?") == std::string::npos) {
                MIREL_FUZZ_CHECK(mirel::sim::ScriptedSoftphone::Matches(step.text, step.text));
            }
        }
    } else {
        MIREL_FUZZ_CHECK(error.rfind("line ", 0) == 0);
    }
    std::vector<std::string> words;
    if (mirel::sim::SplitPeerLine(text.substr(0, text.find('\n')), words, error) &&
        words.size() >= 2) {
        mirel::sim::ScriptedSoftphone::Matches(words[0], words[1]);
    }
    return 0;
}
