/*
 * Drives the adapter directly through its back-end calls, without a bus. Vendor builds the setup
 * packets that WriteReg and ReadReg pass to Control, and the tests check the answers, the refusal
 * count and the layout of the configuration descriptor.
 */
#include "sim/adapter/sim_adapter.h"

#include <gtest/gtest.h>

#include <vector>

namespace mirel::sim {
namespace {

using mirel::usb::Handshake;

USB_SETUP_PACKET Vendor(bool in, uint8_t request, uint16_t value, uint16_t length) {
    return USB_SETUP_PACKET{static_cast<UCHAR>(in ? 0xC0 : 0x40), request, value, 0, length};
}

// A register write has no data stage, so no buffer is passed.
Handshake WriteReg(SimAdapter& a, uint8_t r, uint16_t v) {
    uint32_t actual = 0;
    return a.Control(Vendor(false, r, v, 0), nullptr, &actual);
}

// Returns false when the adapter refuses the read and then leaves *v as it was.
bool ReadReg(SimAdapter& a, uint8_t r, uint16_t* v) {
    uint8_t data[8] = {};
    uint32_t actual = 0;
    if (a.Control(Vendor(true, r | reg::kReadFlag, 0, 2), data, &actual) != Handshake::Ack)
        return false;
    EXPECT_EQ(actual, 2u);
    *v = static_cast<uint16_t>(data[0] | (data[1] << 8));
    return true;
}

TEST(SimAdapter, RegistersByVendorRequests) {
    SimAdapter a;
    uint16_t v = 0;
    ASSERT_TRUE(ReadReg(a, reg::kRevision, &v));
    EXPECT_EQ(v, 0x200);
    EXPECT_EQ(WriteReg(a, reg::kGpioOut, 0x12C8), Handshake::Ack);
    ASSERT_TRUE(ReadReg(a, reg::kGpioOut, &v));
    EXPECT_EQ(v, 0x12C8);
    // Read-only, unknown and malformed requests stall and count.
    EXPECT_EQ(WriteReg(a, reg::kRevision, 1), Handshake::Stall);
    EXPECT_EQ(WriteReg(a, reg::kGpioStatus, 1), Handshake::Stall);
    EXPECT_EQ(WriteReg(a, 5, 1), Handshake::Stall);
    EXPECT_FALSE(ReadReg(a, 27, &v));
    uint32_t actual = 0;
    // An IN request without the read flag is refused before the buffer is touched, so a null
    // pointer will do here. It is the fifth refusal, after three writes and one read.
    EXPECT_EQ(a.Control(Vendor(true, reg::kGpioOut, 0, 2), nullptr, &actual), Handshake::Stall);
    EXPECT_EQ(a.GetCounters().badRequests, 5u);
}

TEST(SimAdapter, ConfigurationListsPipesInOrder) {
    SimAdapter a;
    const auto c = a.ConfigurationDescriptor();
    ASSERT_GE(c.size(), 9u);
    EXPECT_EQ(c[2] | (c[3] << 8), static_cast<int>(c.size()));
    std::vector<std::vector<uint8_t>> endpoints(4);
    int alt = -1;
    // Starts behind the 9-byte header and steps by the length byte of each descriptor. An
    // interface must come before its endpoints, as alt is -1 until the first one is seen.
    for (size_t i = 9; i < c.size(); i += c[i]) {
        if (c[i + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) alt = c[i + 3];
        if (c[i + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE) endpoints[alt].push_back(c[i + 2]);
    }
    EXPECT_EQ(endpoints[0], (std::vector<uint8_t>{0x81}));
    EXPECT_EQ(endpoints[1], (std::vector<uint8_t>{0x81, 0x02, 0x83}));
    EXPECT_EQ(endpoints[2], (std::vector<uint8_t>{0x81, 0x04, 0x85}));
    EXPECT_EQ(endpoints[3], (std::vector<uint8_t>{0x81, 0x02, 0x83, 0x04, 0x85}));
}

}  // namespace
}  // namespace mirel::sim
