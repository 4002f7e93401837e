/*
 * Checks the byte layout of a stored record header, the cutting and comparing of channel names,
 * and the splitting of a read buffer into records. Bytes come from the encoder or are written by
 * hand, and are then shortened or patched so that decoding also meets incomplete input. The tests
 * share no state.
 */
#include "protocol/rec_agent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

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
    // A non-zero fill makes any byte that the encoder leaves unwritten show up in the zero checks
    // below.
    std::memset(wire, 0xEE, sizeof(wire));
    RecAgentHeaderEncode(h, wire);
    EXPECT_EQ(std::memcmp(wire, "VCLCTRL", 8), 0);
    EXPECT_EQ(wire[8], 1);
    // Little-endian order: the low byte 0x04 of TimeMs comes first, at 12, and the high byte 0x01
    // last, at 15.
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
    // A prefix and an extension of the stored name both fail, because the NUL that ends the
    // shorter one takes part in the comparison.
    EXPECT_FALSE(RecAgentNameIs(h, "VCLO"));
    EXPECT_FALSE(RecAgentNameIs(h, "VCLOGS"));
    EXPECT_FALSE(RecAgentNameIs(h, nullptr));

    // A stored name without its NUL comes back terminated.
    uint8_t wire[kRecAgentHeaderSize] = {};
    std::memcpy(wire, "ABCDEFGH", 8);
    ASSERT_TRUE(RecAgentHeaderDecode(wire, sizeof(wire), h));
    EXPECT_EQ(std::string(h.Name), "ABCDEFG");
}

TEST(RecAgentTest, ReadBuffersSplitIntoWholeRecordsOnly) {
    // Two records ("A" with 2 data bytes, "B" with none), then cut pieces.
    std::vector<uint8_t> buffer;
    for (auto [name, length] : {std::pair<const char*, uint32_t>{"A", 2}, {"B", 0}}) {
        RecAgentRecordHeader h{};
        RecAgentSetName(h, name);
        h.DataLength = length;
        uint8_t wire[kRecAgentHeaderSize];
        RecAgentHeaderEncode(h, wire);
        buffer.insert(buffer.end(), wire, wire + sizeof(wire));
        buffer.insert(buffer.end(), length, 0x5A);
    }
    // The buffer holds 40 + 2 + 40 = 82 bytes. At 81 the second header is one byte short, 42 is
    // exactly the first record, 41 cuts its data and 39 its header.
    struct Case {
        size_t length;
        size_t records;
    } cases[] = {{buffer.size(), 2}, {buffer.size() - 1, 1}, {42, 1}, {41, 0}, {39, 0}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const uint8_t* p = buffer.data();
        size_t left = c.length;
        RecAgentRecordHeader h;
        const uint8_t* data;
        size_t n = 0;
        while (RecAgentNextRecord(p, left, h, data)) ++n;
        EXPECT_EQ(n, c.records);
    }
    // A length that claims more than is there stops the split.
    buffer[kRecAgentOffDataLength] = 0xFF;
    // Together with the byte set above, DataLength now reads 0xFF0000FF, while only 42 bytes
    // follow the first header.
    buffer[kRecAgentOffDataLength + 3] = 0xFF;
    const uint8_t* p = buffer.data();
    size_t left = buffer.size();
    RecAgentRecordHeader h;
    const uint8_t* data;
    EXPECT_FALSE(RecAgentNextRecord(p, left, h, data));
}

}  // namespace
}  // namespace mirel::protocol
