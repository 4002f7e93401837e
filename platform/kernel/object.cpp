/*
 * Keeps reference-counted objects, each with a header just in front of the body that callers see,
 * and a process-wide table of handles to them. The creator owns the first reference and each table
 * entry owns one more; the object is deleted when the last one goes, on the spot or through a work
 * item. The counts are atomic and need no lock, while the table is used under g_handles_mutex.
 */
#include "platform/kernel/object.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "platform/kernel/irql.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/system_thread.h"

namespace {

constexpr ULONG kObjectTag = PoolTag("ObjT");
constexpr ULONG kObjectMagic = 0x4A424F4B;

// The alignment also rounds the size up to a multiple of 16, so the body behind the header is as
// well aligned as the header.
struct alignas(16) ObjectHeader {
    std::atomic<LONG_PTR> pointer_count;
    POBJECT_TYPE type;
    WORK_QUEUE_ITEM delete_item;  // deferred deletion at PASSIVE_LEVEL
    ULONG magic;
};

// Steps back from the body to its header and stops the process if the mark is not there, rather
// than count in foreign memory.
ObjectHeader* HeaderOf(PVOID body) {
    auto* h = static_cast<ObjectHeader*>(body) - 1;
    if (h->magic != kObjectMagic) {
        std::fprintf(stderr, "object manager: %p is not a live object\n", body);
        std::abort();
    }
    return h;
}

void DeleteNow(ObjectHeader* h) {
    PVOID body = h + 1;
    // Runs while the header is still intact, so the type's routine may still use the body as an
    // object.
    if (h->type->Delete) h->type->Delete(body);
    h->magic = 0;
    h->~ObjectHeader();
    ExFreePoolWithTag(h, kObjectTag);
}

void DeferredDelete(PVOID parameter) {
    DeleteNow(static_cast<ObjectHeader*>(parameter));
}

// The handle table lives as long as the process: a kernel thread still
// running at exit (a driver never unloaded) may look a handle up then.
std::mutex& g_handles_mutex = *new std::mutex;
std::vector<PVOID>& g_handles =
    *new std::vector<PVOID>;  // index i is handle (i + 1) * 4; nullptr when free

// Call with g_handles_mutex held: the result points into the vector, which may move when it grows.
// Handle 8 is index 1; 0 and 6 are turned down.
PVOID* Slot(HANDLE handle) {
    auto value = reinterpret_cast<ULONG_PTR>(handle);
    if (value == 0 || value % 4 != 0) return nullptr;
    size_t index = value / 4 - 1;
    if (index >= g_handles.size() || g_handles[index] == nullptr) return nullptr;
    return &g_handles[index];
}

}  // namespace

LONG_PTR ObReferenceObject(PVOID object) {
    return ++HeaderOf(object)->pointer_count;
}

LONG_PTR ObDereferenceObject(PVOID object) {
    ObjectHeader* h = HeaderOf(object);
    // Decides by the result of the decrement itself, so only one thread can see 0 and delete.
    LONG_PTR left = --h->pointer_count;
    if (left < 0) {
        std::fprintf(stderr, "object manager: %p dereferenced once too often\n", object);
        std::abort();
    }
    if (left > 0) return left;
    if (h->type->DeleteAtPassive && KeGetCurrentIrql() > PASSIVE_LEVEL) {
        // The work item lies in the header, so deferring a deletion needs no allocation that could
        // fail.
        ExInitializeWorkItem(&h->delete_item, DeferredDelete, h);
        ExQueueWorkItem(&h->delete_item, DelayedWorkQueue);
    } else {
        DeleteNow(h);
    }
    return 0;
}

// The caller must already hold a reference that keeps object alive. A null type skips the type
// check; access and mode are ignored.
NTSTATUS ObReferenceObjectByPointer(PVOID object, ACCESS_MASK, POBJECT_TYPE type, KPROCESSOR_MODE) {
    if (type != nullptr && HeaderOf(object)->type != type) return STATUS_OBJECT_TYPE_MISMATCH;
    ObReferenceObject(object);
    return STATUS_SUCCESS;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE type, KPROCESSOR_MODE,
                                   PVOID* object, PVOID) {
    *object = nullptr;
    if (!mirel::kernel::CheckIrqlAtMost(APC_LEVEL, "ObReferenceObjectByHandle"))
        return STATUS_UNSUCCESSFUL;
    // Held until the reference is taken; otherwise a ZwClose on another thread could drop the last
    // one between lookup and count.
    std::lock_guard<std::mutex> lock(g_handles_mutex);
    PVOID* slot = Slot(handle);
    if (slot == nullptr) return STATUS_INVALID_HANDLE;
    if (type != nullptr && HeaderOf(*slot)->type != type) return STATUS_OBJECT_TYPE_MISMATCH;
    ObReferenceObject(*slot);
    *object = *slot;
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle) {
    if (!mirel::kernel::CheckIrqlAtMost(APC_LEVEL, "ZwClose")) return STATUS_UNSUCCESSFUL;
    PVOID object;
    {
        std::lock_guard<std::mutex> lock(g_handles_mutex);
        PVOID* slot = Slot(handle);
        if (slot == nullptr) return STATUS_INVALID_HANDLE;
        object = *slot;
        *slot = nullptr;
    }
    // Done after the lock is released: this may run the type's Delete routine, and closing a
    // handle there would lock the same mutex again.
    ObDereferenceObject(object);
    return STATUS_SUCCESS;
}

namespace mirel::kernel {

// Returns a zeroed body with a count of 1, or null when the pool has no memory.
PVOID ObCreateObject(POBJECT_TYPE type, SIZE_T body_size) {
    void* memory =
        ExAllocatePoolWithTag(NonPagedPool, sizeof(ObjectHeader) + body_size, kObjectTag);
    if (memory == nullptr) return nullptr;
    auto* h = new (memory) ObjectHeader;
    h->pointer_count = 1;
    h->type = type;
    h->magic = kObjectMagic;
    PVOID body = h + 1;
    RtlZeroMemory(body, body_size);
    return body;
}

NTSTATUS ObInsertHandle(PVOID object, PHANDLE handle) {
    // The handle's own reference; the creator still has to drop its first one.
    ObReferenceObject(object);
    std::lock_guard<std::mutex> lock(g_handles_mutex);
    // Takes the first free slot, so the value of a closed handle can come back for another object.
    // Index 0 gives handle 4.
    size_t index = 0;
    while (index < g_handles.size() && g_handles[index] != nullptr) ++index;
    if (index == g_handles.size()) g_handles.push_back(nullptr);
    g_handles[index] = object;
    *handle = reinterpret_cast<HANDLE>((index + 1) * 4);
    return STATUS_SUCCESS;
}

POBJECT_TYPE ObGetObjectType(PVOID object) {
    return HeaderOf(object)->type;
}

// A snapshot: other threads may change the count before the caller looks at it.
LONG_PTR ObGetPointerCount(PVOID object) {
    return HeaderOf(object)->pointer_count.load();
}

ULONG ObHandlesOpen() {
    std::lock_guard<std::mutex> lock(g_handles_mutex);
    ULONG n = 0;
    for (PVOID p : g_handles)
        if (p != nullptr) ++n;
    return n;
}

}  // namespace mirel::kernel
