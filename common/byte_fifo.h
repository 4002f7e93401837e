// A ring buffer of bytes; every operation takes the FIFO's lock, so one
// thread may write while another reads.
#pragma once

#include <cstdint>

struct OsLock;

struct ByteFifo {
    OsLock* Lock;
    uint32_t OwnsBuffer;
    uint8_t* Start;
    uint8_t* Last;  // last byte of the buffer
    uint8_t* ReadPos;
    uint8_t* WritePos;
    uint32_t Count;  // bytes held
    uint32_t Capacity;
};

// Over buffer (capacity bytes), or over a buffer of its own when buffer is
// null. 1, or 0 when the lock or the buffer cannot be had.
int ByteFifoInit(ByteFifo* fifo, uint8_t* buffer, uint32_t capacity);
void ByteFifoDestroy(ByteFifo* fifo);
void ByteFifoReset(ByteFifo* fifo);
// Copies min(n, free) bytes in; returns the count.
uint32_t ByteFifoWrite(ByteFifo* fifo, const void* bytes, uint32_t n);
// Copies min(n, held) bytes out and consumes them; returns the count.
uint32_t ByteFifoRead(ByteFifo* fifo, void* buffer, uint32_t n);
// As ByteFifoRead, without consuming.
uint32_t ByteFifoPeek(ByteFifo* fifo, void* buffer, uint32_t n);
uint32_t ByteFifoGetCount(ByteFifo* fifo);
uint32_t ByteFifoGetFree(ByteFifo* fifo);
