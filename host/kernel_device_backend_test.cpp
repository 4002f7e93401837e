// Requests on a handle of the kernel host's own device requests while the
// device's driver deletes the device (the adapter pulled out).
#include "host/kernel_device_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/clock/wait_test_support.h"
#include "platform/kernel/device.h"
#include "platform/kernel/irp.h"
#include "platform/kernel/unicode_string.h"

namespace mirel::host {
namespace {

constexpr DWORD kRequest = CTL_CODE(0x8000, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Counts device-control IRPs only. It is atomic because the requests run in the requester's thread
// while the test's thread resets and reads it.
std::atomic<int> g_requests{0};

// Answers every major function that Entry registers, so opening and closing the handle succeed as
// well. The status is filled in before IoCompleteRequest, since the IRP must not be touched after
// that call; hence the constant in the return.
NTSTATUS Complete(PDEVICE_OBJECT, PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL) ++g_requests;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT) {}  // the test deleted its device

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, u"\\Device\\BackendTest0");
    RtlInitUnicodeString(&link, u"\\DosDevices\\BACKENDTEST0");
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    // Open names the device BACKENDTEST0, which resolves through this link, not through the
    // \Device name.
    IoCreateSymbolicLink(&link, &name);
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL})
        driver->MajorFunction[major] = Complete;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

TEST(KernelDeviceBackend, RequestsOnAHandleWhoseDeviceIsDeletedMeanwhileEndNotConnected) {
    g_requests = 0;
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(kernel::LoadDriver(u"\\Driver\\BackendTest", Entry, nullptr, &driver),
              STATUS_SUCCESS);
    KernelDeviceBackend backend;
    DWORD error = 0;
    auto handle = backend.Open("BACKENDTEST0", &error);
    ASSERT_NE(handle, nullptr) << error;
    std::atomic<bool> answered{false};
    std::atomic<bool> ended{false};
    DWORD last = ERROR_SUCCESS;
    int failures = 0;
    std::atomic<bool> give_up{false};
    std::thread requester([&] {
        // Ends: the test's thread deletes the device once one was answered
        // (and gives up on it once the deletion has not ended it).
        while (!give_up) {
            DWORD returned = 0;
            // Runs without a pause, so that the deletion falls among requests under way. An
            // unexpected error is counted and the loop goes on; only ERROR_DEVICE_NOT_CONNECTED or
            // give_up ends it.
            last = handle->Control(kRequest, nullptr, 0, nullptr, 0, &returned);
            if (last == ERROR_DEVICE_NOT_CONNECTED) break;
            if (last != ERROR_SUCCESS) ++failures;
            answered = true;
        }
        ended = true;
    });
    // The deletion waits for one answered request, which shows that the handle worked before.
    // Testing ended too spares the full wait when the very first request ends the loop.
    EXPECT_TRUE(mirel::testing::WaitUntil("a request answered", [&] { return answered || ended; }));
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\DosDevices\\BACKENDTEST0");
    IoDeleteSymbolicLink(&link);
    // Entry created a single device, so the driver's DeviceObject is that one.
    IoDeleteDevice(driver->DeviceObject);
    EXPECT_TRUE(mirel::testing::WaitUntil("the requester ended by the deletion",
                                          [&] { return ended.load(); }));
    // Without this, join would hang if the deletion had not ended the loop.
    give_up = true;
    requester.join();
    // last and failures are plain variables; reading them is sound only after the join.
    EXPECT_EQ(last, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_EQ(failures, 0);
    EXPECT_GT(g_requests.load(), 0);
    // The handle goes before the unload: a driver with an open handle stays loaded, and the unload
    // would not finish at once with STATUS_SUCCESS.
    handle.reset();
    EXPECT_EQ(kernel::UnloadDriver(driver), STATUS_SUCCESS);
}

}  // namespace
}  // namespace mirel::host
