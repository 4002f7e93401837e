// The thin operating-system layer under the bus, the pipes and the I/O
// manager: memory, time, locks, events and waits, with OsStatus results.
// Threads are in os_thread.h, lists in ptr_list.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32/handle_table.h"

// OsStatus results.
constexpr int OS_STATUS_OK = 0;
constexpr int OS_STATUS_BAD_ARGUMENT = 1;
constexpr int OS_STATUS_NO_MEMORY = 2;    // creation failed or no memory
constexpr int OS_STATUS_WRONG_STATE = 4;  // or a system call failed
constexpr int OS_STATUS_TIMEOUT = 5;
constexpr int OS_STATUS_NOT_FOUND = 7;
constexpr int OS_STATUS_NO_PIPE_INSTANCE = 8;
constexpr int OS_STATUS_WAIT_FAILED = 10;

// Zero-filled heap memory; OsFree takes null.
void* OsMalloc(size_t size);
void OsFree(void* p);
void OsSleep(uint32_t milliseconds);
// A heap copy of text (free with OsFree); null for a null or empty text.
char* OsStrDup(const char* text);

// A lock a thread may take again while it holds it.
struct OsLock;
OsLock* OsLockCreate();
int OsLockAcquire(OsLock* lock);
int OsLockRelease(OsLock* lock);
int OsLockDestroy(OsLock* lock);

// An unnamed manual-reset event, not signalled; null on failure.
HANDLE OsEventCreate();
int OsEventSet(HANDLE event);
int OsEventReset(HANDLE event);
// 0 signalled, 5 time-out, 10 any other outcome, 1 for null.
int OsWaitObject(HANDLE handle, uint32_t milliseconds);
int OsCloseHandle(HANDLE handle);
