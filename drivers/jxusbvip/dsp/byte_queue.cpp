#include "drivers/jxusbvip/dsp/byte_queue.h"

#include <cassert>
#include <cstring>

#include "platform/kernel/kit_fifo.h"

ByteQueue* ByteQueue_Create(ByteQueue* queue, void* buffer, ULONG sizeBytes) {
    if (queue == nullptr) {
        queue = static_cast<ByteQueue*>(SDAllocMemory(sizeof(ByteQueue)));
        if (queue == nullptr) return nullptr;
    }
    ByteQueue_Init(queue, buffer, sizeBytes);
    return queue;
}

void ByteQueue_Init(ByteQueue* queue, void* buffer, ULONG sizeBytes) {
    queue->start = static_cast<UCHAR*>(buffer);
    queue->size = buffer != nullptr ? sizeBytes : 0;
    // end is start + size - 1 by definition; kept as an address computation
    // that stays inside the storage (start itself for an empty ring).
    queue->end = queue->size > 0 ? queue->start + (queue->size - 1) : queue->start;
    ByteQueue_Reset(queue);
}

void ByteQueue_Reset(ByteQueue* queue) {
    queue->read = queue->write = queue->start;
}

void ByteQueue_Destroy(ByteQueue* queue) {
    if (queue != nullptr) SDFreeMemory(queue);
}

namespace {

// A length beyond the ring would wrap more than once and write outside the
// storage: a caller's fault, caught in debug builds and cut otherwise.
ULONG BoundedLength(const ByteQueue* queue, ULONG lenBytes) {
    assert(lenBytes <= queue->size && "ByteQueue: transfer longer than the ring");
    return lenBytes <= queue->size ? lenBytes : queue->size;
}

// At most two block copies: up to the end of the storage, then from start.
template <class Copy>
void MovePosition(ByteQueue* queue, UCHAR*& p, ULONG length, Copy copy) {
    if (length == 0) return;
    ULONG room = static_cast<ULONG>(queue->end - p) + 1;
    if (room < length) {
        copy(p, 0, room);
        p = queue->start;
        copy(p, room, length - room);
        p += length - room;
    } else {
        copy(p, 0, length);
        p += length;
        if (p == queue->end + 1) p = queue->start;
    }
}

}  // namespace

int ByteQueue_Read(void* dst, ULONG lenBytes, ByteQueue* queue) {
    ULONG length = BoundedLength(queue, lenBytes);
    auto* out = static_cast<UCHAR*>(dst);
    MovePosition(queue, queue->read, length,
                 [out](const UCHAR* at, ULONG done, ULONG n) { std::memcpy(out + done, at, n); });
    return 0;
}

int ByteQueue_Write(const void* src, ULONG lenBytes, ByteQueue* queue) {
    ULONG length = BoundedLength(queue, lenBytes);
    const auto* in = static_cast<const UCHAR*>(src);
    MovePosition(queue, queue->write, length,
                 [in](UCHAR* at, ULONG done, ULONG n) { std::memcpy(at, in + done, n); });
    return 0;
}

ULONG ByteQueue_ReadOffset(const ByteQueue* queue) {
    return static_cast<ULONG>(queue->read - queue->start);
}

ULONG ByteQueue_WriteOffset(const ByteQueue* queue) {
    return static_cast<ULONG>(queue->write - queue->start);
}

void ByteQueue_SetPositions(ByteQueue* queue, ULONG readOffset, ULONG writeOffset) {
    if (queue->size == 0) {
        ByteQueue_Reset(queue);
        return;
    }
    queue->read = queue->start + readOffset % queue->size;
    queue->write = queue->start + writeOffset % queue->size;
}

// The kit's lockable FIFO of one-byte items, with the storage it works in
// when the holder allocated it (from the driver pool, like every allocation
// of the driver).
class LockedByteFifo {
  public:
    LockedByteFifo() = default;
    ~LockedByteFifo() {
        fifo.Invalidate();
        SDFreeMemory(ownStorage);
    }
    LockedByteFifo(const LockedByteFifo&) = delete;
    LockedByteFifo& operator=(const LockedByteFifo&) = delete;

    KLockableFifo<UCHAR> fifo;
    UCHAR* ownStorage = nullptr;
};

bool JitterFifo::Create(ULONG sizeBytes, UCHAR* storage) {
    Destroy();
    if (sizeBytes == 0 || sizeBytes == 0xFFFFFFFFu) return false;
    LockedByteFifo* holder = SDNew<LockedByteFifo>();
    if (holder == nullptr) return false;
    if (storage == nullptr) {
        // The kit's size: n + 1 bytes for a FIFO of n.
        storage = static_cast<UCHAR*>(SDAllocMemory(size_t{sizeBytes} + 1));
        holder->ownStorage = storage;
    }
    if (storage == nullptr || !holder->fifo.Initialize(sizeBytes, NonPagedPool, storage)) {
        SDDelete(holder);
        return false;
    }
    fifo_ = holder;
    return true;
}

void JitterFifo::Destroy() {
    SDDelete(fifo_);
    fifo_ = nullptr;
}

ULONG JitterFifo::Read(void* dst, ULONG lenBytes) {
    if (fifo_ == nullptr || dst == nullptr) return 0;
    return fifo_->fifo.LockedRead(static_cast<UCHAR*>(dst), lenBytes);
}

ULONG JitterFifo::Write(const void* src, ULONG lenBytes) {
    if (fifo_ == nullptr || src == nullptr) return 0;
    return fifo_->fifo.LockedWrite(static_cast<const UCHAR*>(src), lenBytes);
}

void JitterFifo::Flush() {
    if (fifo_ != nullptr) fifo_->fifo.LockedFlush();
}

ULONG JitterFifo::Count() {
    return fifo_ != nullptr ? fifo_->fifo.LockedCount() : 0;
}

ULONG JitterFifo::Capacity() const {
    return fifo_ != nullptr ? fifo_->fifo.Capacity() : 0;
}
