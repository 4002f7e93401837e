// A driver's unload with its devices still plugged: Plug and Play first
// takes each stack that holds one of its devices down (REMOVE, children
// first), so the unload routine finds none left and nothing reaches a
// deleted device afterwards. A bus that still reports its device gets it
// back at the next enumeration.
#include "platform/kernel/pnp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/device.h"
#include "platform/kernel/irp.h"
#include "platform/kernel/pool.h"

namespace {

constexpr GUID kClass = {
    0x3C0E6A55, 0x91D2, 0x4B7A, {0x9E, 0x10, 0x25, 0x6B, 0x7C, 0x40, 0xA1, 0x0D}};
constexpr ULONG kTag = PoolTag("PnpT");

std::mutex g_mutex;
std::vector<std::string> g_log;
void Log(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_log.push_back(line);
}
std::vector<std::string> TakeLog() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::string> out;
    out.swap(g_log);
    return out;
}

// The bus: a root device reporting one port device. The function driver:
// on the port, with a child device of its own (as an adapter with its audio
// device).
PDEVICE_OBJECT g_root = nullptr;
PDEVICE_OBJECT g_port = nullptr;
PDEVICE_OBJECT g_function = nullptr;
PDEVICE_OBJECT g_lower = nullptr;
PDEVICE_OBJECT g_child = nullptr;

ULONG_PTR Relations(PDEVICE_OBJECT reported) {
    auto* r = static_cast<DEVICE_RELATIONS*>(
        ExAllocatePoolWithTag(PagedPool, DeviceRelationsSize(1), kTag));
    r->Count = 1;
    r->Objects[0] = reported;
    return reinterpret_cast<ULONG_PTR>(r);
}

ULONG_PTR HardwareId(const char16_t* id) {
    const size_t n = std::char_traits<char16_t>::length(id);
    auto* text =
        static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, (n + 2) * sizeof(WCHAR), kTag));
    std::memcpy(text, id, n * sizeof(WCHAR));
    text[n] = text[n + 1] = 0;
    return reinterpret_cast<ULONG_PTR>(text);
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    return mirel::kernel::CompleteIrp(irp, status, information);
}

// What a device at the bottom of its stack answers itself (ids,
// capabilities, state changes); false for other requests.
bool AnswerAsPdo(PIRP irp, const char16_t* hardwareId, NTSTATUS* status) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    if (s->MinorFunction == IRP_MN_QUERY_ID &&
        PnpParameters::Arg(s, 0) == static_cast<ULONG_PTR>(BusQueryHardwareIDs)) {
        *status = Complete(irp, STATUS_SUCCESS, HardwareId(hardwareId));
        return true;
    }
    if (s->MinorFunction == IRP_MN_QUERY_CAPABILITIES) {
        static_cast<DEVICE_CAPABILITIES*>(s->Parameters.Others.Argument1)->RawDeviceOK = 1;
        *status = Complete(irp, STATUS_SUCCESS, 0);
        return true;
    }
    if (PnpIsStateChange(s->MinorFunction)) {
        *status = Complete(irp, STATUS_SUCCESS, 0);
        return true;
    }
    return false;
}

NTSTATUS BusPnp(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    if (s->MinorFunction == IRP_MN_REMOVE_DEVICE)
        Log(device == g_root ? "bus: remove root" : "bus: remove port");
    if (device == g_root && s->MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS &&
        PnpParameters::Arg(s, 0) == static_cast<ULONG_PTR>(BusRelations))
        return Complete(irp, STATUS_SUCCESS, Relations(g_port));
    NTSTATUS status;
    if (AnswerAsPdo(irp, device == g_root ? u"TEST\\ROOT" : u"TEST\\PORT", &status)) return status;
    return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
}

NTSTATUS BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_PNP] = BusPnp;
    driver->DriverUnload = [](PDRIVER_OBJECT) { Log("bus: unload"); };
    NTSTATUS s = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_root);
    if (NT_SUCCESS(s))
        s = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_port);
    return s;
}

NTSTATUS PassDown(PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(g_lower, irp);
}

