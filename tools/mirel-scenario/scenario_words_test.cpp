#include "tools/mirel-scenario/scenario_words.h"

#include <gtest/gtest.h>

#include <string>

namespace mirel::scenario {
namespace {

// A text of a scenario file shows in a message as it is where it is
// printable UTF-8, and byte by byte as \xNN where it is not a character or
// not one to show: controls (C0, DEL, C1), stray, cut or overlong
// sequences, surrogates, code points past U+10FFFF, the byte-order mark.
TEST(ScenarioWords, ShowsOnlyPrintableCharactersAsTheyAre) {
    struct Case {
        std::string text;
        std::string shown;
    };
    for (const Case& c : {
             Case{"tick 5", "tick 5"},
             Case{"a\tb\x1b[2J\x7f", "a\\x09b\\x1B[2J\\x7F"},
             Case{"caf\xc3\xa9 \xc2\xa0 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xc2\xa0 \xf0\x9f\x98\x80"},
             Case{"\xc2\x85\xc2\x9f", "\\xC2\\x85\\xC2\\x9F"},
             Case{"\xef\xbb\xbf#", "\\xEF\\xBB\\xBF#"},
             Case{"\xff\x80x", "\\xFF\\x80x"},
             Case{"\xc0\xaf", "\\xC0\\xAF"},
             Case{"\xed\xa0\x80", "\\xED\\xA0\\x80"},
             Case{"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
             Case{"\xe2\x82", "\\xE2\\x82"},
             Case{"\xe2\x82 ", "\\xE2\\x82 "},
             Case{std::string("a\0b", 3), "a\\x00b"},
         }) {
        EXPECT_EQ(Shown(c.text), c.shown) << c.shown;
    }
}

// Only a byte-order mark at the very top is taken away.
TEST(ScenarioWords, SkipsAByteOrderMarkAtTheTopOnly) {
    EXPECT_EQ(WithoutByteOrderMark("\xef\xbb\xbftarget usb\n"), "target usb\n");
    EXPECT_EQ(WithoutByteOrderMark("tick\n\xef\xbb\xbf"), "tick\n\xef\xbb\xbf");
    EXPECT_EQ(WithoutByteOrderMark("\xef\xbb"), "\xef\xbb");
    EXPECT_EQ(WithoutByteOrderMark(""), "");
}

}  // namespace
}  // namespace mirel::scenario
