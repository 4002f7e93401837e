// What mirel-monitor-cli reads: the input is both a command file and a
// rendering the monitor answered. Each line is split into a command's words;
// the whole text is taken apart into controls, each control resolved by its
// id and by its text, and each list's entries read.
// The whole text is also checked for being text.
// Properties: a line without quotes gives the blank-separated words before
// its comment; a control's text holds no quote; resolving a control's id
// finds a control with that id; a list's selected entry is a number or -1;
// a list's entries joined by '|' give the text between "items=[" and
// "] sel="; the first byte that is not text is a
// control byte other than tab, CR and LF, and no byte before it is one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tools/mirel-monitor-cli/cli_text.h"

using namespace mirel::monitor_cli;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::vector<std::string> words = CommandWords(line);
        if (line.find('"') != std::string::npos) continue;
        std::string before = line;
        const size_t hash = before.find('#');
        if (hash != std::string::npos && (hash == 0 || before[hash - 1] == ' ')) {
            before.erase(hash);
        }
        std::istringstream split(before);
        std::vector<std::string> expected;
        for (std::string w; split >> w;) expected.push_back(w);
        MIREL_FUZZ_CHECK(words == expected);
    }
    const size_t binary = FirstNonTextByte(text);
    const auto control = [](unsigned char c) {
        return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F;
    };
    for (size_t i = 0; i < std::min(binary, text.size()); ++i)
        MIREL_FUZZ_CHECK(!control(static_cast<unsigned char>(text[i])));
    if (binary != std::string::npos)
        MIREL_FUZZ_CHECK(binary < text.size() && control(static_cast<unsigned char>(text[binary])));
    const std::vector<RenderedControl> controls = ParseRendering(text);
    for (const RenderedControl& c : controls) {
        MIREL_FUZZ_CHECK(c.text.find('"') == std::string::npos);
        RenderedControl found;
        MIREL_FUZZ_CHECK(ResolveControl(controls, std::to_string(c.id), &found));
        MIREL_FUZZ_CHECK(found.id == c.id);
        ResolveControl(controls, c.text, &found);
        MIREL_FUZZ_CHECK(SelectedItem(c.rest) >= -1);
        const std::vector<std::string> items = ListItems(c.rest);
        const size_t open = c.rest.find("items=[");
        MIREL_FUZZ_CHECK(items.empty() == (open == std::string::npos));
        if (open == std::string::npos) continue;
        const size_t close = c.rest.find("] sel=", open);
        std::string joined;
        for (size_t i = 0; i < items.size(); ++i) joined += (i ? "|" : "") + items[i];
        MIREL_FUZZ_CHECK(joined == c.rest.substr(open + 7, close == std::string::npos
                                                               ? std::string::npos
                                                               : close - open - 7));
    }
    return 0;
}
