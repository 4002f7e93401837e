// System threads and the kernel's worker thread.
//
// PsCreateSystemThread runs a routine on a thread of its own at
// PASSIVE_LEVEL and hands back a handle; the thread object (reached with
// ObReferenceObjectByHandle(..., *PsThreadType, ...)) is signalled when the
// routine ends, so a driver stops its thread cleanly by telling it to stop
// and waiting on that object. PsTerminateSystemThread ends the calling
// system thread at once.
//
// Work items queued with ExQueueWorkItem run one after another on the
// kernel's worker thread at PASSIVE_LEVEL.
#pragma once

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/list_entry.h"
#include "platform/kernel/ntdef.h"
#include "platform/kernel/object.h"

using PKSTART_ROUTINE = void (*)(PVOID start_context);

struct CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
};
using PCLIENT_ID = CLIENT_ID*;

// The thread object; waitable (signalled once the thread has ended).
struct ETHREAD {
    DISPATCHER_HEADER Header;
    PKSTART_ROUTINE StartRoutine;
    PVOID StartContext;
    NTSTATUS ExitStatus;
    BOOLEAN SystemThread;  // FALSE for a thread that the layer did not start
    HANDLE UniqueThread;
};
using PETHREAD = ETHREAD*;
using PKTHREAD = ETHREAD*;
extern POBJECT_TYPE* PsThreadType;

NTSTATUS PsCreateSystemThread(PHANDLE thread_handle, ACCESS_MASK access,
                              POBJECT_ATTRIBUTES attributes, HANDLE process_handle,
                              PCLIENT_ID client_id, PKSTART_ROUTINE start_routine,
                              PVOID start_context);
// Ends the calling system thread (STATUS_INVALID_PARAMETER, and nothing
// else, on a thread that the layer did not start).
NTSTATUS PsTerminateSystemThread(NTSTATUS exit_status);
// The calling thread's object (threads that the layer did not start get one
// too, kept while they live).
PETHREAD PsGetCurrentThread();
// The mode of the request the calling thread is serving: KernelMode unless
// set with mirel::kernel::SetPreviousMode (by the code that hands a user-mode
// program's request to a driver).
KPROCESSOR_MODE ExGetPreviousMode();
PKTHREAD KeGetCurrentThread();
HANDLE PsGetCurrentThreadId();
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);

enum WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1, HyperCriticalWorkQueue = 2 };
using PWORKER_THREAD_ROUTINE = void (*)(PVOID parameter);
struct WORK_QUEUE_ITEM {
    LIST_ENTRY List;
    PWORKER_THREAD_ROUTINE WorkerRoutine;
    PVOID Parameter;
};
using PWORK_QUEUE_ITEM = WORK_QUEUE_ITEM*;

inline void ExInitializeWorkItem(PWORK_QUEUE_ITEM item, PWORKER_THREAD_ROUTINE routine,
                                 PVOID parameter) {
    item->List.Flink = nullptr;
    item->WorkerRoutine = routine;
    item->Parameter = parameter;
}
// Callable up to DISPATCH_LEVEL; the item must stay valid until it runs.
void ExQueueWorkItem(PWORK_QUEUE_ITEM item, WORK_QUEUE_TYPE queue_type);

namespace mirel::kernel {

// Waits (at PASSIVE_LEVEL) until every queued work item has run, including
// items queued meanwhile. Returns at once on the worker thread itself.
void FlushWorkQueue();
// Sets the calling thread's previous mode; returns the one before.
KPROCESSOR_MODE SetPreviousMode(KPROCESSOR_MODE mode);
// System threads still running (for clean-stop checks in tests).
ULONG SystemThreadsRunning();

}  // namespace mirel::kernel
