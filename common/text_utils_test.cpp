/*
 * Checks splitting with quoted separators and the list's count, then trimming and hexadecimal
 * conversion.
 */
#include "common/text_utils.h"

#include <gtest/gtest.h>

TEST(TextUtilsTest, SplitKeepsSeparatorsInsideQuotesAndTrimsEachPiece) {
    CStrList list;
    // The first and last '=' cut the text; the one between the quotes does not. Trimming then
    // removes the quotes of the second piece and the blanks around b.
    SplitString("a=\"x=y\"= b ", &list, "=", TRUE);
    ASSERT_EQ(list.GetCount(), 3u);
    EXPECT_STREQ(list.GetAt(0), "a");
    EXPECT_STREQ(list.GetAt(1), "x=y");
    EXPECT_STREQ(list.GetAt(2), "b");
    EXPECT_EQ(list.GetAt(3), nullptr);
    // Without clear_first the new piece joins the three already there.
    SplitString("c", &list, "=", FALSE);
    EXPECT_EQ(list.GetCount(), 4u);
    SplitString("", &list, "=", TRUE);
    EXPECT_EQ(list.GetCount(), 1u);  // the last piece counts even when empty
}

TEST(TextUtilsTest, Trim) {
    struct Case {
        const char* in;
        BOOL quotes;
        const char* out;
    } cases[] = {
        {" \tab\n", FALSE, "ab"}, {"\"q\"", TRUE, "q"}, {"\"q\"", FALSE, "\"q\""},
        {"\"", TRUE, "\""},       {"\"\"", TRUE, ""},   {" \r\n ", TRUE, ""},
    };
    for (const Case& c : cases) {
        char out[16];
        TrimString(out, c.in, c.quotes);
        EXPECT_STREQ(out, c.out) << c.in;
    }
    EXPECT_EQ(StrToUlong("ff", 16), 255u);
}
