// The driver kit's interlocked list: an intrusive list of T records, linked
// through a LIST_ENTRY inside each record (by default its member
// m_ListEntry), with its own spin lock. Each operation takes the lock; a walk
// with Head/Next holds it with Lock/Unlock around the walk and uses the
// unlocked forms.
#pragma once

#include <cstddef>

#include "platform/kernel/list_entry.h"
#include "platform/kernel/ntdef.h"
#include "platform/kernel/spin_lock.h"

// The list links records but does not own them: a record must stay alive while it is on the list.
// count_ changes together with the links, under the same lock.
template <class T>
class KInterlockedList {
  public:
    KInterlockedList() : KInterlockedList(DefaultOffset()) {}
    // With an explicit offset, T needs no m_ListEntry, and a record with several LIST_ENTRY
    // members can be on several lists at once.
    explicit KInterlockedList(size_t link_offset) : offset_(link_offset) {
        InitializeListHead(&head_);
    }
    // A copy's head would still point into the original's ring of links.
    KInterlockedList(const KInterlockedList&) = delete;
    KInterlockedList& operator=(const KInterlockedList&) = delete;

    void InsertTail(T* item) {
        Lock();
        InsertTailNoLock(item);
        Unlock();
    }
    void InsertHead(T* item) {
        Lock();
        InsertHeadList(&head_, Link(item));
        ++count_;
        Unlock();
    }
    // nullptr when empty.
    T* RemoveHead() {
        Lock();
        // The empty test comes first because the head is not inside a T, so Record must not be
        // applied to it.
        T* item = IsListEmpty(&head_) ? nullptr : Record(RemoveHeadList(&head_));
        if (item) --count_;
        Unlock();
        return item;
    }
    T* RemoveTail() {
        Lock();
        T* item = IsListEmpty(&head_) ? nullptr : Record(RemoveTailList(&head_));
        if (item) --count_;
        Unlock();
        return item;
    }
    // The item must be on this list; nothing here checks that, and count_ drops regardless.
    void Remove(T* item) {
        Lock();
        RemoveNoLock(item);
        Unlock();
    }
    ULONG Count() {
        Lock();
        ULONG n = count_;
        Unlock();
        return n;
    }
    // Takes the lock through Count, so a caller already between Lock and Unlock uses CountNoLock
    // instead.
    bool IsEmpty() { return Count() == 0; }

    // old_irql_ is written once the lock is held, so one member serves all callers in turn.
    void Lock() { old_irql_ = KeAcquireSpinLockRaiseToDpc(&lock_); }
    void Unlock() { KeReleaseSpinLock(&lock_, old_irql_); }
    void InsertTailNoLock(T* item) {
        InsertTailList(&head_, Link(item));
        ++count_;
    }
    void RemoveNoLock(T* item) {
        RemoveEntryList(Link(item));
        --count_;
    }
    T* HeadNoLock() const { return IsListEmpty(&head_) ? nullptr : Record(head_.Flink); }
    T* TailNoLock() const { return IsListEmpty(&head_) ? nullptr : Record(head_.Blink); }
    // A walk that removes items fetches the next one before it removes the current one.
    T* NextNoLock(T* item) const {
        PLIST_ENTRY e = Link(item)->Flink;
        return e == &head_ ? nullptr : Record(e);
    }
    ULONG CountNoLock() const { return count_; }

  private:
    static size_t DefaultOffset() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
        // Compiled only where the default constructor is used, which is why other record types
        // need no such member.
        return offsetof(T, m_ListEntry);
#pragma GCC diagnostic pop
    }
    PLIST_ENTRY Link(T* item) const {
        return reinterpret_cast<PLIST_ENTRY>(reinterpret_cast<char*>(item) + offset_);
    }
    // The inverse of Link: with offset 16, a record at 0x1000 has its link at 0x1010, and
    // subtracting 16 leads back.
    T* Record(PLIST_ENTRY e) const {
        return reinterpret_cast<T*>(reinterpret_cast<char*>(e) - offset_);
    }

    size_t offset_;
    LIST_ENTRY head_;
    KSPIN_LOCK lock_ = 0;
    KIRQL old_irql_ = PASSIVE_LEVEL;
    ULONG count_ = 0;
};
