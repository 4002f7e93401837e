#include "drivers/jxusbvip/hwcard/rec_agent_link.h"

#include <atomic>
#include <cstring>

#include "drivers/jxusbvip/base/trace.h"
#include "platform/kernel/device.h"
#include "platform/kernel/irp.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/spin_lock.h"
#include "platform/kernel/unicode_string.h"

namespace {

// The link: the recorder's interface and its device (pointer-referenced so
// its memory stays while the link refers to it), guarded by g_lock. g_linked
// lets a send without a recorder return without taking the lock.
KSPIN_LOCK g_lock = 0;
RecAgentInterface* g_interface = nullptr;
PDEVICE_OBJECT g_device = nullptr;
std::atomic<bool> g_linked{false};

// The link taken for one call into the recorder: the device stays open (and
// the recorder loaded) until Release.
struct Use {
    RecAgentInterface* iface = nullptr;
    PDEVICE_OBJECT device = nullptr;
};

bool Acquire(Use& use) {
    KIRQL old;
    KeAcquireSpinLock(&g_lock, &old);
    if (g_interface != nullptr && NT_SUCCESS(mirel::kernel::ReferenceDeviceOpen(g_device))) {
        use.iface = g_interface;
        use.device = g_device;
    }
    KeReleaseSpinLock(&g_lock, old);
    return use.iface != nullptr;
}

void Release(const Use& use) {
    mirel::kernel::DereferenceDeviceOpen(use.device);
}

// Empties the link; returns the device reference that it held, if any.
PDEVICE_OBJECT Unlink(RecAgentInterface** iface) {
    KIRQL old;
    KeAcquireSpinLock(&g_lock, &old);
    if (iface != nullptr) *iface = g_interface;
    PDEVICE_OBJECT device = g_device;
    g_interface = nullptr;
    g_device = nullptr;
    g_linked.store(false, std::memory_order_release);
    KeReleaseSpinLock(&g_lock, old);
    return device;
}

// Opens the recorder's device and asks it for its interface. On success the
// file object stays open for the caller (so the recorder cannot unload
// before the caller is done with the interface) and must be released.
RecAgentInterface* QueryInterface(PCUNICODE_STRING device_name, PFILE_OBJECT* file) {
    *file = nullptr;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return nullptr;
    PDEVICE_OBJECT device;
    UNICODE_STRING name = *device_name;
    if (!NT_SUCCESS(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, file, &device)))
        return nullptr;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    RecAgentInterface* iface = nullptr;
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_RECAGENT_GET_INTERFACE, device, nullptr, 0,
                                             &iface, sizeof(iface), TRUE, &event, &iosb);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (irp != nullptr) {
        status = IoCallDriver(device, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
    }
    if (!NT_SUCCESS(status) || iosb.Information < sizeof(iface)) iface = nullptr;
    if (iface == nullptr) {
        ObDereferenceObject(*file);
        *file = nullptr;
    }
    return iface;
}

int Deliver(const char* name, const void* data, ULONG length, uint32_t kind) {
    if (!g_linked.load(std::memory_order_acquire)) {
        RecAgentTryConnect();
        if (!g_linked.load(std::memory_order_acquire)) return 0;
    }
    Use use;
    if (!Acquire(use)) return 0;
    RecAgentRecordHeader record = {};
    mirel::protocol::RecAgentSetName(record, name);
    record.Kind = kind;
    record.DataLength = length;
    record.Data = data;
    int result = kind == RECAGENT_KIND_SENT ? use.iface->Send(&record) : use.iface->Post(&record);
    Release(use);
    return result;
}

}  // namespace

RecAgentInterface* RecAgentGetInterface(PCUNICODE_STRING device_name) {
    PFILE_OBJECT file;
    RecAgentInterface* iface = QueryInterface(device_name, &file);
    if (file != nullptr) ObDereferenceObject(file);
    return iface;
}

BOOLEAN RecAgentConnect() {
    if (g_linked.load(std::memory_order_acquire)) return TRUE;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kRecAgentDeviceName);
    PFILE_OBJECT file;
    RecAgentInterface* iface = QueryInterface(&name, &file);
    if (iface == nullptr) return FALSE;
    // The open file keeps the recorder loaded until the link is stored and
    // its disconnect callback registered.
    if (iface->RegisterCallback(RecAgentOnDisconnect, nullptr) == 0) {
        // No callback, no link: it could not learn that the recorder went.
        ObDereferenceObject(file);
        return FALSE;
    }
    PDEVICE_OBJECT device = file->DeviceObject;
    ObReferenceObject(device);
    KIRQL old;
    KeAcquireSpinLock(&g_lock, &old);
    // Two connects may race: the later store wins.
    PDEVICE_OBJECT replaced = g_device;
    g_interface = iface;
    g_device = device;
    g_linked.store(true, std::memory_order_release);
    KeReleaseSpinLock(&g_lock, old);
    if (replaced != nullptr) ObDereferenceObject(replaced);
    ObDereferenceObject(file);
    TRACE_CH(g_DriverChannel, 0, "Succesfully connected to recorder agent\n");
    return TRUE;
}

void RecAgentTryConnect() {
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) RecAgentConnect();
}

void RecAgentOnDisconnect(void*) {
    PDEVICE_OBJECT device = Unlink(nullptr);
    if (device != nullptr) ObDereferenceObject(device);
}

void RecAgentDisconnect() {
    TRACE_CH(g_DriverChannel, 0, "Disconnected from recorder agent\n");
    Use use;
    if (!Acquire(use)) {
        // No link, or the recorder is unloading: its callback clears the link.
        PDEVICE_OBJECT device = Unlink(nullptr);
        if (device != nullptr) ObDereferenceObject(device);
        return;
    }
    use.iface->UnregisterCallback(RecAgentOnDisconnect);
    PDEVICE_OBJECT device = Unlink(nullptr);
    Release(use);
    if (device != nullptr) ObDereferenceObject(device);
}

int RecAgentSend(const char* name, const void* data, ULONG length) {
    return Deliver(name, data, length, RECAGENT_KIND_SENT);
}

int RecAgentPost(const char* name, const void* data, ULONG length) {
    return Deliver(name, data, length, RECAGENT_KIND_POSTED);
}

void RecAgentTraceHook(const char* text) {
    RecAgentSend(RECAGENT_CHANNEL_TRACE, text, static_cast<ULONG>(std::strlen(text)));
}

namespace mirel::hwcard {

bool RecAgentLinked() {
    return g_linked.load(std::memory_order_acquire);
}

}  // namespace mirel::hwcard
