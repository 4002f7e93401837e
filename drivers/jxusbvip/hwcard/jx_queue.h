// JXQueue: the message queue of one application client, a ring of whole IMM
// records with room for a fixed number of them, oldest first.
//
// A message that finds the ring full is dropped and the queue becomes
// overloaded: from then on it refuses every message, and counts each one it
// drops, until its client has read it empty; then it accepts again. (Messages
// already queued are kept and read in order.) Kept closed until the client
// registers again, the queue would lose every later message of a client that
// goes on reading: nothing tells the client or the service of the overload,
// so nothing would register it again. The queue takes no lock of its own: its
// owner (Drv2AppPipe) serialises every use under its slot lock.
#pragma once

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/base/trace.h"
#include "platform/kernel/ntdef.h"
#include "protocol/imm.h"

class JXQueue : public SDPoolObject {
  public:
    // A queue for capacity messages, its storage from the pool cleared to
    // zero; nullptr when the pool refuses.
    static JXQueue* Create(ULONG capacity);
    virtual ~JXQueue();
    JXQueue(const JXQueue&) = delete;
    JXQueue& operator=(const JXQueue&) = delete;

    // Queues a copy of msg; FALSE when it was dropped.
    BOOLEAN Write(const IMM& msg);
    // Copies up to count messages, oldest first, into out; returns how many.
    ULONG Read(IMM* out, ULONG count);
    ULONG Count() const { return m_Count; }
    ULONG Capacity() const { return capacity; }
    BOOLEAN Overloaded() const { return overloaded; }
    // Messages dropped since the queue was created.
    ULONG Dropped() const { return m_DroppedTotal; }

    cTraceChannel trace;

  private:
    JXQueue(IMM* items, ULONG capacity);

    IMM* m_Items;
    ULONG capacity;
    BOOLEAN overloaded;
    ULONG m_Head;     // index of the oldest message
    ULONG m_Count;    // messages queued
    ULONG m_Dropped;  // dropped in the current overload
    ULONG m_DroppedTotal;
};
