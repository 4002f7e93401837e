// Interlocked operations on shared words and lists.
#pragma once

#include <atomic>
#include <type_traits>

#include "platform/kernel/list_entry.h"
#include "platform/kernel/ntdef.h"
#include "platform/kernel/spin_lock.h"

inline LONG InterlockedIncrement(LONG volatile* p) {
    return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* p) {
    return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
// Returns the previous value.
inline LONG InterlockedExchange(LONG volatile* p, LONG value) {
    return __atomic_exchange_n(p, value, __ATOMIC_SEQ_CST);
}
// Returns the previous value.
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG value) {
    return __atomic_fetch_add(p, value, __ATOMIC_SEQ_CST);
}
// Stores exchange when *p equals comparand; returns the previous value.
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline LONG InterlockedOr(LONG volatile* p, LONG value) {
    return __atomic_fetch_or(p, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(LONG volatile* p, LONG value) {
    return __atomic_fetch_and(p, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID value) {
    return __atomic_exchange_n(p, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

// The same operations on a word declared std::atomic. On the system we
// stand in for, a word that the interlocked operations touch is also read and
// written whole by plain accesses elsewhere (aligned words are, and its
// compiler gives a volatile word's reads acquire and its writes release
// order); here such a word is a std::atomic, so that every access to it is
// atomic, and these overloads keep the driver's calls as they are.
inline LONG InterlockedIncrement(std::atomic<LONG>* p) {
    return ++*p;
}
inline LONG InterlockedDecrement(std::atomic<LONG>* p) {
    return --*p;
}
inline LONG InterlockedExchange(std::atomic<LONG>* p, LONG value) {
    return p->exchange(value);
}
inline LONG InterlockedExchangeAdd(std::atomic<LONG>* p, LONG value) {
    return p->fetch_add(value);
}
inline LONG InterlockedCompareExchange(std::atomic<LONG>* p, LONG exchange, LONG comparand) {
    p->compare_exchange_strong(comparand, exchange);
    return comparand;
}
inline LONG InterlockedOr(std::atomic<LONG>* p, LONG value) {
    return p->fetch_or(value);
}
inline LONG InterlockedAnd(std::atomic<LONG>* p, LONG value) {
    return p->fetch_and(value);
}

// Whole reads and writes of a word that other processors change, as the
// kernel's ReadAcquire and WriteRelease (and their no-fence forms) make them:
// for words that stay plain in their structure.
template <class T>
inline T ReadAcquire(const volatile T* p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <class T>
inline T ReadNoFence(const volatile T* p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}
template <class T>
inline void WriteRelease(volatile T* p, std::type_identity_t<T> value) {
    __atomic_store_n(p, value, __ATOMIC_RELEASE);
}
template <class T>
inline void WriteNoFence(volatile T* p, std::type_identity_t<T> value) {
    __atomic_store_n(p, value, __ATOMIC_RELAXED);
}

// List operations under a spin lock, callable up to DISPATCH_LEVEL. The
// insert forms return the previous first (last) entry, or nullptr when the
// list was empty; the remove form returns nullptr for an empty list.
PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock);
PSINGLE_LIST_ENTRY ExInterlockedPushEntryList(PSINGLE_LIST_ENTRY head, PSINGLE_LIST_ENTRY entry,
                                              PKSPIN_LOCK lock);
PSINGLE_LIST_ENTRY ExInterlockedPopEntryList(PSINGLE_LIST_ENTRY head, PKSPIN_LOCK lock);
