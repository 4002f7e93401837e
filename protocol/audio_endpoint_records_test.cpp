/*
 * Pins the wire format of the audio records by comparing encoded bytes with literal arrays, then
 * decoding the same bytes back. A second test runs the client header check over a table of kinds
 * and lengths. Literal bytes matter because a round trip alone would still pass if encoder and
 * decoder shared the same wrong offset or byte order.
 */
#include "protocol/audio_endpoint_records.h"

#include <gtest/gtest.h>

#include <cstring>

namespace mirel::protocol {
namespace {

TEST(AudioEndpointRecords, FieldsAreLittleEndianAtTheirOffsets) {
    uint8_t head[kAudioRecordHeaderSize];
    AudioRecordHeaderEncode({kAudioRecordPcm, 0x01020304}, head);
    const uint8_t want_head[] = {4, 0, 0, 0, 4, 3, 2, 1};
    EXPECT_EQ(0, memcmp(head, want_head, sizeof head));
    AudioRecordHeader h{};
    // Seven bytes is one short of a header, the closest length that must be refused.
    EXPECT_FALSE(AudioRecordHeaderDecode(head, 7, h));
    ASSERT_TRUE(AudioRecordHeaderDecode(head, sizeof head, h));
    EXPECT_EQ(h.kind, kAudioRecordPcm);
    EXPECT_EQ(h.length, 0x01020304u);

    uint8_t open[kAudioOpenRequestSize];
    AudioOpenEncode({kAudioCapture, 48000, 1, 16}, open);
    // 48000 is 0xBB80, so the rate at offset 4 reads 0x80, 0xBB, 0, 0.
    const uint8_t want_open[] = {1, 0, 0, 0, 0x80, 0xBB, 0, 0, 1, 0, 0, 0, 16, 0, 0, 0};
    EXPECT_EQ(0, memcmp(open, want_open, sizeof open));
    AudioOpenRequest o{};
    EXPECT_FALSE(AudioOpenDecode(open, 15, o));
    ASSERT_TRUE(AudioOpenDecode(open, sizeof open, o));
    EXPECT_EQ(o.rate, 48000u);
    EXPECT_EQ(o.bits, 16u);
}

TEST(AudioEndpointRecords, ClientRecordsHaveTheirLengths) {
    struct Case {
        uint32_t kind, length;
        bool valid;
    };
    // Fixed-size kinds get their exact length and a wrong one; PCM is tried at both ends of its
    // range and one past it.
    const Case cases[] = {
        {kAudioRecordOpen, 16, true},
        {kAudioRecordOpen, 12, false},
        {kAudioRecordFormat, 12, true},
        {kAudioRecordFormat, 16, false},
        {kAudioRecordState, 4, true},
        {kAudioRecordState, 0, false},
        {kAudioRecordPcm, 0, true},
        {kAudioRecordPcm, 65536, true},
        {kAudioRecordPcm, 65537, false},
        {kAudioRecordMoved, 8, false},
        {0, 0, false},
        {0xFFFFFFFF, 4, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AudioClientRecordValid({c.kind, c.length}), c.valid) << c.kind << " " << c.length;
}

}  // namespace
}  // namespace mirel::protocol
