/*
 * Builds the interlocked list calls from the plain list operations by running each as a lambda
 * under the caller's spin lock. The emptiness test, the change and the choice of the returned
 * entry thus form one step for all users of the same lock.
 */
#include "platform/kernel/interlocked.h"

namespace {

// Runs f under lock (raising to DISPATCH_LEVEL) and returns its result.
template <class F>
auto UnderLock(PKSPIN_LOCK lock, F f) {
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    auto result = f();
    KeReleaseSpinLock(lock, old);
    return result;
}

}  // namespace

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
    return UnderLock(lock, [&] {
        // Read before the insert changes Flink. An empty list's head points to itself, so that
        // case is turned into nullptr.
        PLIST_ENTRY first = IsListEmpty(head) ? nullptr : head->Flink;
        InsertHeadList(head, entry);
        return first;
    });
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
    return UnderLock(lock, [&] {
        PLIST_ENTRY last = IsListEmpty(head) ? nullptr : head->Blink;
        InsertTailList(head, entry);
        return last;
    });
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock) {
    return UnderLock(lock, [&] { return IsListEmpty(head) ? nullptr : RemoveHeadList(head); });
}

PSINGLE_LIST_ENTRY ExInterlockedPushEntryList(PSINGLE_LIST_ENTRY head, PSINGLE_LIST_ENTRY entry,
                                              PKSPIN_LOCK lock) {
    return UnderLock(lock, [&] {
        // No emptiness test needed: an empty single list already has nullptr in Next.
        PSINGLE_LIST_ENTRY first = head->Next;
        PushEntryList(head, entry);
        return first;
    });
}

PSINGLE_LIST_ENTRY ExInterlockedPopEntryList(PSINGLE_LIST_ENTRY head, PKSPIN_LOCK lock) {
    return UnderLock(lock, [&] { return PopEntryList(head); });
}