NTSTATUS FunctionPnp(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    if (device == g_child) {
        // The child stays while its parent lives: the parent deletes it.
        if (s->MinorFunction == IRP_MN_REMOVE_DEVICE) Log("function: remove child");
        NTSTATUS status;
        if (AnswerAsPdo(irp, u"TEST\\CHILD", &status)) return status;
        return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
    switch (s->MinorFunction) {
        case IRP_MN_START_DEVICE:
            if (g_child == nullptr)
                IoCreateDevice(device->DriverObject, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                               &g_child);
            return PassDown(irp);
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            if (PnpParameters::Arg(s, 0) == static_cast<ULONG_PTR>(BusRelations) &&
                g_child != nullptr) {
                irp->IoStatus.Status = STATUS_SUCCESS;
                irp->IoStatus.Information = Relations(g_child);
            }
            return PassDown(irp);
        case IRP_MN_REMOVE_DEVICE: {
            Log("function: remove");
            const NTSTATUS status = PassDown(irp);
            IoDetachDevice(g_lower);
            IoDeleteDevice(g_child);
            IoDeleteDevice(device);
            g_child = g_function = g_lower = nullptr;
            return status;
        }
        default:
            return PassDown(irp);
    }
}

NTSTATUS FunctionEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_PNP] = FunctionPnp;
    driver->DriverExtension->AddDevice = [](PDRIVER_OBJECT d, PDEVICE_OBJECT pdo) {
        NTSTATUS s = IoCreateDevice(d, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_function);
        if (!NT_SUCCESS(s)) return s;
        g_lower = IoAttachDeviceToDeviceStack(g_function, pdo);
        g_function->Flags &= ~DO_DEVICE_INITIALIZING;
        return STATUS_SUCCESS;
    };
    driver->DriverUnload = [](PDRIVER_OBJECT d) {
        int left = 0;
        for (PDEVICE_OBJECT device = d->DeviceObject; device != nullptr;
             device = device->NextDevice)
            ++left;
        Log("function: unload with " + std::to_string(left) + " devices");
    };
    return STATUS_SUCCESS;
}

TEST(PnpTest, UnloadingADriverRemovesItsStacksChildrenFirstBeforeItsUnloadRuns) {
    PDRIVER_OBJECT bus = nullptr;
    PDRIVER_OBJECT function = nullptr;
    ASSERT_EQ(mirel::kernel::LoadDriver(u"\\Driver\\PnpTestBus", BusEntry, nullptr, &bus),
              STATUS_SUCCESS);
    ASSERT_EQ(
        mirel::kernel::LoadDriver(u"\\Driver\\PnpTestFunction", FunctionEntry, nullptr, &function),
        STATUS_SUCCESS);
    mirel::kernel::PnpRegisterDriver(u"TEST\\PORT", function, kClass);
    ASSERT_EQ(mirel::kernel::PnpAddRootDevice(g_root), STATUS_SUCCESS);
    mirel::kernel::PnpWaitIdle();
    ASSERT_NE(g_child, nullptr);
    EXPECT_TRUE(mirel::kernel::PnpIsStarted(g_port));
    EXPECT_TRUE(mirel::kernel::PnpIsStarted(g_child));

    EXPECT_EQ(mirel::kernel::UnloadDriver(function), STATUS_SUCCESS);
    EXPECT_EQ(TakeLog(),
              (std::vector<std::string>{"function: remove child", "function: remove",
                                        "bus: remove port", "function: unload with 0 devices"}));
    EXPECT_FALSE(mirel::kernel::PnpExists(g_port));

    // The port is still plugged: the bus's next enumeration finds it again
    // (no driver for it now).
    mirel::kernel::PnpUnregisterDriver(function);
    IoInvalidateDeviceRelations(g_root, BusRelations);
    mirel::kernel::PnpWaitIdle();
    EXPECT_TRUE(mirel::kernel::PnpExists(g_port));
    EXPECT_EQ(TakeLog(), std::vector<std::string>{});

    // The bus driver's own unload takes its root down, the port with it.
    EXPECT_EQ(mirel::kernel::UnloadDriver(bus), STATUS_SUCCESS);
    EXPECT_EQ(TakeLog(),
              (std::vector<std::string>{"bus: remove port", "bus: remove root", "bus: unload"}));
}

}  // namespace
