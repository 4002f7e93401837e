/*
 * Runs the parsers on a fixed page rendering and on small tables of inputs with the results
 * expected. The tests are independent of each other, and SCOPED_TRACE names the table row in a
 * failure.
 */
#include "tools/mirel-monitor-cli/cli_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace mirel::monitor_cli;

// A part of the call-handling page as the monitor renders it.
const char* const kPage =
    "sheet \"Mirel Agent configuration\"\n"
    "  page \"Call handling\"\n"
    "    2169 static \"to:\" disabled\n"
    "    139 edit \"\" disabled\n"
    "    2173 static \"to:\"\n"
    "    148 edit \"0123\"\n"
    "    2087 static \"&Pin number:\"\n"
    "    2078 edit \"****\" digits\n"
    "    147 combo \"2\" items=[1|2|3] sel=1\n";

TEST(CliText, ControlsByIdLabelOrText) {
    const std::vector<RenderedControl> controls = ParseRendering(kPage);
    // kPage has nine lines, but the sheet and page headings carry no id. The assertion ends the
    // test on a mismatch, so back() below is not reached with an empty vector.
    ASSERT_EQ(controls.size(), 7u);
    struct Case {
        const char* name;
        bool found;
        int id;
        std::vector<int> candidates;
    } cases[] = {
        {"148", true, 148, {}},
        {"Pin number", true, 2078, {}},  // the label names the control after it
        {"&Pin number:", true, 2078, {}},
        {"to", false, 0, {139, 148}},  // two labels of that text: refused
        {"999", false, 0, {}},
        {"Language", false, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RenderedControl found;
        std::vector<int> candidates;
        EXPECT_EQ(ResolveControl(controls, c.name, &found, &candidates), c.found);
        // The id is compared only on success, since a failed lookup leaves found as it was.
        if (c.found) {
            EXPECT_EQ(found.id, c.id);
        }
        // Compared for every row, so a lookup that succeeds or matches nothing must leave the
        // candidates empty. For "to", statics 2169 and 2173 lead to 139 and 148.
        EXPECT_EQ(candidates, c.candidates);
    }
    // The last control is combo 147, whose rest still holds the items and the selection after its
    // quoted text "2".
    EXPECT_EQ(ListItems(controls.back().rest), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(CliText, SelectedItem) {
    const struct {
        const char* rest;
        int selected;
    } cases[] = {
        {" items=[General|Call handling] sel=1", 1},
        {" items=[a] sel=0 disabled", 0},
        {" items=[a] sel=-1", -1},           // none selected
        {" items=[a] sel=", -1},             // no number
        {" items=[a] sel=12345678901", -1},  // more than a list holds
        {" checked", -1},                    // no list
    };
    // Selections count from 0, so sel=1 in the first row means "Call handling".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rest);
        EXPECT_EQ(SelectedItem(c.rest), c.selected);
    }
}

TEST(CliText, CommandWords) {
    using W = std::vector<std::string>;
    // Words stay text, so the leading zero of 0123 survives.
    EXPECT_EQ(CommandWords("set 148 0123 # the PSTN number"), (W{"set", "148", "0123"}));
    EXPECT_EQ(CommandWords("# a comment"), W{});
    EXPECT_EQ(CommandWords("set 2217 12#4"), (W{"set", "2217", "12#4"}));  // no blank before '#'
    EXPECT_EQ(CommandWords("show \"Call handling\""), (W{"show", "Call handling"}));
    // The empty pair of quotes must remain a word of its own: set needs a value, and this is how a
    // file clears an edit.
    EXPECT_EQ(CommandWords("set 139 \"\""), (W{"set", "139", ""}));
    EXPECT_EQ(CommandWords("answer \"Yes"), (W{"answer", "Yes"}));  // unclosed: to the end
}

}  // namespace
