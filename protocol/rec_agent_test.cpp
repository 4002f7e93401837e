#include "protocol/rec_agent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace mirel::protocol {
namespace {

TEST(RecAgentTest, StoredHeaderHasTheDocumentedLayout) {
    static const uint8_t payload[3] = {1, 2, 3};
    RecAgentRecordHeader h{};
    RecAgentSetName(h, "VCLCTRL");
    h.Kind = RECAGENT_KIND_POSTED;
    h.TimeMs = 0x01020304;
    h.DataLength = 3;
    h.Data = payload;
    h.Irql = 2;
    uint8_t wire[kRecAgentHeaderSize];
    std::memset(wire, 0xEE, sizeof(wire));
    RecAgentHeaderEncode(h, wire);
    EXPECT_EQ(std::memcmp(wire, "VCLCTRL", 8), 0);
    EXPECT_EQ(wire[8], 1);
    EXPECT_EQ(wire[12], 0x04);
    EXPECT_EQ(wire[15], 0x01);
    EXPECT_EQ(wire[16], 0);
    EXPECT_EQ(wire[20], 3);
    for (int i = 24; i < 28; ++i) EXPECT_EQ(wire[i], 0) << "no pointer leaves the process";
    EXPECT_EQ(wire[28], 2);
    for (int i = 32; i < 40; ++i) EXPECT_EQ(wire[i], 0);

    RecAgentRecordHeader back;
    ASSERT_TRUE(RecAgentHeaderDecode(wire, sizeof(wire), back));
    EXPECT_TRUE(RecAgentNameIs(back, "VCLCTRL"));
    EXPECT_EQ(back.Kind, 1u);
    EXPECT_EQ(back.TimeMs, 0x01020304u);
    EXPECT_EQ(back.DataLength, 3u);
    EXPECT_EQ(back.Data, nullptr);
    EXPECT_EQ(back.Irql, 2u);
    EXPECT_FALSE(RecAgentHeaderDecode(wire, 39, back));
}

TEST(RecAgentTest, NamesAreCutToSevenAndCompareWhole) {
    RecAgentRecordHeader h{};
    RecAgentSetName(h, "TOOLONGNAME");
    EXPECT_EQ(std::string(h.Name), "TOOLONG");
    RecAgentSetName(h, "VCLOG");
    EXPECT_TRUE(RecAgentNameIs(h, "VCLOG"));
    EXPECT_FALSE(RecAgentNameIs(h, "VCLO"));
    EXPECT_FALSE(RecAgentNameIs(h, "VCLOGS"));
    EXPECT_FALSE(RecAgentNameIs(h, nullptr));

    // A stored name without its NUL comes back terminated.
    uint8_t wire[kRecAgentHeaderSize] = {};
    std::memcpy(wire, "ABCDEFGH", 8);
    ASSERT_TRUE(RecAgentHeaderDecode(wire, sizeof(wire), h));
    EXPECT_EQ(std::string(h.Name), "ABCDEFG");
}

}  // namespace
}  // namespace mirel::protocol
