// Deferred procedure calls and kernel timers.
//
// DPCs run one at a time, in the order queued, on the layer's DPC thread at
// DISPATCH_LEVEL. Timers count on platform/clock: on the real clock a timer
// thread expires them; on the virtual clock they expire on the thread that
// advances time, in due order, and that thread waits for the DPC of each
// expiry to have run before it goes on. So after mirel::clock::Advance
// returns, every timer due by then has fired and its DPC has run (unless the
// advancing thread is the DPC thread itself or runs at DISPATCH_LEVEL). While
// it waits, a DPC that polls the clock (mirel::kernel::PollPass) advances it
// in the waiting thread's place, so the time it stalls passes; the timers
// due meanwhile fire and queue their DPCs behind it.
// A periodic timer fires once for each period that the advance covers; a
// timer that a DPC sets again counts from the clock's time, which during an
// advance is already its end, so tests advance in steps no longer than the
// shortest interval they want to see exactly.
#pragma once

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/list_entry.h"
#include "platform/kernel/ntdef.h"

struct KDPC;
using PKDPC = KDPC*;
using PKDEFERRED_ROUTINE = void (*)(PKDPC dpc, PVOID deferred_context, PVOID system_argument1,
                                    PVOID system_argument2);

struct KDPC {
    UCHAR Type;
    UCHAR Importance;
    USHORT Number;
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    BOOLEAN Inserted;  // in the DPC queue (guarded by the queue's lock)
};
using PRKDPC = KDPC*;

enum KDPC_IMPORTANCE { LowImportance = 0, MediumImportance = 1, HighImportance = 2 };

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
// FALSE when the DPC is queued already (it then runs once, with the
// arguments of the first queuing).
BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID system_argument1, PVOID system_argument2);
// TRUE when the DPC was queued and is now taken out.
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc);
// Waits (PASSIVE_LEVEL) until every DPC queued so far has run.
void KeFlushQueuedDpcs();
void KeSetImportanceDpc(PRKDPC dpc, KDPC_IMPORTANCE importance);
void KeSetTargetProcessorDpc(PRKDPC dpc, CCHAR number);

enum TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 };

struct KTIMER {
    DISPATCHER_HEADER Header;
    int64_t DueNs;  // platform/clock time of the next expiry
    LIST_ENTRY TimerListEntry;
    PKDPC Dpc;
    LONG Period;  // ms; 0 for a one-shot timer
    BOOLEAN Inserted;
};
using PKTIMER = KTIMER*;

void KeInitializeTimer(PKTIMER timer);
void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type);
// due_time: negative relative in 100 ns units, positive absolute system time.
// Returns TRUE when the timer was set already (it is set anew).
BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER due_time, PKDPC dpc);
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER due_time, LONG period_ms, PKDPC dpc);
// TRUE when the timer was set (it is then taken out before expiring).
BOOLEAN KeCancelTimer(PKTIMER timer);
BOOLEAN KeReadStateTimer(PKTIMER timer);

namespace mirel::kernel {

// True on the DPC thread (and on a thread while it runs DPCs for OwnDpcs).
bool IsDpcThread();

// The DPCs a thread queues, run by that thread, as a processor runs the DPCs
// its own interrupt queued: while an OwnDpcs lives, the DPCs the thread
// queues do not wake the DPC thread, and its end runs every DPC queued so far
// on this thread, at DISPATCH_LEVEL, in queue order and one at a time with
// the DPC thread (a DPC that thread is running is waited for). So a thread
// that completes requests hands their DPCs over without a thread switch.
// On the real clock, made at PASSIVE_LEVEL off the DPC thread; otherwise
// (the virtual clock, whose advances lend themselves to the DPC thread) the
// DPC thread runs them as usual and the end waits for them, as
// KeFlushQueuedDpcs, unless made on the DPC thread.
class OwnDpcs {
  public:
    OwnDpcs();
    ~OwnDpcs();
    OwnDpcs(const OwnDpcs&) = delete;
    OwnDpcs& operator=(const OwnDpcs&) = delete;

  private:
    const bool own_;
};
// Timers currently set (for leak checks in tests).
ULONG TimersSet();

}  // namespace mirel::kernel
