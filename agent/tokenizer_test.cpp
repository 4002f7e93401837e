/*
 * Checks that CTokenizer splits text at any of a set of delimiter characters and that SplitVersion
 * turns dotted text into four numbers. The tokenizer keeps a read position that NextToken
 * advances, so the order of calls within a test matters. An empty string from NextToken marks the
 * end of the text.
 */
#include "agent/tokenizer.h"

#include <gtest/gtest.h>

#include "agent/agent_settings.h"
#include "common/log_capture.h"

namespace {

struct TokenCase {
    const char* text;
    const char* delimiters;
    std::vector<std::string> tokens;
};

TEST(Tokenizer, SplitsAtDelimitersWithoutEmptyTokens) {
    const TokenCase cases[] = {
        {"CALL 12, STATUS  RINGING", " ,", {"CALL", "12", "STATUS", "RINGING"}},
        {"3.1.0", ".", {"3", "1", "0"}},
        {"..5", ".", {"5"}},
        {" ,, ", " ,", {}},
        {"", " ,", {}},
        {"word", "", {"word"}},
        {"a,b,", ",", {"a", "b"}},
    };
    for (const auto& c : cases) {
        CTokenizer t;
        t.SetDelimiters(c.delimiters);
        t.SetText(c.text);
        std::vector<std::string> got;
        for (std::string token = t.NextToken(); !token.empty(); token = t.NextToken())
            got.push_back(token);
        EXPECT_EQ(got, c.tokens) << c.text;
        // Asking again past the end must keep giving the empty string.
        EXPECT_EQ(t.NextToken(), "") << c.text;
        // Counted after the loop has taken every token, so the count must cover the whole text,
        // not the rest.
        EXPECT_EQ(t.CountTokens(), static_cast<int>(c.tokens.size())) << c.text;
        // CountTokens rewinds: the first token comes again.
        if (!c.tokens.empty()) {
            EXPECT_EQ(t.NextToken(), c.tokens[0]) << c.text;
        }
    }
}

TEST(Tokenizer, SkipLowerAndArrays) {
    CTokenizer t;
    t.SetDelimiters(" ,");
    t.SetText("CALL 12 STATUS RINGING");
    // From the start, an argument of 1 passes two tokens, CALL and 12.
    t.SkipTokens(1);
    EXPECT_EQ(t.NextToken(), "STATUS");
    t.ToLower();
    EXPECT_EQ(t.NextToken(), "ringing");
    t.Rewind();
    EXPECT_EQ(t.NextToken(), "call");

    VString v;
    t.TokenizeToArray(v);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(t.NextToken(), "call");
    LogCapture log;
    EXPECT_EQ(v.Get(3), "ringing");
    EXPECT_EQ(v.Get(-1), "");
    EXPECT_EQ(v.Get(4), "");
    EXPECT_TRUE(log.Has("VString: WARNING: Out of range index (Index=-1, Size=4)"));
    EXPECT_TRUE(log.Has("VString: WARNING: Out of range index (Index=4, Size=4)"));
}

TEST(Tokenizer, VersionSplit) {
    const struct {
        const char* text;
        int version[4];
    } cases[] = {
        {"3.2", {3, 2, 0, 0}},  {"1.2.3.4.5", {1, 2, 3, 4}}, {"", {0, 0, 0, 0}},
        {"2..7", {2, 7, 0, 0}}, {"x.4", {0, 4, 0, 0}},
    };
    for (const auto& c : cases) {
        // Filled with -1 so that a part the text lacks must really be written as 0: "3.2" gives 3,
        // 2, 0, 0.
        int v[4] = {-1, -1, -1, -1};
        SplitVersion(c.text, v);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(v[i], c.version[i]) << c.text << " part " << i;
    }
}

}  // namespace
