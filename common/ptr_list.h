// A doubly linked list of pointers, optionally with its own lock. The list
// never owns its items unless told to free them.
#pragma once

#include <cstdint>

struct OsLock;

struct PtrListNode {
    void* Item;
    PtrListNode* Next;
    PtrListNode* Prev;
};

struct PtrList {
    PtrListNode* Head;
    PtrListNode* Tail;
    uint32_t Count;
    OsLock* Lock;  // only for a list created locked
};

// Results of a PtrListForEach function.
constexpr int PTRLIST_STOP = 0x01;
constexpr int PTRLIST_REMOVE = 0x10;
using PtrListForEachFn = int (*)(void* item, void* user);

PtrList* PtrListCreate(int locked);
// 1, or 0 when no node can be had.
int PtrListAppend(PtrList* list, void* item);
// Position of the first node holding item from the head (0 = oldest), -1 when absent.
int PtrListIndexOf(PtrList* list, void* item);
// 1 when a node holding item was unlinked.
int PtrListRemove(PtrList* list, void* item);
void* PtrListRemoveAt(PtrList* list, uint32_t index);
void* PtrListGetAt(PtrList* list, uint32_t index);
uint32_t PtrListGetCount(PtrList* list);
// Calls fn(item, user) from the head, under the list's lock; PTRLIST_REMOVE
// in the result unlinks that node, PTRLIST_STOP ends the walk.
void PtrListForEach(PtrList* list, PtrListForEachFn fn, void* user);
void PtrListClear(PtrList* list);
void PtrListClearAndFree(PtrList* list);  // items freed with OsFree
void PtrListDestroy(PtrList* list);
void PtrListDestroyAndFree(PtrList* list);
