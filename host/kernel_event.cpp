/*
 * Keeps one notification event in two forms: a handle, whose value can be passed on in a request,
 * and a referenced object pointer, which the waits, Set and Clear use. Create has to succeed
 * first; until then the waits return false at once, and Set and Clear do nothing.
 */
#include "host/kernel_event.h"

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/object.h"

namespace mirel::host {

KernelEvent::~KernelEvent() {
    if (object_ != nullptr) ObDereferenceObject(object_);
    if (handle_ != nullptr) ZwClose(handle_);
}

bool KernelEvent::Create() {
    if (object_ != nullptr) return true;
    HANDLE handle = nullptr;
    if (ZwCreateEvent(&handle, EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE) !=
        STATUS_SUCCESS)
        return false;
    handle_ = handle;
    PVOID object = nullptr;
    if (ObReferenceObjectByHandle(handle, 0, *ExEventObjectType, KernelMode, &object, nullptr) !=
        STATUS_SUCCESS)
        return false;
    object_ = object;
    return true;
}

uint32_t KernelEvent::HandleValue() const {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle_));
}

bool KernelEvent::Wait(uint32_t timeout_ms) {
    if (object_ == nullptr) return false;
    LARGE_INTEGER timeout;
    // A negative timeout is relative, in units of 100 ns: 20 ms becomes -200,000.
    timeout.QuadPart = -int64_t{timeout_ms} * 10'000;
    // STATUS_TIMEOUT also passes NT_SUCCESS, so only a comparison with STATUS_SUCCESS tells a set
    // event from a timeout.
    return KeWaitForSingleObject(object_, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

bool KernelEvent::WaitWithGate(KernelEvent& gate, uint32_t timeout_ms) {
    if (object_ == nullptr || gate.object_ == nullptr) return false;
    LARGE_INTEGER timeout;
    timeout.QuadPart = -int64_t{timeout_ms} * 10'000;
    PVOID objects[2] = {object_, gate.object_};
    // No wait block array is needed for two objects; the thread's built-in blocks cover up to
    // three.
    return KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &timeout,
                                    nullptr) == STATUS_SUCCESS;
}

void KernelEvent::Set() {
    if (object_ != nullptr) KeSetEvent(static_cast<PKEVENT>(object_), 0, FALSE);
}

void KernelEvent::Clear() {
    if (object_ != nullptr) KeClearEvent(static_cast<PKEVENT>(object_));
}

}  // namespace mirel::host
