/*
 * Takes one FIFO through overfilling, wrapping, draining and reset, then sets up another over the
 * caller's own 8 bytes. Each source byte is its index cut to 8 bits, so a byte read back shows its
 * place in the stream.
 */
#include "common/byte_fifo.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ByteFifoTest, WrapsAndBoundsEveryCall) {
    ByteFifo fifo;
    ASSERT_EQ(ByteFifoInit(&fifo, nullptr, 1024), 1);
    std::vector<uint8_t> big(1500);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(ByteFifoWrite(&fifo, big.data(), 1500), 1024u);  // only what fits
    EXPECT_EQ(ByteFifoGetFree(&fifo), 0u);
    uint8_t out[1500];
    EXPECT_EQ(ByteFifoRead(&fifo, out, 1000), 1000u);
    EXPECT_EQ(ByteFifoWrite(&fifo, big.data() + 1024, 476), 476u);  // wraps round the end
    EXPECT_EQ(ByteFifoPeek(&fifo, out, 10), 10u);
    // 1000 bytes are consumed, so the next is index 1000, which is 232 as a byte.
    EXPECT_EQ(out[0], static_cast<uint8_t>(1000));
    // 24 bytes remain from the first write and 476 came with the second.
    EXPECT_EQ(ByteFifoRead(&fifo, out, 1500), 500u);
    for (size_t i = 0; i < 500; ++i) ASSERT_EQ(out[i], static_cast<uint8_t>(1000 + i)) << i;
    EXPECT_EQ(ByteFifoGetCount(&fifo), 0u);
    EXPECT_EQ(ByteFifoRead(&fifo, out, 1), 0u);
    ByteFifoWrite(&fifo, big.data(), 5);
    ByteFifoReset(&fifo);
    EXPECT_EQ(ByteFifoGetCount(&fifo), 0u);
    ByteFifoDestroy(&fifo);

    uint8_t store[8];
    ASSERT_EQ(ByteFifoInit(&fifo, store, sizeof(store)), 1);
    EXPECT_EQ(ByteFifoWrite(&fifo, "0123456789", 10), 8u);
    EXPECT_EQ(store[7], '7');
    ByteFifoDestroy(&fifo);
    EXPECT_EQ(ByteFifoInit(&fifo, nullptr, 0), 0);
}

}  // namespace
