// Byte rings of the telephony engine's audio path.
//
// ByteQueue is a bare ring over storage that its creator owns: a read and a
// write position and nothing else. A producer and a consumer that move the
// same amount of audio per unit of time stay the distance apart that an
// initial fill set; a read returns whatever lies at its position and a write
// overwrites unread bytes when the writer is a full ring ahead. The caller
// serialises (the state machine's wrapper lock).
//
// JitterFifo holds the driver kit's lockable FIFO of one-byte items, a
// counted FIFO under its own spin lock: it reports how much a write accepted
// and how much it holds, so producer and consumer may run in different
// contexts (one per stream-mixer input).
#pragma once

#include "drivers/jxusbvip/base/osdep.h"
#include "platform/kernel/ntdef.h"

struct ByteQueue {
    UCHAR* start;  // first byte of the storage
    UCHAR* end;    // last byte of the storage (start + size - 1)
    UCHAR* read;   // next byte to read
    UCHAR* write;  // next byte to write
    ULONG size;    // storage size in bytes
};

// Allocates a record from the driver pool when queue is null (null when that
// fails), then ByteQueue_Init.
ByteQueue* ByteQueue_Create(ByteQueue* queue, void* buffer, ULONG sizeBytes);
// Points the queue at buffer and resets both positions to its start.
void ByteQueue_Init(ByteQueue* queue, void* buffer, ULONG sizeBytes);
void ByteQueue_Reset(ByteQueue* queue);
// Frees a record made by ByteQueue_Create (never the storage); null is ignored.
void ByteQueue_Destroy(ByteQueue* queue);
// Copy lenBytes out of / into the ring at the read / write position and
// advance it, wrapping at the end of the storage. A length larger than the
// ring is a caller's fault: it asserts in debug builds and is cut to the ring
// size otherwise, so no copy ever leaves the storage. Both return 0.
int ByteQueue_Read(void* dst, ULONG lenBytes, ByteQueue* queue);
int ByteQueue_Write(const void* src, ULONG lenBytes, ByteQueue* queue);

// Positions as offsets from the start of the storage.
ULONG ByteQueue_ReadOffset(const ByteQueue* queue);
ULONG ByteQueue_WriteOffset(const ByteQueue* queue);
// Moves both positions (repositioning after the hardware's pointers moved);
// offsets are taken modulo the ring size.
void ByteQueue_SetPositions(ByteQueue* queue, ULONG readOffset, ULONG writeOffset);

class LockedByteFifo;

// The holder of one counted, locked byte FIFO (an empty holder reads and
// writes nothing and counts 0). Trivially constructible: it can be the first
// member of a pool-allocated record.
class JitterFifo {
  public:
    // Builds a FIFO of sizeBytes bytes, in storage when given (at least
    // sizeBytes bytes, owned by the caller) or else in sizeBytes + 1 bytes
    // from the driver pool. Replaces a FIFO the holder had. On failure the
    // holder stays empty and false is returned.
    bool Create(ULONG sizeBytes, UCHAR* storage);
    // Destroys the FIFO (and the storage it allocated); the holder is empty.
    void Destroy();
    // Each of these runs under the FIFO's spin lock. Read takes up to lenBytes
    // (fewer when the FIFO holds less) and returns the count taken; Write
    // stores up to lenBytes (fewer when the FIFO is nearly full) and returns
    // the count stored.
    ULONG Read(void* dst, ULONG lenBytes);
    ULONG Write(const void* src, ULONG lenBytes);
    void Flush();
    ULONG Count();
    // Bytes the FIFO can hold at most: sizeBytes (0 for an empty holder).
    ULONG Capacity() const;
    bool Empty() const { return fifo_ == nullptr; }

  private:
    LockedByteFifo* fifo_ = nullptr;
};
