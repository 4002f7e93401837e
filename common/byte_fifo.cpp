/*
 * Moves bytes through a fixed circular store in at most two copies a call: one up to the last
 * byte, one from the start. The two positions are equal both when the store is empty and when it
 * is full, so Count alone tells these apart. ByteFifoInit comes first; a null Lock marks a FIFO
 * that is not set up, and reads, writes and counts then return 0. ByteFifoInit and ByteFifoDestroy
 * do not take the lock, so no other thread may be using the FIFO during them.
 */
#include "common/byte_fifo.h"

#include <algorithm>
#include <cstring>

#include "common/os_layer.h"

namespace {

// Under the lock: copies n (<= held) bytes out from the read position.
void CopyOut(const ByteFifo* f, uint8_t* out, uint32_t n) {
    // With 1024 bytes of capacity and ReadPos at offset 1000, to_end is 24: a read of 500 takes 24
    // bytes here and 476 from Start.
    uint32_t to_end = static_cast<uint32_t>(f->Last - f->ReadPos) + 1;
    uint32_t first = std::min(n, to_end);
    std::memcpy(out, f->ReadPos, first);
    std::memcpy(out + first, f->Start, n - first);
}

uint8_t* Advance(const ByteFifo* f, uint8_t* pos, uint32_t n) {
    uint32_t offset = static_cast<uint32_t>(pos - f->Start) + n;
    return f->Start + (offset % f->Capacity);
}

}  // namespace

int ByteFifoInit(ByteFifo* fifo, uint8_t* buffer, uint32_t capacity) {
    // A capacity of 0 would put Last before Start and make Advance divide by zero.
    if (fifo == nullptr || capacity == 0) return 0;
    *fifo = ByteFifo{};
    fifo->Lock = OsLockCreate();
    if (fifo->Lock == nullptr) return 0;
    if (buffer == nullptr) {
        buffer = static_cast<uint8_t*>(OsMalloc(capacity));
        if (buffer == nullptr) {
            OsLockDestroy(fifo->Lock);
            fifo->Lock = nullptr;
            return 0;
        }
        // Set only for memory allocated here, so ByteFifoDestroy leaves a caller's buffer to the
        // caller.
        fifo->OwnsBuffer = 1;
    }
    fifo->Start = buffer;
    fifo->Last = buffer + capacity - 1;
    fifo->ReadPos = buffer;
    fifo->WritePos = buffer;
    fifo->Capacity = capacity;
    return 1;
}

void ByteFifoDestroy(ByteFifo* fifo) {
    if (fifo == nullptr) return;
    if (fifo->OwnsBuffer != 0) OsFree(fifo->Start);
    OsLockDestroy(fifo->Lock);
    *fifo = ByteFifo{};
}

void ByteFifoReset(ByteFifo* fifo) {
    if (fifo == nullptr || fifo->Lock == nullptr) return;
    OsLockAcquire(fifo->Lock);
    fifo->ReadPos = fifo->WritePos = fifo->Start;
    fifo->Count = 0;
    OsLockRelease(fifo->Lock);
}

uint32_t ByteFifoWrite(ByteFifo* fifo, const void* bytes, uint32_t n) {
    if (fifo == nullptr || fifo->Lock == nullptr || bytes == nullptr) return 0;
    OsLockAcquire(fifo->Lock);
    // Cut to the free space before copying, so unread bytes are not overwritten.
    n = std::min(n, fifo->Capacity - fifo->Count);
    const uint8_t* in = static_cast<const uint8_t*>(bytes);
    uint32_t to_end = static_cast<uint32_t>(fifo->Last - fifo->WritePos) + 1;
    uint32_t first = std::min(n, to_end);
    std::memcpy(fifo->WritePos, in, first);
    std::memcpy(fifo->Start, in + first, n - first);
    fifo->WritePos = Advance(fifo, fifo->WritePos, n);
    fifo->Count += n;
    OsLockRelease(fifo->Lock);
    return n;
}

uint32_t ByteFifoRead(ByteFifo* fifo, void* buffer, uint32_t n) {
    if (fifo == nullptr || fifo->Lock == nullptr || buffer == nullptr) return 0;
    OsLockAcquire(fifo->Lock);
    n = std::min(n, fifo->Count);
    CopyOut(fifo, static_cast<uint8_t*>(buffer), n);
    fifo->ReadPos = Advance(fifo, fifo->ReadPos, n);
    fifo->Count -= n;
    OsLockRelease(fifo->Lock);
    return n;
}

uint32_t ByteFifoPeek(ByteFifo* fifo, void* buffer, uint32_t n) {
    if (fifo == nullptr || fifo->Lock == nullptr || buffer == nullptr) return 0;
    OsLockAcquire(fifo->Lock);
    n = std::min(n, fifo->Count);
    CopyOut(fifo, static_cast<uint8_t*>(buffer), n);
    OsLockRelease(fifo->Lock);
    return n;
}

uint32_t ByteFifoGetCount(ByteFifo* fifo) {
    if (fifo == nullptr || fifo->Lock == nullptr) return 0;
    OsLockAcquire(fifo->Lock);
    uint32_t n = fifo->Count;
    OsLockRelease(fifo->Lock);
    return n;
}

uint32_t ByteFifoGetFree(ByteFifo* fifo) {
    if (fifo == nullptr || fifo->Lock == nullptr) return 0;
    OsLockAcquire(fifo->Lock);
    uint32_t n = fifo->Capacity - fifo->Count;
    OsLockRelease(fifo->Lock);
    return n;
}
