/*
 * Holds messages in a fixed ring addressed by the oldest index and a count, so the write position
 * is derived and never stored. Write and Read share the overload flag: a Write that finds the ring
 * full closes the queue, and only a Read that empties it opens it again.
 */
#include "drivers/jxusbvip/hwcard/jx_queue.h"

#include <cstring>

JXQueue* JXQueue::Create(ULONG capacity) {
    if (capacity == 0) return nullptr;
    const size_t bytes = static_cast<size_t>(capacity) * sizeof(IMM);
    auto* items = static_cast<IMM*>(SDAllocMemory(bytes));
    if (items == nullptr) return nullptr;
    std::memset(items, 0, bytes);
    JXQueue* queue = new JXQueue(items, capacity);
    // The storage belongs to the queue only once the object exists; until then it is freed here.
    if (queue == nullptr) SDFreeMemory(items);
    return queue;
}

JXQueue::JXQueue(IMM* items, ULONG capacityIn)
    : trace("JXQueue"),
      m_Items(items),
      capacity(capacityIn),
      overloaded(FALSE),
      m_Head(0),
      m_Count(0),
      m_Dropped(0),
      m_DroppedTotal(0) {}

JXQueue::~JXQueue() {
    SDFreeMemory(m_Items);
}

BOOLEAN JXQueue::Write(const IMM& msg) {
    if (overloaded || m_Count == capacity) {
        if (!overloaded) {
            overloaded = TRUE;
            TRACE_CH(trace, 0,
                     "Queue overloaded: dropping messages until the client reads it empty");
        }
        ++m_Dropped;
        ++m_DroppedTotal;
        return FALSE;
    }
    // With capacity 50, head 48 and 5 queued, the new message goes to slot (48 + 5) % 50 = 3.
    m_Items[(m_Head + m_Count) % capacity] = msg;
    ++m_Count;
    return TRUE;
}

ULONG JXQueue::Read(IMM* out, ULONG count) {
    if (overloaded) TRACE_CH(trace, 0, "Queue overloaded!!!");
    ULONG copied = 0;
    while (copied < count && m_Count > 0) {
        out[copied++] = m_Items[m_Head];
        m_Head = (m_Head + 1) % capacity;
        --m_Count;
    }
    if (overloaded && m_Count == 0) {
        TRACE_CH(trace, 0, "Queue read empty: %lu messages were dropped; accepting again",
                 static_cast<unsigned long>(m_Dropped));
        overloaded = FALSE;
        m_Dropped = 0;
    }
    return copied;
}
