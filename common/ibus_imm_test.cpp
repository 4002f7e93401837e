/*
 * Tests the bus form of the IMM in both directions, the log lines of the conversion, and the table
 * of event names. The conversion tests make real messages on a bus from TestBus, look at the
 * header and data directly, and release each message themselves. Malformed input is built by hand
 * as a header with a separate data buffer, so that Size, flags and data length can disagree. The
 * name tests need no bus.
 */
#include "common/ibus_imm.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/ibus_thread_impl.h"
#include "common/imm_names.h"
#include "common/log_capture.h"
#include "common/pipe_test_util.h"
#include "protocol/imm_codes.h"

namespace {

using mirel::protocol::ImmZero;

// A bus with a queue nobody dispatches, enough to make messages.
class BusFixture : public ::testing::Test {
  protected:
    // Must stay ahead of bus_, whose initializer reads it; members are initialized in the order of
    // declaration.
    TestBus test_bus_{0, false};
    iBus* bus_ = test_bus_.bus;
};

// Builds an IMM in which just the requested parts are nonzero, so the flags expected after packing
// equal the parts argument.
IMM ImmWithParts(uint32_t parts) {
    IMM imm = ImmZero();
    imm.Type = MSG_TYPE_CALL_EVENT;
    imm.Message = CALL_STATUS_RINGING;
    imm.Info = 0x8000'0001;
    if (parts & IMM_PART_STR1) std::strcpy(imm.Str1, "5551234");
    if (parts & IMM_PART_STR2) std::strcpy(imm.Str2, "Alice");
    if (parts & IMM_PART_STR3) std::strcpy(imm.Str3, "12141530");
    if (parts & IMM_PART_DATA) imm.Data[511] = 0x5A;  // one byte sends all 512
    return imm;
}

using ImmBusTest = BusFixture;

// Runs all 16 part sets with and without the extra value, 32 round trips in all.
TEST_F(ImmBusTest, EveryPartCombinationRoundTrips) {
    for (uint32_t parts = 0; parts < 16; ++parts) {
        for (bool with_extra : {false, true}) {
            SCOPED_TRACE(testing::Message() << "parts " << parts << " extra " << with_extra);
            IMM imm = ImmWithParts(parts);
            const uint32_t extra = 0xF000000A;
            iBusMessage* m = iBusInterMessageConvertIMMToBus(bus_, 1000u << 16, 3,
                                                             with_extra ? &extra : nullptr, &imm);
            ASSERT_NE(m, nullptr);
            // The expected length is worked out from the bits and not from the code under test.
            // Parts 9 with the extra value give 32 + 512 + 4 = 548 data bytes, so Size is 576.
            uint32_t expect_len = ((parts & 1) ? 32 : 0) + ((parts & 2) ? 32 : 0) +
                                  ((parts & 4) ? 32 : 0) + ((parts & 8) ? 512 : 0) +
                                  (with_extra ? 4 : 0);
            const iBusMessageHeader* h = iBusMessageGetHeader(bus_, m);
            EXPECT_EQ(h->Size, 28 + expect_len);
            EXPECT_EQ(h->Param0, imm.Type);
            EXPECT_EQ(h->Param1, imm.Message);
            EXPECT_EQ(h->Param2, imm.Info);
            EXPECT_EQ(h->Param3, parts | (with_extra ? IMM_PART_EXTRA : 0));
            IMM back;
            uint32_t got_extra = 0;
            ASSERT_EQ(iBusInterMessageConvertBusToIMM(m, &back, &got_extra), 1);
            // back starts uninitialized, so comparing the whole struct also shows that parts which
            // did not travel were zeroed.
            EXPECT_EQ(std::memcmp(&back, &imm, sizeof(IMM)), 0);
            // Without the extra value got_extra has to keep the 0 it was given above.
            EXPECT_EQ(got_extra, with_extra ? extra : 0u);
            iBusMessageRelease(bus_, m);
        }
    }
}

TEST_F(ImmBusTest, PartsLandInTheirPlaces) {
    // Str2 alone travels first in the data and still lands in Str2.
    IMM imm = ImmWithParts(IMM_PART_STR2);
    iBusMessage* m = iBusInterMessageConvertIMMToBus(bus_, 1, 3, nullptr, &imm);
    ASSERT_EQ(iBusMessageGetDataLength(m), 32u);
    EXPECT_EQ(m->Header.Param3, IMM_PART_STR2);
    // Six bytes, so the terminator is compared too.
    EXPECT_EQ(std::memcmp(iBusMessageGetData(m), "Alice", 6), 0);
    iBusMessageRelease(bus_, m);

    // An extra value alone gives 4 data bytes.
    IMM empty = ImmZero();
    const uint32_t extra = 0x01020304;
    m = iBusInterMessageConvertIMMToBus(bus_, 1, 3, &extra, &empty);
    ASSERT_EQ(iBusMessageGetDataLength(m), 4u);
    EXPECT_EQ(m->Header.Param3, IMM_PART_EXTRA);
    // The low byte of 0x01020304 comes first: the value is stored little-endian.
    EXPECT_EQ(iBusMessageGetData(m)[0], 0x04);
    iBusMessageRelease(bus_, m);

    EXPECT_EQ(iBusInterMessageConvertIMMToBus(bus_, 1, 3, nullptr, nullptr), nullptr);
}

TEST_F(ImmBusTest, MalformedFormsAreRefused) {
    IMM imm;
    uint8_t data[640] = {1};
    // Header only: complete whatever Param3 says.
    iBusMessageHeader h{28, 1, 3, 7, 8, 9, IMM_PART_DATA};
    // Null data is accepted here because Size 28 ends the conversion before Param3 or the data is
    // looked at.
    ASSERT_EQ(iBusInterMessageConvertBusToIMM(&h, nullptr, 0, &imm, nullptr), 1);
    EXPECT_EQ(imm.Type, 7u);
    EXPECT_EQ(imm.Info, 9u);
    EXPECT_EQ(imm.Data[0], 0);
    // Size does not cover the flagged parts.
    h = {28 + 32, 1, 3, 7, 8, 9, IMM_PART_STR1 | IMM_PART_STR2};
    // Two strings need 64 bytes, while both Size and the caller give 32.
    EXPECT_EQ(iBusInterMessageConvertBusToIMM(&h, data, 32, &imm, nullptr), 0);
    h = {28 + 32, 1, 3, 7, 8, 9, IMM_PART_STR1 | IMM_PART_EXTRA};
    // The extra value counts towards the need as well: 32 + 4 = 36 bytes against 32.
    EXPECT_EQ(iBusInterMessageConvertBusToIMM(&h, data, 32, &imm, nullptr), 0);
    // The header claims more than the caller has.
    h = {28 + 512, 1, 3, 7, 8, 9, IMM_PART_DATA};
    // Size covers the 512 bytes, but the caller's 100 is the smaller figure and decides.
    EXPECT_EQ(iBusInterMessageConvertBusToIMM(&h, data, 100, &imm, nullptr), 0);
    h = {20, 1, 3, 7, 8, 9, 0};
    // A Size below the 28 header bytes is refused even though no part is flagged and nothing would
    // be copied.
    EXPECT_EQ(iBusInterMessageConvertBusToIMM(&h, data, 0, &imm, nullptr), 0);
    EXPECT_EQ(iBusInterMessageConvertBusToIMM(nullptr, data, 0, &imm, nullptr), 0);
    EXPECT_EQ(iBusInterMessageConvertBusToIMM(&h, data, 0, nullptr, nullptr), 0);
}

TEST_F(ImmBusTest, ConversionLogsItsSizes) {
    LogCapture log;
    IMM imm = ImmWithParts(IMM_PART_STR1 | IMM_PART_DATA);
    iBusMessage* m = iBusInterMessageConvertIMMToBus(bus_, 1, 3, nullptr, &imm);
    // 32 bytes of Str1 and 512 of Data make 544, and the header brings it to 572.
    EXPECT_TRUE(log.Has("NOTE: ConvertIMMToBus: IMM (620 bytes) => iBus (28 + 544 = 572 bytes)"));
    iBusMessageRelease(bus_, m);
    // Drops the first conversion's line, so the check below sees only what the second one writes.
    log.Clear();
    IMM empty = ImmZero();
    m = iBusInterMessageConvertIMMToBus(bus_, 1, 3, nullptr, &empty);
    EXPECT_TRUE(log.Lines().empty());  // a trace line: not written at verbosity 0
    iBusMessageRelease(bus_, m);
}

TEST(ImmNamesTest, FormatsAndTableSize) {
    struct Case {
        uint32_t type, message;
        const char* text;
    };
    // Besides plain names the cases cover both fallbacks: a known type with an unnamed event
    // prints Event= and the number, and an unknown type prints both numbers.
    const Case cases[] = {
        {1, 8, "MSG_TYPE_HW_EVENT: NOTIFY_CLOSE_DEVICE"},
        {4, 2, "MSG_TYPE_MONITOR_EVENT: Event=2"},
        {2, 1, "MSG_TYPE_ERROR: Event=1"},
        {2, 9, "MSG_TYPE_ERROR: ERROR_UNKNOWN_USER"},
        {12, 3, "UNKNOWN_EVENT (12, 3)"},
        {3, 1, "MSG_TYPE_AGENT_EVENT: NotifyAgentStatus"},
        {0, 14, "MSG_TYPE_CALL_EVENT: CALL_STATUS_OFFHOLD"},
        {6, 18, "MSG_TYPE_PT_EVENT: PT_INIT_MEMORY_SPACE"},
        {7, 10, "MSG_TYPE_IVR_EVENT: IVR_MESSAGE_RECORDED"},
        {7, 11, "MSG_TYPE_IVR_EVENT: Event=11"},
        {11, 0, "MSG_TYPE_API_HW: Event=0"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatImmEventName(c.type, c.message), c.text);

    int types = 0, events = 0;
    // An empty name ends the type table and each event list, and a type may have no list at all.
    // Each entry's Type must equal its position. The totals below have to be updated when a name
    // is added or removed.
    for (const ImmTypeName* t = ImmEventNameTable; t->Name[0] != '\0'; ++t, ++types) {
        EXPECT_EQ(t->Type, static_cast<uint32_t>(types));
        for (const ImmEventName* e = t->Events; e != nullptr && e->Name[0] != '\0'; ++e) ++events;
    }
    EXPECT_EQ(types, 12);
    EXPECT_EQ(events, 67);
}

}  // namespace
