/*
 * Carries device opens and control requests from the Win32 side to drivers in the kernel layer.
 * Open turns a device name into a file object and wraps it in a connection; Control builds an IRP
 * for each request, sends it to the driver and waits for the end. Failures come back as Win32
 * error codes.
 */
#include "host/kernel_device_backend.h"

#include <string>

#include "platform/kernel/device.h"
#include "platform/kernel/irp.h"
#include "platform/kernel/object.h"
#include "platform/kernel/unicode_string.h"

namespace mirel::host {

namespace {

// Statuses without a case of their own become ERROR_GEN_FAILURE, so a driver's new status needs a
// case here before callers can tell it apart.
DWORD Win32Error(NTSTATUS status) {
    switch (status) {
        case STATUS_ACCESS_DENIED:
            return ERROR_ACCESS_DENIED;
        case STATUS_INVALID_PARAMETER:
            return ERROR_INVALID_PARAMETER;
        case STATUS_BUFFER_TOO_SMALL:
            return ERROR_INSUFFICIENT_BUFFER;
        case STATUS_INVALID_DEVICE_REQUEST:
            return ERROR_INVALID_FUNCTION;
        case STATUS_INSUFFICIENT_RESOURCES:
            return ERROR_NOT_ENOUGH_MEMORY;
        case STATUS_OBJECT_NAME_NOT_FOUND:
        case STATUS_NO_SUCH_DEVICE:
            return ERROR_FILE_NOT_FOUND;
        case STATUS_DELETE_PENDING:
            // The device is being removed: gone, as a deleted one is.
            return ERROR_DEVICE_NOT_CONNECTED;
        default:
            return ERROR_GEN_FAILURE;
    }
}

class KernelDeviceConnection final : public mirel::win32::DeviceConnection {
  public:
    KernelDeviceConnection(PFILE_OBJECT file, PDEVICE_OBJECT device)
        : file_(file), device_(device) {}
    ~KernelDeviceConnection() override { Close(); }

    DWORD Control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                  DWORD* returned) override {
        *returned = 0;
        if (file_ == nullptr) return ERROR_INVALID_HANDLE;
        // Its driver deleted the device (the adapter was pulled out): the
        // handle stays until closed, its device is gone.
        if (device_->DeletePending) return ERROR_DEVICE_NOT_CONNECTED;
        // The event and iosb live on this stack and are written when the IRP completes, so Control
        // must not return while the request is pending.
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(code, device_, const_cast<void*>(in), in_size, out,
                                                 out_size, FALSE, &done, &iosb);
        if (irp == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
        irp->RequestorMode = UserMode;
        // Set on the next stack location, the one the driver will see, and before IoCallDriver; it
        // tells the driver which open handle the request belongs to.
        IoGetNextIrpStackLocation(irp)->FileObject = file_;
        NTSTATUS status = IoCallDriver(device_, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            // The returned status only said pending; the final one is in iosb.
            status = iosb.Status;
        }
        if (!NT_SUCCESS(status)) return Win32Error(status);
        *returned = static_cast<DWORD>(iosb.Information);
        return ERROR_SUCCESS;
    }

    // Drops the file reference once: the null pointer makes a second call, such as the
    // destructor's, harmless and turns later Control calls into ERROR_INVALID_HANDLE.
    void Close() override {
        if (file_ != nullptr) ObDereferenceObject(file_);
        file_ = nullptr;
    }

  private:
    PFILE_OBJECT file_;
    PDEVICE_OBJECT device_;
};

}  // namespace

std::unique_ptr<mirel::win32::DeviceConnection> KernelDeviceBackend::Open(const std::string& name,
                                                                          DWORD* error) {
    std::u16string path = u"\\DosDevices\\";
    // Through unsigned char first, so that byte 0xE9 becomes 0x00E9 and not 0xFFE9 where char is
    // signed.
    for (char c : name) path.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    UNICODE_STRING object_name;
    // object_name points into path's buffer, so path must stay unchanged until the lookup is done.
    RtlInitUnicodeString(&object_name, path.c_str());
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    const NTSTATUS status = IoGetDeviceObjectPointer(&object_name, FILE_ALL_ACCESS, &file, &device);
    if (!NT_SUCCESS(status)) {
        *error = Win32Error(status);
        return nullptr;
    }
    *error = ERROR_SUCCESS;
    // The connection takes over the file reference the lookup gave and releases it in Close.
    return std::make_unique<KernelDeviceConnection>(file, device);
}

}  // namespace mirel::host
