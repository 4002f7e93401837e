// The driver kit's FIFOs: KFifo, a ring of fixed-size items, and
// KLockableFifo, the same with its own spin lock.
//
// A FIFO made for n items holds n items. Its storage is the caller's or
// comes from the pool (cleared to zero); items are copied bytewise, so T
// must be trivially copyable. Nothing allocates after creation.
#pragma once

#include <algorithm>
#include <type_traits>

#include "platform/kernel/ntdef.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/spin_lock.h"

template <class T>
class KFifo {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    KFifo() = default;
    explicit KFifo(ULONG n_items, POOL_TYPE pool = NonPagedPool, T* storage = nullptr) {
        Initialize(n_items, pool, storage);
    }
    ~KFifo() { Invalidate(); }
    KFifo(const KFifo&) = delete;
    KFifo& operator=(const KFifo&) = delete;

    // False (and no FIFO) when the pool refuses the storage.
    bool Initialize(ULONG n_items, POOL_TYPE pool = NonPagedPool, T* storage = nullptr) {
        Invalidate();
        if (n_items == 0) return false;
        if (storage == nullptr) {
            storage = static_cast<T*>(
                ExAllocatePoolWithTag(pool, sizeof(T) * static_cast<SIZE_T>(n_items), kTag));
            if (storage == nullptr) return false;
            RtlZeroMemory(storage, sizeof(T) * static_cast<SIZE_T>(n_items));
            owns_ = true;
        }
        items_ = storage;
        capacity_ = n_items;
        head_ = count_ = 0;
        return true;
    }
    void Invalidate() {
        if (owns_) ExFreePoolWithTag(items_, kTag);
        items_ = nullptr;
        owns_ = false;
        capacity_ = head_ = count_ = 0;
    }
    bool IsValid() const { return items_ != nullptr; }

    // Copies up to n items in; returns how many fitted.
    ULONG Write(const T* items, ULONG n) {
        n = std::min(n, capacity_ - count_);
        ULONG tail = (head_ + count_) % (capacity_ ? capacity_ : 1);
        ULONG first = std::min(n, capacity_ - tail);
        Copy(items_ + tail, items, first);
        Copy(items_, items + first, n - first);
        count_ += n;
        return n;
    }
    bool Write(const T& item) { return Write(&item, 1) == 1; }
    // Copies up to n items out, oldest first; returns how many.
    ULONG Read(T* items, ULONG n) {
        n = Peek(items, n);
        head_ = capacity_ ? (head_ + n) % capacity_ : 0;
        count_ -= n;
        return n;
    }
    bool Read(T& item) { return Read(&item, 1) == 1; }
    // As Read, without taking the items.
    ULONG Peek(T* items, ULONG n) const {
        n = std::min(n, count_);
        ULONG first = std::min(n, capacity_ - head_);
        Copy(items, items_ + head_, first);
        Copy(items + first, items_, n - first);
        return n;
    }
    void Flush() { head_ = count_ = 0; }

    ULONG NumberOfItemsAvailableForRead() const { return count_; }
    ULONG NumberOfItemsAvailableForWrite() const { return capacity_ - count_; }
    ULONG Capacity() const { return capacity_; }
    bool IsEmpty() const { return count_ == 0; }
    bool IsFull() const { return count_ == capacity_; }

  private:
    static constexpr ULONG kTag = PoolTag("KFif");
    static void Copy(T* d, const T* s, ULONG n) {
        if (n) RtlCopyMemory(d, s, sizeof(T) * static_cast<SIZE_T>(n));
    }

    T* items_ = nullptr;
    bool owns_ = false;
    ULONG capacity_ = 0;
    ULONG head_ = 0;
    ULONG count_ = 0;
};

template <class T>
class KLockableFifo : public KFifo<T> {
  public:
    KLockableFifo() = default;
    explicit KLockableFifo(ULONG n_items, POOL_TYPE pool = NonPagedPool, T* storage = nullptr)
        : KFifo<T>(n_items, pool, storage) {}

    // Holds the FIFO's spin lock (raising to DISPATCH_LEVEL).
    void Lock() { old_irql_ = KeAcquireSpinLockRaiseToDpc(&lock_); }
    void Unlock() { KeReleaseSpinLock(&lock_, old_irql_); }

    // One operation each under the lock.
    ULONG LockedWrite(const T* items, ULONG n) {
        Lock();
        n = this->Write(items, n);
        Unlock();
        return n;
    }
    ULONG LockedRead(T* items, ULONG n) {
        Lock();
        n = this->Read(items, n);
        Unlock();
        return n;
    }
    ULONG LockedCount() {
        Lock();
        ULONG n = this->NumberOfItemsAvailableForRead();
        Unlock();
        return n;
    }
    void LockedFlush() {
        Lock();
        this->Flush();
        Unlock();
    }

  private:
    KSPIN_LOCK lock_ = 0;
    KIRQL old_irql_ = PASSIVE_LEVEL;
};
