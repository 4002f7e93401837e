/*
 * Binds a modem client to an adapter device through one synchronous internal device control
 * request that trades a callback pointer for a function table. Connect fills table_ and publishes
 * the modem interface; the calls after it go straight through the table. Abort drops the table but
 * leaves the interface link, which Close still takes down.
 */
#include "sim/modem/fake_modem_client.h"

#include "platform/kernel/device.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/irp.h"
#include "platform/kernel/object.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/unicode_string.h"

namespace mirel::sim {

FakeModemClient::~FakeModemClient() {
    Close();
}

NTSTATUS FakeModemClient::Connect(PCWSTR device) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, device);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT top = nullptr;
    NTSTATUS status = IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &top);
    if (!NT_SUCCESS(status)) return status;
    // One pointer each way in the request's buffer.
    PVOID word = static_cast<ModemClient*>(this);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    // The same word is input and output, so until the answer arrives it still holds this client's
    // pointer. The I/O manager frees the request when it completes.
    PIRP irp = IoBuildDeviceIoControlRequest(kModemConnect, top, &word, sizeof word, &word,
                                             sizeof word, TRUE, &event, &iosb);
    if (irp == nullptr) {
        ObDereferenceObject(file);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = IoCallDriver(top, irp);
    if (status == STATUS_PENDING) {
        // The event, iosb and word live on this stack, so the wait has no timeout: returning early
        // would leave the request writing into a dead frame.
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    // A success with another length must not bind: word could still be the client's own pointer,
    // taken for a table.
    if (NT_SUCCESS(status) && iosb.Information == sizeof word) {
        table_ = static_cast<ModemClientInterface*>(word);
        RegisterModemInterface(top);
    }
    // Released last, because this file reference is what keeps top valid during the request and
    // the registration.
    ObDereferenceObject(file);
    return status;
}

void FakeModemClient::RegisterModemInterface(PDEVICE_OBJECT device) {
    PDEVICE_OBJECT pdo = IoGetDeviceAttachmentBaseRef(device);
    UNICODE_STRING link{};
    if (NT_SUCCESS(IoRegisterDeviceInterface(pdo, &GUID_DEVINTERFACE_MODEM, nullptr, &link))) {
        // The link is kept only once enabled, so Close disables nothing that was never on. A
        // failure here leaves the binding in place.
        if (NT_SUCCESS(IoSetDeviceInterfaceState(&link, TRUE)))
            interface_ = mirel::kernel::ToU16(&link);
        ExFreePool(link.Buffer);
    }
    ObDereferenceObject(pdo);
}

ULONG FakeModemClient::SetProp(ULONG id, ULONG value) {
    return table_ != nullptr ? table_->SetProp(id, value) : 0;
}

ULONG FakeModemClient::GetProp(ULONG id) {
    return table_ != nullptr ? table_->GetProp(id) : 0;
}

ULONG FakeModemClient::Start(ModemStartBlock* block) {
    return table_ != nullptr ? table_->Start(block) : kModemRefused;
}

ULONG FakeModemClient::Stop() {
    return table_ != nullptr ? table_->Stop() : 0;
}

ULONG FakeModemClient::Close() {
    if (!interface_.empty()) {
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, interface_.c_str());
        IoSetDeviceInterfaceState(&link, FALSE);
        interface_.clear();
    }
    if (table_ == nullptr) return 0;
    // Unbound before the card is called, so a second Close, such as the destructor's, finds no
    // table and returns 0.
    ModemClientInterface* table = table_;
    table_ = nullptr;
    return table->Close();
}

void FakeModemClient::Abort() {
    ++aborts;
    table_ = nullptr;
}

ULONG FakeModemClient::OnStart(ModemStartBlock*) {
    ++starts;
    return startAnswer;
}

ULONG FakeModemClient::Notify(ULONG a, ULONG code) {
    notices.push_back(Notice{a, code});
    return 0;
}

}  // namespace mirel::sim
