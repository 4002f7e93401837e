/*
 * Starts a system thread and keeps both its handle and a reference on its thread object, the
 * latter because KeWaitForSingleObject takes an object, not a handle. Starting again first
 * releases what the previous start left; releasing does not stop a thread.
 */
#include "platform/kernel/kit_thread.h"

KSystemThread::~KSystemThread() {
    Release();
}

void KSystemThread::Release() {
    if (thread_ != nullptr) ObDereferenceObject(thread_);
    if (handle_ != nullptr) ZwClose(handle_);
    thread_ = nullptr;
    handle_ = nullptr;
}

NTSTATUS KSystemThread::Start(PKSTART_ROUTINE routine, PVOID context, ACCESS_MASK access) {
    Release();
    NTSTATUS status =
        PsCreateSystemThread(&handle_, access, nullptr, nullptr, nullptr, routine, context);
    if (!NT_SUCCESS(status)) {
        handle_ = nullptr;
        return status;
    }
    PVOID object;
    status =
        ObReferenceObjectByHandle(handle_, access, *PsThreadType, KernelMode, &object, nullptr);
    thread_ = NT_SUCCESS(status) ? static_cast<PETHREAD>(object) : nullptr;
    return status;
}

void KSystemThread::Terminate(NTSTATUS status) {
    // Ends the calling thread, whichever object it is called on.
    PsTerminateSystemThread(status);
}

NTSTATUS KSystemThread::Wait(PLARGE_INTEGER timeout) {
    if (thread_ == nullptr) return STATUS_SUCCESS;
    return KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, timeout);
}
