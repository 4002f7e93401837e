#include "drivers/jxusbvip/dsp/byte_queue.h"

#include <atomic>
#include <cassert>
#include <cstring>

#include "platform/kernel/irql.h"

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

// The counted byte FIFO behind a JitterFifo: a ring of capacity + 1 bytes
// (one always stays free, so full and empty differ) under a spin lock. The
// lock raises the caller to DISPATCH_LEVEL while held, like a kernel spin
// lock.
class LockedByteFifo {
  public:
    LockedByteFifo(UCHAR* storage, ULONG capacity, bool ownsStorage)
        : storage_(storage), slots_(capacity + 1), owns_(ownsStorage) {}
    ~LockedByteFifo() {
        if (owns_) SDFreeMemory(storage_);
    }
    LockedByteFifo(const LockedByteFifo&) = delete;
    LockedByteFifo& operator=(const LockedByteFifo&) = delete;

    ULONG Capacity() const { return slots_ - 1; }

    ULONG Read(UCHAR* dst, ULONG length) {
        Guard guard(*this);
        ULONG n = length < Held() ? length : Held();
        if (n == 0) return 0;
        ULONG first = n < slots_ - head_ ? n : slots_ - head_;
        std::memcpy(dst, storage_ + head_, first);
        if (n > first) std::memcpy(dst + first, storage_, n - first);
        head_ = (head_ + n) % slots_;
        return n;
    }

    ULONG Write(const UCHAR* src, ULONG length) {
        Guard guard(*this);
        ULONG free = Capacity() - Held();
        ULONG n = length < free ? length : free;
        if (n == 0) return 0;
        ULONG first = n < slots_ - tail_ ? n : slots_ - tail_;
        std::memcpy(storage_ + tail_, src, first);
        if (n > first) std::memcpy(storage_, src + first, n - first);
        tail_ = (tail_ + n) % slots_;
        return n;
    }

    void Flush() {
        Guard guard(*this);
        head_ = tail_ = 0;
    }

    ULONG Count() {
        Guard guard(*this);
        return Held();
    }

  private:
    class Guard {
      public:
        explicit Guard(LockedByteFifo& fifo) : fifo_(fifo) {
            KIRQL current = KeGetCurrentIrql();
            KeRaiseIrql(current > DISPATCH_LEVEL ? current : DISPATCH_LEVEL, &old_);
            while (fifo_.lock_.test_and_set(std::memory_order_acquire)) {
            }
        }
        ~Guard() {
            fifo_.lock_.clear(std::memory_order_release);
            KeLowerIrql(old_);
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

      private:
        LockedByteFifo& fifo_;
        KIRQL old_ = PASSIVE_LEVEL;
    };

    ULONG Held() const { return (tail_ + slots_ - head_) % slots_; }

    UCHAR* storage_;
    ULONG slots_;
    bool owns_;
    ULONG head_ = 0;  // next byte to read
    ULONG tail_ = 0;  // next byte to write
    std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
};

bool JitterFifo::Create(ULONG sizeBytes, UCHAR* storage) {
    Destroy();
    if (sizeBytes == 0 || sizeBytes == 0xFFFFFFFFu) return false;
    bool owns = storage == nullptr;
    if (owns) {
        storage = static_cast<UCHAR*>(SDAllocMemory(size_t{sizeBytes} + 1));
        if (storage == nullptr) return false;
    }
    fifo_ = SDNew<LockedByteFifo>(storage, sizeBytes, owns);
    if (fifo_ == nullptr && owns) SDFreeMemory(storage);
    return fifo_ != nullptr;
}

void JitterFifo::Destroy() {
    SDDelete(fifo_);
    fifo_ = nullptr;
}

ULONG JitterFifo::Read(void* dst, ULONG lenBytes) {
    return fifo_ != nullptr && dst != nullptr ? fifo_->Read(static_cast<UCHAR*>(dst), lenBytes) : 0;
}

ULONG JitterFifo::Write(const void* src, ULONG lenBytes) {
    return fifo_ != nullptr && src != nullptr
               ? fifo_->Write(static_cast<const UCHAR*>(src), lenBytes)
               : 0;
}

void JitterFifo::Flush() {
    if (fifo_ != nullptr) fifo_->Flush();
}

ULONG JitterFifo::Count() {
    return fifo_ != nullptr ? fifo_->Count() : 0;
}

ULONG JitterFifo::Capacity() const {
    return fifo_ != nullptr ? fifo_->Capacity() : 0;
}
