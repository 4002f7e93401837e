// Driver services started, stopped and asked for through the kernel host's
// device-request endpoint, as the programs' service control manager does.
#include <gtest/gtest.h>

#include <atomic>

#include "common/pipe_test_util.h"
#include "host/device_endpoint.h"
#include "host/kernel_device_backend.h"
#include "host/kernel_service_backend.h"
#include "platform/kernel/device.h"
#include "platform/kernel/irp.h"
#include "platform/kernel/system_thread.h"
#include "platform/kernel/unicode_string.h"
#include "platform/win32/create_file.h"
#include "platform/win32/registry_test_support.h"
#include "platform/win32/service_control.h"

namespace mirel::host {
namespace {

// The last part must match the service name SetUp passes to CreateServiceA: Entry is registered
// under this path, while the tests start and stop the service by name.
constexpr const char16_t* kServicePath =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\MirelSvcTest";
// Atomic because the unload may run on another thread than the test that reads the count; SetUp
// zeroes it so that one test's unloads don't show up in the next.
std::atomic<int> g_unloads{0};

// Serves create, cleanup and close alike, finishing at once with success, so opening or closing a
// handle never leaves a request pending here.
NTSTATUS OnCreateClose(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the constant rather than the IRP's status: the IRP must not be touched once it is
    // completed.
    return STATUS_SUCCESS;
}

// Undoes Entry in reverse: the link goes first, so the name never leads to a deleted device.
void Unload(PDRIVER_OBJECT driver) {
    ++g_unloads;
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\DosDevices\\SVCTEST0");
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(driver->DeviceObject);
}

// If the device can't be created, nothing exists yet to undo, so the bare status is returned.
NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, u"\\Device\\SvcTest0");
    RtlInitUnicodeString(&link, u"\\DosDevices\\SVCTEST0");
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    // This link is what lets CreateFileA find the device under the Win32 name used in the first
    // test.
    IoCreateSymbolicLink(&link, &name);
    driver->MajorFunction[IRP_MJ_CREATE] = OnCreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = OnCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = OnCreateClose;
    // A driver without an unload routine can't be unloaded, so stopping the service depends on
    // this.
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

class DriverServiceRequestTest : public PipeDirFixture {
  protected:
    void SetUp() override {
        PipeDirFixture::SetUp();
        g_unloads = 0;
        kernel::RegisterDriverService(kServicePath, Entry);
        manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr);
        // Both services get the same settings, but only the first has an entry routine registered;
        // the second exists to show a start that finds no driver.
        for (const char* name : {"MirelSvcTest", "NotBuiltIn"}) {
            SC_HANDLE s =
                CreateServiceA(manager_, name, name, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "C:\\x.sys", nullptr,
                               nullptr, nullptr, nullptr, nullptr);
            ASSERT_NE(s, nullptr);
            CloseServiceHandle(s);
        }
    }
    void TearDown() override {
        CloseServiceHandle(manager_);
        kernel::UnregisterDriverService(kServicePath);
        PipeDirFixture::TearDown();
    }

    DWORD State(const char* name) {
        SC_HANDLE s = OpenServiceA(manager_, name, SERVICE_ALL_ACCESS);
        // Zeroed so that a failed query returns 0, which matches no service state (SERVICE_STOPPED
        // is 1).
        SERVICE_STATUS status{};
        EXPECT_TRUE(QueryServiceStatus(s, &status));
        CloseServiceHandle(s);
        return status.dwCurrentState;
    }
    // The result of StartServiceA or ControlService(STOP): 0 or the error.
    DWORD Act(const char* name, bool start) {
        SC_HANDLE s = OpenServiceA(manager_, name, SERVICE_ALL_ACCESS);
        SERVICE_STATUS status{};
        const BOOL ok =
            start ? StartServiceA(s, 0, nullptr) : ControlService(s, SERVICE_CONTROL_STOP, &status);
        // Taken before CloseServiceHandle, which could overwrite the last error.
        const DWORD error = ok ? 0 : GetLastError();
        CloseServiceHandle(s);
        return error;
    }

    registry::TempRegistry registry_;
    SC_HANDLE manager_ = nullptr;
};

TEST_F(DriverServiceRequestTest, StartStopAndStateThroughTheEndpoint) {
    KernelDeviceBackend devices;
    KernelServiceBackend services;
    // The backends are declared before the endpoint and so destroyed after it, which keeps them
    // valid for as long as it may use them.
    DeviceEndpoint endpoint(devices, &services);
    ASSERT_TRUE(endpoint.Start());

    EXPECT_EQ(State("MirelSvcTest"), SERVICE_STOPPED);
    EXPECT_EQ(Act("MirelSvcTest", false), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(Act("MirelSvcTest", true), 0u);
    EXPECT_EQ(State("MirelSvcTest"), SERVICE_RUNNING);
    EXPECT_EQ(Act("MirelSvcTest", true), ERROR_SERVICE_ALREADY_RUNNING);
    // Only drivers built into the host run.
    EXPECT_EQ(Act("NotBuiltIn", true), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(State("NotBuiltIn"), SERVICE_STOPPED);

    // With a handle open the driver stays until that handle closes.
    HANDLE device = CreateFileA("\\\\.\\SVCTEST0", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                3 /* OPEN_EXISTING */, 0, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    // The stop is accepted although the driver can't leave yet: the state stays running and no
    // unload is counted.
    EXPECT_EQ(Act("MirelSvcTest", false), 0u);
    EXPECT_EQ(State("MirelSvcTest"), SERVICE_RUNNING);
    EXPECT_EQ(g_unloads.load(), 0);
    CloseHandle(device);
    // Lets the work queued by the close finish; without it the checks below would race with the
    // unload.
    kernel::FlushWorkQueue();
    EXPECT_EQ(g_unloads.load(), 1);
    EXPECT_EQ(State("MirelSvcTest"), SERVICE_STOPPED);
    endpoint.Stop();
}

TEST_F(DriverServiceRequestTest, WithoutTheKernelHostNoDriverRuns) {
    EXPECT_EQ(Act("MirelSvcTest", true), ERROR_SERVICE_REQUEST_TIMEOUT);
    // The stop fails on the service's state, not with the timeout the start gets.
    EXPECT_EQ(Act("MirelSvcTest", false), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(State("MirelSvcTest"), SERVICE_STOPPED);
    EXPECT_FALSE(kernel::DriverServiceLoaded(kServicePath, nullptr));
}

}  // namespace
}  // namespace mirel::host
