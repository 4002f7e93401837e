/*
 * Wraps heap memory, sleeping, locks and events for the rest of the program. The lock, event and
 * wait calls answer with OsStatus codes and turn away a null lock or handle before it is used.
 * Memory comes from calloc and goes back through OsFree, while locks are made with new and go back
 * through OsLockDestroy.
 */
#include "common/os_layer.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/clock/clock.h"
#include "platform/win32/event.h"

struct OsLock {
    std::recursive_mutex mutex;
};

void* OsMalloc(size_t size) {
    // calloc may answer null for a zero size, so one byte is asked for and null only ever means
    // that memory ran out.
    return std::calloc(1, size == 0 ? 1 : size);
}

void OsFree(void* p) {
    std::free(p);
}

void OsSleep(uint32_t milliseconds) {
    // Widened before multiplying: 5000 ms is 5,000,000,000 ns, more than 32 bits hold.
    mirel::clock::SleepNs(static_cast<int64_t>(milliseconds) * 1'000'000);
}

char* OsStrDup(const char* text) {
    if (text == nullptr || text[0] == '\0') return nullptr;
    size_t n = std::strlen(text) + 1;
    char* copy = static_cast<char*>(OsMalloc(n));
    if (copy != nullptr) std::memcpy(copy, text, n);
    return copy;
}

OsLock* OsLockCreate() {
    return new (std::nothrow) OsLock;
}

int OsLockAcquire(OsLock* lock) {
    if (lock == nullptr) return OS_STATUS_BAD_ARGUMENT;
    lock->mutex.lock();
    return OS_STATUS_OK;
}

int OsLockRelease(OsLock* lock) {
    if (lock == nullptr) return OS_STATUS_BAD_ARGUMENT;
    // The caller must be the thread that holds the mutex, once for each acquire.
    lock->mutex.unlock();
    return OS_STATUS_OK;
}

int OsLockDestroy(OsLock* lock) {
    if (lock == nullptr) return OS_STATUS_BAD_ARGUMENT;
    delete lock;
    return OS_STATUS_OK;
}

HANDLE OsEventCreate() {
    return CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

int OsEventSet(HANDLE event) {
    if (event == nullptr) return OS_STATUS_BAD_ARGUMENT;
    return SetEvent(event) ? OS_STATUS_OK : OS_STATUS_WRONG_STATE;
}

int OsEventReset(HANDLE event) {
    if (event == nullptr) return OS_STATUS_BAD_ARGUMENT;
    return ResetEvent(event) ? OS_STATUS_OK : OS_STATUS_WRONG_STATE;
}

int OsWaitObject(HANDLE handle, uint32_t milliseconds) {
    if (handle == nullptr) return OS_STATUS_BAD_ARGUMENT;
    switch (WaitForSingleObject(handle, milliseconds)) {
        case WAIT_OBJECT_0:
            return OS_STATUS_OK;
        case WAIT_TIMEOUT:
            return OS_STATUS_TIMEOUT;
        default:
            return OS_STATUS_WAIT_FAILED;
    }
}

int OsCloseHandle(HANDLE handle) {
    if (handle == nullptr) return OS_STATUS_BAD_ARGUMENT;
    CloseHandle(handle);
    return OS_STATUS_OK;
}
