/*
 * Keeps a doubly linked list of pointers, with its own lock if asked for at creation. The public
 * functions turn away a null list and hold a ListGuard while they touch the links; the helpers
 * Unlink, NodeAt and ClearLocked rely on their caller for that. The list and its nodes come
 * zero-filled from OsMalloc, so they start out with null links and a count of 0.
 */
#include "common/ptr_list.h"

#include "common/os_layer.h"

namespace {

// Holds the list's lock for a scope and does nothing for a list made without one. A copy would
// release the lock twice, so copying is ruled out.
class ListGuard {
  public:
    explicit ListGuard(PtrList* list) : lock_(list->Lock) {
        if (lock_ != nullptr) OsLockAcquire(lock_);
    }
    ~ListGuard() {
        if (lock_ != nullptr) OsLockRelease(lock_);
    }
    ListGuard(const ListGuard&) = delete;
    ListGuard& operator=(const ListGuard&) = delete;

  private:
    OsLock* lock_;
};

// Where a neighbour is missing, Head or Tail is moved instead, so removing the only node leaves
// both null. The node is freed here, so callers must read what they need from it first.
void Unlink(PtrList* list, PtrListNode* node) {
    (node->Prev != nullptr ? node->Prev->Next : list->Head) = node->Next;
    (node->Next != nullptr ? node->Next->Prev : list->Tail) = node->Prev;
    --list->Count;
    OsFree(node);
}

PtrListNode* NodeAt(PtrList* list, uint32_t index) {
    // Keeps the walk below from running off the end.
    if (index >= list->Count) return nullptr;
    PtrListNode* n = list->Head;
    while (index-- > 0) n = n->Next;
    return n;
}

void ClearLocked(PtrList* list, bool free_items) {
    while (list->Head != nullptr) {
        // The item goes first, because Unlink frees the node that points to it.
        if (free_items) OsFree(list->Head->Item);
        Unlink(list, list->Head);
    }
}

}  // namespace

PtrList* PtrListCreate(int locked) {
    PtrList* list = static_cast<PtrList*>(OsMalloc(sizeof(PtrList)));
    if (list == nullptr) return nullptr;
    if (locked != 0) {
        list->Lock = OsLockCreate();
        if (list->Lock == nullptr) {
            OsFree(list);
            return nullptr;
        }
    }
    return list;
}

int PtrListAppend(PtrList* list, void* item) {
    if (list == nullptr) return 0;
    PtrListNode* node = static_cast<PtrListNode*>(OsMalloc(sizeof(PtrListNode)));
    if (node == nullptr) return 0;
    node->Item = item;
    // The node is allocated before the lock is taken, which keeps the locked stretch short.
    ListGuard guard(list);
    node->Prev = list->Tail;
    (list->Tail != nullptr ? list->Tail->Next : list->Head) = node;
    list->Tail = node;
    ++list->Count;
    return 1;
}

int PtrListIndexOf(PtrList* list, void* item) {
    if (list == nullptr) return -1;
    ListGuard guard(list);
    int i = 0;
    for (PtrListNode* n = list->Head; n != nullptr; n = n->Next, ++i) {
        // Compares the pointers, not what they point to; of duplicates the first counts.
        if (n->Item == item) return i;
    }
    return -1;
}

int PtrListRemove(PtrList* list, void* item) {
    if (list == nullptr) return 0;
    ListGuard guard(list);
    for (PtrListNode* n = list->Head; n != nullptr; n = n->Next) {
        if (n->Item == item) {
            Unlink(list, n);
            return 1;
        }
    }
    return 0;
}

void* PtrListRemoveAt(PtrList* list, uint32_t index) {
    if (list == nullptr) return nullptr;
    ListGuard guard(list);
    PtrListNode* n = NodeAt(list, index);
    if (n == nullptr) return nullptr;
    void* item = n->Item;
    Unlink(list, n);
    return item;
}

void* PtrListGetAt(PtrList* list, uint32_t index) {
    if (list == nullptr) return nullptr;
    ListGuard guard(list);
    PtrListNode* n = NodeAt(list, index);
    // A stored null item looks the same as an index out of range.
    return n != nullptr ? n->Item : nullptr;
}

uint32_t PtrListGetCount(PtrList* list) {
    if (list == nullptr) return 0;
    ListGuard guard(list);
    return list->Count;
}

void PtrListForEach(PtrList* list, PtrListForEachFn fn, void* user) {
    if (list == nullptr || fn == nullptr) return;
    // Held through the callbacks; the lock is recursive, so a callback may call the list's
    // functions on this thread.
    ListGuard guard(list);
    PtrListNode* n = list->Head;
    while (n != nullptr) {
        // Saved before the call because Unlink frees n. A callback must not itself remove the
        // following item, or next would point to freed memory.
        PtrListNode* next = n->Next;
        int r = fn(n->Item, user);
        if ((r & PTRLIST_REMOVE) != 0) Unlink(list, n);
        if ((r & PTRLIST_STOP) != 0) break;
        n = next;
    }
}

void PtrListClear(PtrList* list) {
    if (list == nullptr) return;
    ListGuard guard(list);
    ClearLocked(list, false);
}

void PtrListClearAndFree(PtrList* list) {
    if (list == nullptr) return;
    ListGuard guard(list);
    ClearLocked(list, true);
}

void PtrListDestroy(PtrList* list) {
    if (list == nullptr) return;
    PtrListClear(list);
    // PtrListClear has released the lock by now, and no other thread may still use the list.
    // Without a lock this call gets null and does nothing.
    OsLockDestroy(list->Lock);
    OsFree(list);
}

void PtrListDestroyAndFree(PtrList* list) {
    if (list == nullptr) return;
    PtrListClearAndFree(list);
    OsLockDestroy(list->Lock);
    OsFree(list);
}
