/*
 * Drives the I/O layer through a small test driver that is loaded before each test and unloaded
 * after it. Requests travel from IoCallDriver to a dispatch routine, which either completes them
 * on the spot or parks them for a DPC to complete; the tests compare status, byte count and buffer
 * contents on both paths. Opening a device yields a file object, and dropping that object's last
 * reference closes the device again, which also decides when a driver may unload. The fixture
 * counts pool blocks around each test, so a request that is not freed makes the test fail.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/device.h"
#include "platform/kernel/irp.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/timer_dpc.h"
#include "platform/kernel/unicode_string.h"

namespace {

// METHOD_BUFFERED means that input and output share one system buffer, which OnInternal has to
// allow for.
constexpr ULONG IOCTL_TEST_ECHO = CTL_CODE(0x8000, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_TEST_PEND = CTL_CODE(0x8000, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);

// A small driver: one named device with a link, create/close counting, an
// internal request that answers synchronously and one that it completes
// later from a DPC.
struct TestDevice {
    // Atomic because dispatch routines run on the thread that makes the request, which is not
    // always the test's own.
    std::atomic<int> creates{0};
    std::atomic<int> closes{0};
    std::atomic<int> shutdowns{0};
    KDPC dpc;
    // The request parked between OnInternal and the DPC. There is one slot, so a second pended
    // request must wait until the first has completed.
    PIRP pending = nullptr;
};
// Global rather than part of TestDevice, as it is read after the unload has deleted the device.
std::atomic<int> g_unloads{0};

// Second half of IOCTL_TEST_PEND, run as a DPC; context is the TestDevice given to
// KeInitializeDpc.
void CompletePending(PKDPC, PVOID context, PVOID, PVOID) {
    auto* d = static_cast<TestDevice*>(context);
    PIRP irp = d->pending;
    // The slot is emptied before the completion, which may free the IRP and let the requester send
    // another one.
    d->pending = nullptr;
    *static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer) = 0xC0FFEE;
    // The count of 4 bytes decides how much of the system buffer is copied back to the requester.
    mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, sizeof(ULONG));
}

NTSTATUS OnCreateClose(PDEVICE_OBJECT device, PIRP irp) {
    auto* d = static_cast<TestDevice*>(device->DeviceExtension);
    // Read before the request is completed, since the IRP and its stack locations must not be
    // touched afterwards.
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (major == IRP_MJ_CREATE) ++d->creates;
    if (major == IRP_MJ_CLOSE) ++d->closes;
    if (major == IRP_MJ_SHUTDOWN) ++d->shutdowns;
    return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, 0);
}

NTSTATUS OnInternal(PDEVICE_OBJECT device, PIRP irp) {
    auto* d = static_cast<TestDevice*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto& p = stack->Parameters.DeviceIoControl;
    switch (p.IoControlCode) {
        case IOCTL_TEST_ECHO: {
            // Echo reads one ULONG and writes two, hence 4 bytes in and 8 out. A shorter buffer
            // fails with a count of 0.
            if (p.InputBufferLength < 4 || p.OutputBufferLength < 8)
                return mirel::kernel::CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
            auto* buffer = static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer);
            // Saved first because the answer overwrites the input in the shared buffer. An input
            // of 20 gives 21 and 40.
            ULONG in = buffer[0];
            buffer[0] = in + 1;
            buffer[1] = in * 2;
            return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, 8);
        }
        case IOCTL_TEST_PEND:
            // The IRP is stored and marked pending before the DPC is queued, because the DPC may
            // complete it at once. After the queueing this routine leaves the IRP alone, and it
            // returns STATUS_PENDING to agree with the mark.
            d->pending = irp;
            IoMarkIrpPending(irp);
            KeInsertQueueDpc(&d->dpc, nullptr, nullptr);
            return STATUS_PENDING;
        default:
            return mirel::kernel::CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
    }
}

// Undoes TestEntry in reverse: first the link, then the device it leads to.
void TestUnload(PDRIVER_OBJECT driver) {
    ++g_unloads;
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\DosDevices\\TESTDEV0");
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(driver->DeviceObject);
}

// Creates the device, its extension and its link, then fills in the dispatch table. A failure on
// the way returns its status with nothing left behind.
NTSTATUS TestEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, u"\\Device\\TestDev0");
    RtlInitUnicodeString(&link, u"\\DosDevices\\TESTDEV0");
    PDEVICE_OBJECT device;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(TestDevice), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    // The extension is raw memory of the size asked for above, so the C++ object is constructed in
    // place.
    auto* d = new (device->DeviceExtension) TestDevice;
    KeInitializeDpc(&d->dpc, CompletePending, d);
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        // Without this a failed link would leave the named device behind, and the next load would
        // collide with its name.
        IoDeleteDevice(device);
        return status;
    }
    driver->MajorFunction[IRP_MJ_CREATE] = OnCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = OnCreateClose;
    // Cleanup shares the routine and succeeds, but none of the counters records it.
    driver->MajorFunction[IRP_MJ_CLEANUP] = OnCreateClose;
    driver->MajorFunction[IRP_MJ_SHUTDOWN] = OnCreateClose;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = OnInternal;
    driver->DriverUnload = TestUnload;
    return STATUS_SUCCESS;
}

class IoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_unloads = 0;
        // Taken before the driver loads, so that TearDown compares against what was there already
        // and not against zero.
        irps_before_ = mirel::kernel::PoolBlocksOutstanding(PoolTag("Irp "));
        ASSERT_EQ(mirel::kernel::LoadDriver(u"\\Driver\\TestDrv", TestEntry, nullptr, &driver_),
                  STATUS_SUCCESS);
    }
    void TearDown() override {
        // A test that has unloaded the driver itself sets driver_ to nullptr, which skips the
        // second unload.
        if (driver_ != nullptr) {
            EXPECT_EQ(mirel::kernel::UnloadDriver(driver_), STATUS_SUCCESS);
        }
        // Work still queued may hold requests, so it has to finish before the blocks are counted.
        mirel::kernel::FlushWorkQueue();
        EXPECT_EQ(mirel::kernel::PoolBlocksOutstanding(PoolTag("Irp ")), irps_before_);
        EXPECT_EQ(mirel::kernel::PoolBlocksOutstanding(PoolTag("IrpB")), 0u);
    }

    // On success the caller owns a reference to *file and must drop it: that reference keeps the
    // device open, while *device is good for as long as the file is.
    NTSTATUS Open(PCWSTR text, PFILE_OBJECT* file, PDEVICE_OBJECT* device) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, text);
        return IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, file, device);
    }

    PDRIVER_OBJECT driver_ = nullptr;
    ULONG irps_before_ = 0;
};

TEST_F(IoTest, DeviceCreatedByNameIsFoundDirectlyAndThroughItsLink) {
    PDEVICE_OBJECT created = driver_->DeviceObject;
    ASSERT_NE(created, nullptr);
    // TestEntry does not clear this flag itself, so loading the driver must have done it once the
    // entry routine succeeded.
    EXPECT_EQ(created->Flags & DO_DEVICE_INITIALIZING, 0u);
    auto* d = static_cast<TestDevice*>(created->DeviceExtension);
    // Mixed case shows that names compare without regard to case; the last three reach the link
    // through different names of the same directory.
    for (PCWSTR name : {u"\\Device\\TestDev0", u"\\device\\TESTDEV0", u"\\DosDevices\\TESTDEV0",
                        u"\\??\\testdev0", u"\\GLOBAL??\\TestDev0"}) {
        PFILE_OBJECT file;
        PDEVICE_OBJECT device;
        ASSERT_EQ(Open(name, &file, &device), STATUS_SUCCESS);
        EXPECT_EQ(device, created);
        EXPECT_EQ(file->DeviceObject, created);
        EXPECT_EQ(created->ReferenceCount, 1);
        // The last reference to the file goes, so the device gets its close here. Each of the five
        // names therefore adds one create and one close.
        ObDereferenceObject(file);
        EXPECT_EQ(created->ReferenceCount, 0);
    }
    EXPECT_EQ(d->creates.load(), 5);
    EXPECT_EQ(d->closes.load(), 5);
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    EXPECT_EQ(Open(u"\\Device\\TestDev1", &file, &device), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Open(u"\\??\\NoSuchLink", &file, &device), STATUS_OBJECT_NAME_NOT_FOUND);
    // A failed open also clears the caller's file pointer, which was uninitialised before.
    EXPECT_EQ(file, nullptr);

    // Names are unique.
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\DEVICE\\testdev0");
    PDEVICE_OBJECT second;
    // The name differs from the existing one in case alone and still collides.
    EXPECT_EQ(IoCreateDevice(driver_, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &second),
              STATUS_OBJECT_NAME_COLLISION);
}

// A driver's AddDevice names its device and goes on setting it up while a
// service thread already tries to open it by that name: the opener is turned
// away, and the driver sees no create, until the creator clears
// DO_DEVICE_INITIALIZING; the flags the creator set meanwhile are kept.
TEST_F(IoTest, ADeviceOpenedWhileItsCreatorSetsItUpIsOpenedOnlyOnceReady) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\TestDev2");
    PDEVICE_OBJECT made;
    ASSERT_EQ(
        IoCreateDevice(driver_, sizeof(TestDevice), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &made),
        STATUS_SUCCESS);
    // This device is made outside a driver entry routine, so it stays marked as initializing until
    // the test clears the flag.
    auto* d = new (made->DeviceExtension) TestDevice;
    std::atomic<bool> turned_away{false};
    std::atomic<bool> ended{false};
    // Plain variables, unlike the two flags above: the opener writes them and the test reads them
    // only after the join.
    NTSTATUS opened = STATUS_UNSUCCESSFUL;
    int creates_seen = -1;
    std::thread opener([&] {
        PFILE_OBJECT file;
        PDEVICE_OBJECT device;
        // Ends: the test's thread clears the flag after the first refusal.
        while ((opened = Open(u"\\Device\\TestDev2", &file, &device)) == STATUS_NO_SUCH_DEVICE)
            turned_away = true;
        if (NT_SUCCESS(opened)) {
            // Read while the file is still open. A value of 1 shows that the refused attempts did
            // not reach OnCreateClose.
            creates_seen = d->creates.load();
            ObDereferenceObject(file);
        }
        ended = true;
    });
    while (!turned_away && !ended) std::this_thread::yield();
    // Set while the opener keeps trying, so that the check below would notice if a refused open
    // wrote back an old copy of Flags.
    made->Flags |= DO_POWER_PAGABLE;
    KeInitializeDpc(&d->dpc, CompletePending, d);
    // Comes last: from here on an open can succeed, so the extension and its DPC must be ready.
    made->Flags &= ~DO_DEVICE_INITIALIZING;
    opener.join();
    EXPECT_EQ(opened, STATUS_SUCCESS);
    EXPECT_EQ(creates_seen, 1);
    EXPECT_EQ(made->Flags & DO_POWER_PAGABLE, DO_POWER_PAGABLE);
    // Matches the placement new. It has to precede IoDeleteDevice, which gives up the memory of
    // the extension.
    d->~TestDevice();
    IoDeleteDevice(made);
}

TEST_F(IoTest, SynchronousInternalRequestCompletesWithStatusAndOutput) {
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    ASSERT_EQ(Open(u"\\Device\\TestDev0", &file, &device), STATUS_SUCCESS);
    // Covers each way out of OnInternal: answered at once, output too short, pended, and unknown
    // code. The count is 8 for an echo and 4 for the DPC's single ULONG.
    struct Case {
        ULONG code;
        ULONG out_length;
        NTSTATUS status;
        ULONG_PTR information;
    } cases[] = {
        {IOCTL_TEST_ECHO, 8, STATUS_SUCCESS, 8},
        {IOCTL_TEST_ECHO, 4, STATUS_BUFFER_TOO_SMALL, 0},
        {IOCTL_TEST_PEND, 8, STATUS_SUCCESS, 4},
        {0x1234, 8, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ULONG in = 20;
        // A fill pattern, so that bytes which were not copied back can be told from an answer.
        ULONG out[2] = {0xAAAAAAAA, 0xAAAAAAAA};
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        // TRUE makes it an internal device control request, the only kind of control request for
        // which TestEntry sets a routine. The IRP is released as part of its completion, so the
        // test does not free it.
        PIRP irp = IoBuildDeviceIoControlRequest(c.code, device, &in, sizeof(in), out, c.out_length,
                                                 TRUE, &event, &iosb);
        ASSERT_NE(irp, nullptr);
        NTSTATUS status = IoCallDriver(device, irp);
        // With STATUS_PENDING the final status is not known yet: it is in iosb, and may be read
        // once the event is set. Otherwise IoCallDriver has already returned the final status.
        if (status == STATUS_PENDING) {
            EXPECT_EQ(c.code, IOCTL_TEST_PEND);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(iosb.Status, c.status);
        EXPECT_EQ(iosb.Information, c.information);
        if (c.code == IOCTL_TEST_ECHO && NT_SUCCESS(status)) {
            EXPECT_EQ(out[0], 21u);
            EXPECT_EQ(out[1], 40u);
        } else if (c.code == IOCTL_TEST_PEND) {
            EXPECT_EQ(out[0], 0xC0FFEEu);
            EXPECT_EQ(out[1], 0xAAAAAAAAu);  // only Information bytes come back
        } else {
            EXPECT_EQ(out[0], 0xAAAAAAAAu);  // failed: nothing copied back
        }
    }
    ObDereferenceObject(file);
}

// A filter on top of the test device: passes requests down and watches
// them complete.
struct Filter {
    // Where FilterDispatch sends requests: the device that the attach call returned.
    PDEVICE_OBJECT lower;
    // Borrowed from the test, which must outlive every request sent through the filter.
    std::vector<std::string>* log;
};

NTSTATUS FilterCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* f = static_cast<Filter*>(context);
    f->log->push_back(device == nullptr ? "filter:null" : "filter:own");
    // Passes the pending mark up by one stack location. Without it the owner's routine would log
    // "not pending" for a request that the lower driver had pended.
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    // Any status other than STATUS_MORE_PROCESSING_REQUIRED lets the completion go on to the
    // owner's routine.
    return STATUS_SUCCESS;
}

// Hands the request down with the same parameters and asks to be called back on success, error and
// cancel. The routine is set after the copy, so that the copy cannot disturb it.
NTSTATUS FilterDispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* f = static_cast<Filter*>(device->DeviceExtension);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, FilterCompletion, f, TRUE, TRUE, TRUE);
    return IoCallDriver(f->lower, irp);
}

// Completion routine of the code that allocated the IRP. That code has no stack location and no
// device, so device is expected to be nullptr.
NTSTATUS OwnerCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* log = static_cast<std::vector<std::string>*>(context);
    log->push_back(device == nullptr ? "owner:null" : "owner:device");
    log->push_back(irp->PendingReturned ? "pending" : "not pending");
    IoFreeIrp(irp);
    // Stops the completion here, because the IRP has just been freed and must not be touched
    // again.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(IoTest, CompletionRoutinesRunBottomUpWithTheirDevices) {
    std::vector<std::string> log;
    PDRIVER_OBJECT filter_driver;
    ASSERT_EQ(mirel::kernel::LoadDriver(
                  u"\\Driver\\TestFilter",
                  [](PDRIVER_OBJECT d, PUNICODE_STRING) {
                      // Deliberately bare: one dispatch routine and no DriverUnload, which matters
                      // at the end of the test.
                      d->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = FilterDispatch;
                      return STATUS_SUCCESS;
                  },
                  nullptr, &filter_driver),
              STATUS_SUCCESS);
    PDEVICE_OBJECT filter;
    ASSERT_EQ(IoCreateDevice(filter_driver, sizeof(Filter), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                             &filter),
              STATUS_SUCCESS);
    auto* f = static_cast<Filter*>(filter->DeviceExtension);
    f->log = &log;
    f->lower = IoAttachDeviceToDeviceStack(filter, driver_->DeviceObject);
    ASSERT_EQ(f->lower, driver_->DeviceObject);
    // One location for the filter plus one for the test device below it: 1 + 1 = 2.
    EXPECT_EQ(filter->StackSize, 2);
    EXPECT_EQ(IoGetAttachedDevice(driver_->DeviceObject), filter);

    for (ULONG code : {IOCTL_TEST_ECHO, IOCTL_TEST_PEND}) {
        log.clear();
        ULONG buffer[2] = {1, 0};
        // Allocated by hand, so no event or status block is involved: OwnerCompletion sees the end
        // of the request and frees it.
        PIRP irp = IoAllocateIrp(filter->StackSize, FALSE);
        irp->AssociatedIrp.SystemBuffer = buffer;
        // No driver owns the IRP yet, so the sender fills in the next location, which becomes the
        // filter's current one in IoCallDriver.
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = code;
        next->Parameters.DeviceIoControl.InputBufferLength = 4;
        next->Parameters.DeviceIoControl.OutputBufferLength = 8;
        IoSetCompletionRoutine(irp, OwnerCompletion, &log, TRUE, TRUE, TRUE);
        NTSTATUS status = IoCallDriver(filter, irp);
        // Lets the DPC of the pended request finish, so that the log is complete. It also ends the
        // use of buffer, a local of this loop that the IRP points to directly.
        KeFlushQueuedDpcs();
        std::vector<std::string> expected = {"filter:own", "owner:null",
                                             code == IOCTL_TEST_PEND ? "pending" : "not pending"};
        EXPECT_EQ(log, expected);
        EXPECT_EQ(status, code == IOCTL_TEST_PEND ? STATUS_PENDING : STATUS_SUCCESS);
    }
    // Takes the device attached on top, the filter, off the test device. This comes before the
    // deletion, so that the stack does not lead to a deleted device.
    IoDetachDevice(driver_->DeviceObject);
    IoDeleteDevice(filter);
    // The filter driver has no unload routine and its unload is refused, so the test drops the
    // driver object's reference itself.
    EXPECT_EQ(mirel::kernel::UnloadDriver(filter_driver), STATUS_INVALID_DEVICE_REQUEST);
    ObDereferenceObject(filter_driver);
}

TEST_F(IoTest, UnloadWaitsForOpenDevicesAndRefusesNewOpens) {
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    ASSERT_EQ(Open(u"\\??\\TESTDEV0", &file, &device), STATUS_SUCCESS);
    KEVENT unloaded;
    KeInitializeEvent(&unloaded, NotificationEvent, FALSE);
    // One file is open, so the unload is put off: STATUS_PENDING now, and the event is set once it
    // has run.
    EXPECT_EQ(mirel::kernel::UnloadDriver(driver_, &unloaded), STATUS_PENDING);
    EXPECT_EQ(g_unloads.load(), 0);
    PFILE_OBJECT file2;
    PDEVICE_OBJECT device2;
    EXPECT_EQ(Open(u"\\Device\\TestDev0", &file2, &device2), STATUS_NO_SUCH_DEVICE);
    // A new open is refused even by device pointer, without a name lookup.
    EXPECT_EQ(mirel::kernel::ReferenceDeviceOpen(device), STATUS_NO_SUCH_DEVICE);
    // The open file still works.
    ULONG in = 1, out[2];
    IO_STATUS_BLOCK iosb;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp =
        IoBuildDeviceIoControlRequest(IOCTL_TEST_ECHO, device, &in, 4, out, 8, TRUE, &event, &iosb);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
    ObDereferenceObject(file);  // last open: the unload runs on the worker
    EXPECT_EQ(KeWaitForSingleObject(&unloaded, Executive, KernelMode, FALSE, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(g_unloads.load(), 1);
    EXPECT_EQ(mirel::kernel::FindDevice(u"\\Device\\TestDev0"), nullptr);
    // Already unloaded: keeps TearDown from unloading the driver a second time.
    driver_ = nullptr;
}

TEST_F(IoTest, CallsAtTheWrongLevelAreCaught) {
    mirel::kernel::IrqlViolationRecorder violations;
    // Raises the level until the end of the test body, so TearDown runs at the old level again.
    mirel::kernel::ScopedIrql dpc(DISPATCH_LEVEL);
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    EXPECT_EQ(Open(u"\\Device\\TestDev0", &file, &device), STATUS_UNSUCCESSFUL);
    EXPECT_STREQ(violations.LastCall(), "IoGetDeviceObjectPointer");
    // Refused for its level, so it returns nullptr and there is no request to free. It is the
    // second violation counted below.
    EXPECT_EQ(IoBuildDeviceIoControlRequest(IOCTL_TEST_ECHO, driver_->DeviceObject, nullptr, 0,
                                            nullptr, 0, TRUE, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(violations.Count(), 2);
}

// Checks what the loader passes in: the full registry path, and a driver name made from the path's
// last part, so "TestSvc" becomes "\\Driver\\TestSvc".
NTSTATUS ServiceEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    EXPECT_EQ(mirel::kernel::ToUtf8(registry_path),
              "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TestSvc");
    EXPECT_EQ(mirel::kernel::ToUtf8(&driver->DriverName), "\\Driver\\TestSvc");
    // The service makes no device, so nothing can hold up its unload, and counting the call is all
    // there is to do.
    driver->DriverUnload = [](PDRIVER_OBJECT) { ++g_unloads; };
    return STATUS_SUCCESS;
}

TEST_F(IoTest, DriverServicesLoadAndUnloadByRegistryPath) {
    PCWSTR path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TestSvc";
    UNICODE_STRING service;
    RtlInitUnicodeString(&service, path);
    // Before the registration the path leads to no entry routine, so the load finds nothing.
    EXPECT_EQ(ZwLoadDriver(&service), STATUS_OBJECT_NAME_NOT_FOUND);
    mirel::kernel::RegisterDriverService(path, ServiceEntry);
    EXPECT_EQ(ZwLoadDriver(&service), STATUS_SUCCESS);
    EXPECT_EQ(ZwLoadDriver(&service), STATUS_IMAGE_ALREADY_LOADED);
    EXPECT_EQ(ZwUnloadDriver(&service), STATUS_SUCCESS);
    // The service's unload alone: SetUp reset the counter, and the fixture's own driver is still
    // loaded.
    EXPECT_EQ(g_unloads.load(), 1);
    EXPECT_EQ(ZwUnloadDriver(&service), STATUS_OBJECT_NAME_NOT_FOUND);
    // The registration outlasts the unload, so it is removed here to keep it from later tests.
    mirel::kernel::UnregisterDriverService(path);
}

TEST_F(IoTest, ShutdownReachesRegisteredDevicesOnly) {
    PDEVICE_OBJECT device = driver_->DeviceObject;
    auto* d = static_cast<TestDevice*>(device->DeviceExtension);
    // The driver has a shutdown routine, but having one is not enough: the device must be
    // registered to be told.
    mirel::kernel::NotifyShutdown();
    EXPECT_EQ(d->shutdowns.load(), 0);
    EXPECT_EQ(IoRegisterShutdownNotification(device), STATUS_SUCCESS);
    mirel::kernel::NotifyShutdown();
    EXPECT_EQ(d->shutdowns.load(), 1);
    IoUnregisterShutdownNotification(device);
    mirel::kernel::NotifyShutdown();
    // Still 1 from the round before, so the device was not told again after it was unregistered.
    EXPECT_EQ(d->shutdowns.load(), 1);
}

TEST_F(IoTest, WorkItemKeepsItsDeviceAndRunsAtPassive) {
    PIO_WORKITEM item = IoAllocateWorkItem(driver_->DeviceObject);
    ASSERT_NE(item, nullptr);
    // Both results start with values the routine must replace, so a routine that did not run
    // cannot pass the checks.
    struct Ctx {
        PIO_WORKITEM item;
        PDEVICE_OBJECT device = nullptr;
        KIRQL irql = HIGH_LEVEL;
    } ctx{item};
    {
        // Queues from DISPATCH_LEVEL to show that the routine runs at its own level and not at the
        // caller's. The level drops again before the flush.
        mirel::kernel::ScopedIrql dpc(DISPATCH_LEVEL);
        IoQueueWorkItem(
            item,
            [](PDEVICE_OBJECT device, PVOID c) {
                auto* ctx = static_cast<Ctx*>(c);
                ctx->device = device;
                ctx->irql = KeGetCurrentIrql();
                // The routine may free its own item while it runs; nobody uses the item after
                // this.
                IoFreeWorkItem(ctx->item);
            },
            DelayedWorkQueue, &ctx);
    }
    // Must come before the checks: ctx lives on this stack, and the routine writes to it from the
    // work queue.
    mirel::kernel::FlushWorkQueue();
    EXPECT_EQ(ctx.device, driver_->DeviceObject);
    EXPECT_EQ(ctx.irql, PASSIVE_LEVEL);
}

}  // namespace
