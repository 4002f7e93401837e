// Dispatcher objects and waits: events, mutexes, semaphores, fast mutexes.
//
// Every waitable object starts with a DISPATCHER_HEADER. Signalling an
// object satisfies its waiters at once, in the order they began to wait
// (a synchronization event, a mutex or a semaphore unit goes to one waiter
// only). Waits run on platform/clock: on the virtual clock a time-out ends
// when a test advances time past it.
//
// IRQL rules: a wait with a time-out other than zero needs APC_LEVEL or
// below; setting an event or releasing a semaphore or mutex works up to
// DISPATCH_LEVEL. A wait at a forbidden level is reported as an IRQL
// violation and returns STATUS_UNSUCCESSFUL without waiting.
#pragma once

#include "platform/kernel/list_entry.h"
#include "platform/kernel/ntdef.h"
#include "platform/kernel/object.h"

enum KOBJECTS : UCHAR {
    EventNotificationObject = 0,
    EventSynchronizationObject = 1,
    MutantObject = 2,
    SemaphoreObject = 5,
    ThreadObject = 6,
    TimerNotificationObject = 8,
    TimerSynchronizationObject = 9,
};

struct DISPATCHER_HEADER {
    UCHAR Type;  // KOBJECTS
    UCHAR Spare[3];
    LONG SignalState;
    LIST_ENTRY WaitListHead;  // KWAIT_BLOCKs of the threads waiting on it
};

struct KWAIT_BLOCK {
    LIST_ENTRY WaitListEntry;
    PVOID Thread;  // the wait in progress
    DISPATCHER_HEADER* Object;
    USHORT WaitKey;
};
using PKWAIT_BLOCK = KWAIT_BLOCK*;
constexpr ULONG MAXIMUM_WAIT_OBJECTS = 64;

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
enum WAIT_TYPE { WaitAll = 0, WaitAny = 1 };
enum KWAIT_REASON { Executive = 0, UserRequest = 6, WrQueue = 15 };
using KPRIORITY_INCREMENT = LONG;
constexpr LONG IO_NO_INCREMENT = 0;
constexpr LONG EVENT_INCREMENT = 1;

struct KEVENT {
    DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

struct KMUTANT {
    DISPATCHER_HEADER Header;
    ULONG_PTR OwnerThread;  // token of the owning thread, 0 when free
};
using KMUTEX = KMUTANT;
using PKMUTEX = KMUTANT*;

struct KSEMAPHORE {
    DISPATCHER_HEADER Header;
    LONG Limit;
};
using PKSEMAPHORE = KSEMAPHORE*;

struct FAST_MUTEX {
    LONG Count;  // 1 free, <= 0 taken
    ULONG_PTR Owner;
    ULONG Contention;
    KEVENT Event;
    ULONG OldIrql;
};
using PFAST_MUTEX = FAST_MUTEX*;

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
// Return the previous signal state.
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
LONG KeResetEvent(PRKEVENT event);
void KeClearEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);
// Satisfies the current waiters and leaves the event not signalled.
LONG KePulseEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);

void KeInitializeMutex(PKMUTEX mutex, ULONG level);
// Returns the previous signal state; releasing a mutex that the caller does
// not own is fatal.
LONG KeReleaseMutex(PKMUTEX mutex, BOOLEAN wait);
LONG KeReadStateMutex(PKMUTEX mutex);

void KeInitializeSemaphore(PKSEMAPHORE semaphore, LONG count, LONG limit);
// Returns the previous count; going over the limit is fatal.
LONG KeReleaseSemaphore(PKSEMAPHORE semaphore, KPRIORITY increment, LONG adjustment, BOOLEAN wait);
LONG KeReadStateSemaphore(PKSEMAPHORE semaphore);

// STATUS_SUCCESS (STATUS_WAIT_0), or STATUS_TIMEOUT. timeout follows the
// due-time rules of KeSetTimer; nullptr waits for ever, 0 only tests.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout);
// WaitAny returns STATUS_WAIT_0 + the index of the object that satisfied it.
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE wait_type,
                                  KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                                  PLARGE_INTEGER timeout, PKWAIT_BLOCK wait_block_array);
inline NTSTATUS KeWaitForMutexObject(PKMUTEX mutex, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                                     BOOLEAN alertable, PLARGE_INTEGER timeout) {
    return KeWaitForSingleObject(mutex, reason, mode, alertable, timeout);
}
// Sleeps on the clock for interval (relative when negative).
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);

// Fast mutexes raise to APC_LEVEL while held.
void ExInitializeFastMutex(PFAST_MUTEX mutex);
void ExAcquireFastMutex(PFAST_MUTEX mutex);
void ExReleaseFastMutex(PFAST_MUTEX mutex);
BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX mutex);
// Forms that leave the IRQL alone.
void ExAcquireFastMutexUnsafe(PFAST_MUTEX mutex);
void ExReleaseFastMutexUnsafe(PFAST_MUTEX mutex);

// Event objects reached through handles (as a program's event handed to a
// driver is); referenced with ObReferenceObjectByHandle(..., *ExEventObjectType, ...).
extern POBJECT_TYPE* ExEventObjectType;
NTSTATUS ZwCreateEvent(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                       EVENT_TYPE type, BOOLEAN initial_state);

namespace mirel::kernel {

// For the other waitable objects of the layer (timers, threads).
void InitializeDispatcherHeader(DISPATCHER_HEADER* header, UCHAR type, LONG signal_state);
// Sets the signal state and satisfies waiters; returns the previous state.
LONG SetSignalState(DISPATCHER_HEADER* header, LONG signal_state);
LONG ReadSignalState(DISPATCHER_HEADER* header);

}  // namespace mirel::kernel
