// The driver kit's system thread: starts a routine on a system thread and
// lets its owner wait for the thread's end. Stop the thread (tell it to end,
// then Wait) before destroying the object.
#pragma once

#include "platform/kernel/ntdef.h"
#include "platform/kernel/system_thread.h"

class KSystemThread {
  public:
    KSystemThread() = default;
    ~KSystemThread();
    KSystemThread(const KSystemThread&) = delete;
    KSystemThread& operator=(const KSystemThread&) = delete;

    // PASSIVE_LEVEL. Starts routine(context) on a new system thread.
    NTSTATUS Start(PKSTART_ROUTINE routine, PVOID context, ACCESS_MASK access = THREAD_ALL_ACCESS);
    // Called by the thread itself: ends it with status.
    void Terminate(NTSTATUS status);
    // Waits for the thread's end (STATUS_SUCCESS, or STATUS_TIMEOUT); a thread
    // never started counts as ended.
    NTSTATUS Wait(PLARGE_INTEGER timeout = nullptr);
    bool IsStarted() const { return thread_ != nullptr; }
    PETHREAD Object() const { return thread_; }
    NTSTATUS ExitStatus() const { return thread_ ? thread_->ExitStatus : STATUS_SUCCESS; }

  private:
    void Release();

    HANDLE handle_ = nullptr;
    PETHREAD thread_ = nullptr;
};
