#include "drivers/jxusbvip/dsp/byte_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <thread>
#include <vector>

#include "platform/kernel/irql.h"

namespace {

std::vector<UCHAR> Ramp(size_t n, UCHAR first) {
    std::vector<UCHAR> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(ByteQueue, SecondWriteWrapsAndOverwritesUnreadBytes) {
    std::array<UCHAR, 100> storage{};
    ByteQueue q;
    ASSERT_EQ(ByteQueue_Create(&q, storage.data(), 100), &q);
    EXPECT_EQ(q.end, storage.data() + 99);

    auto a = Ramp(60, 0);
    auto b = Ramp(60, 100);
    EXPECT_EQ(ByteQueue_Write(a.data(), 60, &q), 0);
    EXPECT_EQ(ByteQueue_Write(b.data(), 60, &q), 0);
    EXPECT_EQ(ByteQueue_WriteOffset(&q), 20u);

    // b's last 20 bytes landed on a's first 20; a read of the whole ring
    // returns the storage in order from the start.
    std::array<UCHAR, 100> out{};
    ByteQueue_Read(out.data(), 100, &q);
    EXPECT_EQ(ByteQueue_ReadOffset(&q), 0u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(out[i], 140 + i) << i;
    for (int i = 20; i < 60; ++i) EXPECT_EQ(out[i], i) << i;
    for (int i = 60; i < 100; ++i) EXPECT_EQ(out[i], 100 + i - 60) << i;
}

TEST(ByteQueue, TransferEndingOnTheLastByteGoesBackToStart) {
    std::array<UCHAR, 64> storage{};
    ByteQueue q;
    ByteQueue_Init(&q, storage.data(), 64);
    auto data = Ramp(64, 1);
    ByteQueue_Write(data.data(), 40, &q);
    ByteQueue_Write(data.data() + 40, 24, &q);
    EXPECT_EQ(q.write, q.start);
    std::array<UCHAR, 64> out{};
    ByteQueue_Read(out.data(), 64, &q);
    EXPECT_EQ(q.read, q.start);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
}

// A writer and a reader moving blocks that do not divide the ring keep a
// constant distance and the data stays intact across every wrap.
TEST(ByteQueue, FixedDelayStreamAcrossWraps) {
    std::vector<UCHAR> storage(250);
    ByteQueue* q = ByteQueue_Create(nullptr, storage.data(), 250);
    ASSERT_NE(q, nullptr);
    std::vector<UCHAR> silence(48, 0);
    ByteQueue_Write(silence.data(), 48, q);  // initial fill: the delay
    UCHAR next_in = 0;
    int next_out = -48;
    for (int block = 0; block < 200; ++block) {
        std::vector<UCHAR> in(96);
        for (auto& b : in) b = next_in++;
        ByteQueue_Write(in.data(), 96, q);
        std::vector<UCHAR> out(96);
        ByteQueue_Read(out.data(), 96, q);
        for (UCHAR b : out) {
            EXPECT_EQ(b, next_out < 0 ? 0 : static_cast<UCHAR>(next_out));
            ++next_out;
        }
    }
    ByteQueue_Destroy(q);
    ByteQueue_Destroy(nullptr);
}

TEST(ByteQueue, SetPositionsTakesOffsetsModuloTheSize) {
    std::array<UCHAR, 100> storage{};
    ByteQueue q;
    ByteQueue_Init(&q, storage.data(), 100);
    ByteQueue_SetPositions(&q, 30, 250);
    EXPECT_EQ(ByteQueue_ReadOffset(&q), 30u);
    EXPECT_EQ(ByteQueue_WriteOffset(&q), 50u);
    ByteQueue_Reset(&q);
    EXPECT_EQ(q.read, q.start);
    EXPECT_EQ(q.write, q.start);
}

// A transfer longer than the ring would write past its storage: debug builds
// stop on it, other builds cut it to the ring size.
TEST(ByteQueue, OversizedTransferNeverLeavesTheStorage) {
    std::vector<UCHAR> frame(16 + 100 + 16, 0xEE);  // guard bytes on both sides
    UCHAR* storage = frame.data() + 16;
    ByteQueue q;
    ByteQueue_Init(&q, storage, 100);
    ByteQueue_SetPositions(&q, 70, 70);
    auto big = Ramp(300, 0);
    std::vector<UCHAR> out(300, 0);
    EXPECT_DEBUG_DEATH(ByteQueue_Write(big.data(), 300, &q), "longer than the ring");
    EXPECT_DEBUG_DEATH(ByteQueue_Read(out.data(), 300, &q), "longer than the ring");
#ifdef NDEBUG
    EXPECT_EQ(ByteQueue_WriteOffset(&q), 70u);  // a full ring: back where it started
    EXPECT_EQ(ByteQueue_ReadOffset(&q), 70u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(out[i], i);  // the first 100 bytes written
    for (int i = 100; i < 300; ++i) EXPECT_EQ(out[i], 0);
#endif
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(frame[i], 0xEE);
        EXPECT_EQ(frame[16 + 100 + i], 0xEE);
    }
}

TEST(ByteQueue, EmptyRingMovesNothing) {
    ByteQueue q;
    ByteQueue_Init(&q, nullptr, 0);
    UCHAR b = 7;
    EXPECT_DEBUG_DEATH(ByteQueue_Write(&b, 1, &q), "longer than the ring");
    ByteQueue_Write(&b, 0, &q);
    ByteQueue_SetPositions(&q, 5, 5);
    EXPECT_EQ(ByteQueue_ReadOffset(&q), 0u);
    EXPECT_EQ(b, 7);
}

TEST(JitterFifo, ReportsWhatItAcceptedAndHolds) {
    JitterFifo fifo;
    EXPECT_TRUE(fifo.Empty());
    ASSERT_TRUE(fifo.Create(10, nullptr));
    EXPECT_EQ(fifo.Capacity(), 10u);
    auto data = Ramp(10, 1);
    EXPECT_EQ(fifo.Write(data.data(), 8), 8u);
    EXPECT_EQ(fifo.Write(data.data() + 8, 6), 2u);  // 10 bytes, 8 held: only 2 fit
    EXPECT_EQ(fifo.Count(), 10u);
    std::array<UCHAR, 16> out{};
    EXPECT_EQ(fifo.Read(out.data(), 4), 4u);
    EXPECT_EQ(fifo.Read(out.data() + 4, 16), 6u);  // fewer than asked: all it holds
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    EXPECT_EQ(fifo.Count(), 0u);
    EXPECT_EQ(fifo.Write(data.data(), 5), 5u);
    fifo.Flush();
    EXPECT_EQ(fifo.Count(), 0u);
    EXPECT_EQ(fifo.Read(out.data(), 4), 0u);
    fifo.Destroy();
    EXPECT_TRUE(fifo.Empty());
}

TEST(JitterFifo, EmptyHolderMovesNothing) {
    JitterFifo fifo;
    UCHAR b[4] = {1, 2, 3, 4};
    EXPECT_EQ(fifo.Write(b, 4), 0u);
    EXPECT_EQ(fifo.Read(b, 4), 0u);
    EXPECT_EQ(fifo.Count(), 0u);
    fifo.Flush();
    fifo.Destroy();
    EXPECT_FALSE(fifo.Create(0, nullptr));
    EXPECT_TRUE(fifo.Empty());
}

TEST(JitterFifo, WorksInCallerStorageAcrossWraps) {
    std::vector<UCHAR> storage(7);
    JitterFifo fifo;
    ASSERT_TRUE(fifo.Create(7, storage.data()));
    UCHAR next_in = 0, next_out = 0;
    for (int round = 0; round < 50; ++round) {
        UCHAR in[5];
        for (auto& b : in) b = next_in++;
        ASSERT_EQ(fifo.Write(in, 5), 5u);
        UCHAR out[5];
        ASSERT_EQ(fifo.Read(out, 5), 5u);
        for (UCHAR b : out) EXPECT_EQ(b, next_out++);
    }
    fifo.Destroy();
}

// A producer and a consumer on two threads: every byte arrives once and in
// order, and each call leaves the caller's IRQL as it found it.
TEST(JitterFifo, ProducerAndConsumerOnTwoThreads) {
    JitterFifo fifo;
    ASSERT_TRUE(fifo.Create(64, nullptr));
    constexpr int kBytes = 200000;
    std::thread producer([&] {
        int sent = 0;
        while (sent < kBytes) {
            UCHAR block[37];
            int n = std::min<int>(37, kBytes - sent);
            for (int i = 0; i < n; ++i) block[i] = static_cast<UCHAR>((sent + i) * 7);
            int off = 0;
            while (off < n) off += static_cast<int>(fifo.Write(block + off, n - off));
            sent += n;
        }
    });
    int received = 0;
    bool intact = true;
    while (received < kBytes) {
        UCHAR block[29];
        ULONG n = fifo.Read(block, 29);
        for (ULONG i = 0; i < n; ++i) intact &= block[i] == static_cast<UCHAR>((received + i) * 7);
        received += static_cast<int>(n);
    }
    producer.join();
    EXPECT_TRUE(intact);
    EXPECT_EQ(fifo.Count(), 0u);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    fifo.Destroy();
}

}  // namespace
