// The bus, Plug and Play and power with the simulated adapter plugged in,
// driven by a small function driver of the test's own, frame by frame.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/unicode_string.h"
#include "platform/kernel/zw_registry.h"
#include "platform/usb/usb_bus.h"
#include "sim/adapter/sim_adapter.h"

namespace mirel::sim {
namespace {

// The driver key names expected in DriverLifecycleAndChildAfterBusRelations spell out this GUID as
// text, so the two must change together.
constexpr GUID kModemClass = {
    0x55280429, 0x413E, 0x460F, {0xA3, 0x1A, 0xE1, 0x93, 0x14, 0x82, 0x31, 0x19}};

// ---- A function driver that records what reaches it --------------------------

struct TestDevice {
    // Tells apart the two kinds of device that share Dispatch. Extensions are cast to TestDevice
    // without a constructor running, so the code counts on IoCreateDevice handing out zeroed
    // memory: AddDevice sets neither child nor childPdo, yet Dispatch tests both.
    bool child = false;
    PDEVICE_OBJECT self = nullptr;
    PDEVICE_OBJECT lower = nullptr;  // FDO: the device below
    // The device that AddDevice was given. Device power IRPs are requested on it, while IRPs
    // passed on go to lower.
    PDEVICE_OBJECT pdo = nullptr;
    // Made at the first START and kept over stop and restart, so a second START does not create
    // another child.
    PDEVICE_OBJECT childPdo = nullptr;
};

// Guards g_events. Record and TakeEvents are the only functions that touch the list, so their
// callers need no lock.
std::mutex g_mutex;
std::vector<std::string> g_events;
// Loaded by the first SetUp and kept for the later tests, so that the driver is registered with
// Plug and Play just once.
PDRIVER_OBJECT g_driver = nullptr;
// Run by the function device when SURPRISE_REMOVAL reaches it.
std::function<void()> g_onSurpriseRemoval;

void Record(const std::string& e) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.push_back(e);
}

// The swap empties the list under the same lock, so a call returns only what came since the last
// one. Tests also call it just to drop events they do not compare.
std::vector<std::string> TakeEvents() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::string> out;
    out.swap(g_events);
    return out;
}

void OnDevicePowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE state, PVOID, PIO_STATUS_BLOCK status) {
    // DEVICE_POWER_STATE starts its real states at PowerDeviceD0 = 1, so taking one off gives the
    // usual digit: PowerDeviceD3 is 4 and is recorded as D3.
    Record("D" + std::to_string(state.DeviceState - 1) + " done " + std::to_string(status->Status));
}

// Acts as the bottom of the child's stack, so it completes IRPs itself and passes none on. Status
// and information start as the values the IRP arrived with; a minor code without a case, such as
// 12 (device text), therefore goes back unchanged.
NTSTATUS ChildDispatch(TestDevice* d, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR info = irp->IoStatus.Information;
    if (s->MajorFunction == IRP_MJ_PNP) {
        Record("child pnp " + std::to_string(s->MinorFunction));
        switch (s->MinorFunction) {
            case IRP_MN_QUERY_ID: {
                // The written \0 and the implied one end the text twice, which makes it valid as a
                // single ID and as a list of IDs. The same 24 bytes thus answer each kind of
                // QUERY_ID. The pool copy passes to whoever asked, so it is not freed here.
                static const char16_t kId[] = u"TEST\\CHILD\0";
                auto* p = static_cast<WCHAR*>(
                    ExAllocatePoolWithTag(PagedPool, sizeof kId, PoolTag("Test")));
                std::memcpy(p, kId, sizeof kId);
                status = STATUS_SUCCESS;
                info = reinterpret_cast<ULONG_PTR>(p);
                break;
            }
            case IRP_MN_QUERY_CAPABILITIES:
                // Lets the child start without a function driver. The tests register none for
                // TEST\CHILD, yet expect START to reach it.
                static_cast<DEVICE_CAPABILITIES*>(s->Parameters.Others.Argument1)->RawDeviceOK = 1;
                status = STATUS_SUCCESS;
                break;
            case IRP_MN_START_DEVICE:
            case IRP_MN_SURPRISE_REMOVAL:
                status = STATUS_SUCCESS;
                break;
            case IRP_MN_REMOVE_DEVICE:
                // The IRP is completed before the device is deleted, and d, which lives in that
                // device's extension, is not used afterwards. Returning here keeps the shared
                // CompleteIrp below from completing the IRP a second time.
                irp->IoStatus.Status = STATUS_SUCCESS;
                IoCompleteRequest(irp, IO_NO_INCREMENT);
                IoDeleteDevice(d->self);
                return STATUS_SUCCESS;
            default:
                break;
        }
    }
    return mirel::kernel::CompleteIrp(irp, status, info);
}

// Records Plug and Play IRPs of the function device, acts on a few and sends them to the lower
// device. Bus relations are the exception: they are answered here and go no further. Removal has a
// path of its own because the device is gone once it ends.
NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* d = static_cast<TestDevice*>(device->DeviceExtension);
    if (d->child) return ChildDispatch(d, irp);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    if (s->MajorFunction == IRP_MJ_PNP) {
        Record("pnp " + std::to_string(s->MinorFunction));
        // The child has to exist before the bus relations are asked for, which happens after
        // START. The null check keeps the same child when the device is stopped and started again.
        if (s->MinorFunction == IRP_MN_START_DEVICE && d->childPdo == nullptr) {
            IoCreateDevice(g_driver, sizeof(TestDevice), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                           &d->childPdo);
            auto* c = static_cast<TestDevice*>(d->childPdo->DeviceExtension);
            c->child = true;
            c->self = d->childPdo;
            // A device created outside DriverEntry must clear this flag itself; until then the I/O
            // manager treats it as not ready for use.
            d->childPdo->Flags &= ~DO_DEVICE_INITIALIZING;
        }
        if (s->MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS &&
            static_cast<DEVICE_RELATION_TYPE>(PnpParameters::Arg(s, 0)) == BusRelations) {
            auto* r = static_cast<DEVICE_RELATIONS*>(
                ExAllocatePoolWithTag(PagedPool, DeviceRelationsSize(1), PoolTag("Test")));
            // The list travels back in the IRP's Information field and belongs to the caller from
            // then on.
            r->Count = d->childPdo ? 1 : 0;
            r->Objects[0] = d->childPdo;
            return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(r));
        }
        // Runs before the IRP goes down and before any REMOVE, so a URB sent from the hook meets a
        // device that is unplugged but not yet deleted.
        if (s->MinorFunction == IRP_MN_SURPRISE_REMOVAL && g_onSurpriseRemoval)
            g_onSurpriseRemoval();
        if (s->MinorFunction == IRP_MN_REMOVE_DEVICE) {
            // lower is copied out because d vanishes with IoDeleteDevice. The IRP goes down before
            // the detach, so that the devices below handle the removal while the stack is still
            // whole.
            PDEVICE_OBJECT lower = d->lower;
            IoSkipCurrentIrpStackLocation(irp);
            NTSTATUS st = IoCallDriver(lower, irp);
            IoDetachDevice(lower);
            IoDeleteDevice(d->self);
            return st;
        }
        if (s->MinorFunction == IRP_MN_STOP_DEVICE) d->childPdo = d->childPdo;  // the child stays
    }
    if (s->MajorFunction == IRP_MJ_POWER) {
        if (s->MinorFunction == IRP_MN_SET_POWER) {
            if (PowerType(s) == SystemPowerState) {
                const SYSTEM_POWER_STATE st = PowerStateOf(s).SystemState;
                Record("S" + std::to_string(st - 1));
                POWER_STATE ds;
                // A system power IRP asks for a matching device power IRP: PowerSystemWorking (S0)
                // for D0, other states for D3. That second IRP comes back through Dispatch as "set
                // D0" or "set D3", and OnDevicePowerDone records its end. The system IRP goes on
                // down without waiting for it.
                ds.DeviceState = st == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
                PoRequestPowerIrp(d->pdo, IRP_MN_SET_POWER, ds, OnDevicePowerDone, nullptr,
                                  nullptr);
            } else {
                Record("set D" + std::to_string(PowerStateOf(s).DeviceState - 1));
            }
        }
        // Must come before the skip below, since it needs the stack location that still belongs to
        // this driver.
        PoStartNextPowerIrp(irp);
    }
    // The lower driver reuses this stack location. That works because no completion routine is set
    // here.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(d->lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS s =
        IoCreateDevice(driver, sizeof(TestDevice), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(s)) return s;
    auto* d = static_cast<TestDevice*>(fdo->DeviceExtension);
    d->self = fdo;
    d->pdo = pdo;
    d->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    // One more than the device below needs, so that an IRP allocated for this device has a stack
    // location for each driver on its way down.
    fdo->StackSize = static_cast<CCHAR>(d->lower->StackSize + 1);
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    Record("AddDevice");
    return STATUS_SUCCESS;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Every major function enters Dispatch, which passes down what it does not handle itself.
    for (auto& f : driver->MajorFunction) f = Dispatch;
    driver->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}

// ---- URBs sent the way a driver sends them -----------------------------------

struct Sent {
    // The test owns the IRP. OnUrbDone leaves it allocated, and the test frees it after
    // completion.
    PIRP irp = nullptr;
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
};

NTSTATUS OnUrbDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* s = static_cast<Sent*>(context);
    s->status = irp->IoStatus.Status;
    s->done = true;
    // Ends completion processing here, so that the I/O manager leaves the IRP alone and the test
    // can free it with IoFreeIrp.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a URB straight to the bus's device, past the function driver, which is why the IRP takes
// its stack size from pdo. The three TRUE flags run OnUrbDone on success, error and cancel alike.
// Only the addresses of urb and sent travel with the request, so both must outlive it.
void Submit(PDEVICE_OBJECT pdo, PURB urb, Sent* sent) {
    sent->irp = IoAllocateIrp(pdo->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(sent->irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(sent->irp, OnUrbDone, sent, TRUE, TRUE, TRUE);
    IoCallDriver(pdo, sent->irp);
}

// The configuration URB ends in an interface with room for a single pipe. The array behind it lets
// the pipe list run on, up to nine in all; Configure asks for five.
struct SelectUrb {
    _URB_SELECT_CONFIGURATION urb;
    USBD_PIPE_INFORMATION more[8];
};

// Gives each test a fresh bus and adapter on a virtual clock, while the driver stays loaded. Tests
// plug the adapter in with PlugAndStart, choose a setting with Configure and only then take
// handles from Pipe. Transfers move when a test calls RunFrame, so it decides what happens in
// which frame.
class AdapterOnBus : public ::testing::Test {
  protected:
    void SetUp() override {
        mirel::clock::UseVirtual(0);
        // Drops what the previous test's teardown recorded when its devices were removed.
        TakeEvents();
        if (g_driver == nullptr) {
            ASSERT_EQ(
                mirel::kernel::LoadDriver(u"\\Driver\\usbtest", DriverEntry, nullptr, &g_driver),
                STATUS_SUCCESS);
            mirel::kernel::PnpRegisterDriver(u"USB\\VID_0483&PID_7554", g_driver, kModemClass);
        }
        bus_ = std::make_unique<mirel::usb::UsbBus>(u"\\Device\\USBFDO-T");
        bus_->SetLog([this](const std::string& l) { log_.push_back(l); });
    }
    void TearDown() override {
        // The bus goes first, while adapter_ and log_ still exist: its log callback writes to
        // log_, which would otherwise be destroyed before it. Removal work then finishes before
        // the clock turns real again.
        bus_.reset();
        mirel::kernel::PnpWaitIdle();
        mirel::clock::UseReal();
    }
    int PlugAndStart() {
        const int port = bus_->Plug(&adapter_);
        // Plug and Play works on after Plug returns. Waiting here means the stack is started and
        // the event list complete when the caller looks.
        mirel::kernel::PnpWaitIdle();
        return port;
    }
    // Selects the configuration with the given alternate setting; the pipes
    // come back in sel_.
    void Configure(PDEVICE_OBJECT pdo, UCHAR alternate) {
        // Kept in a member because the URB points into these bytes.
        config_ = adapter_.ConfigurationDescriptor();
        std::memset(&sel_, 0, sizeof sel_);
        sel_.urb.Hdr.Length = sizeof sel_;
        sel_.urb.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
        sel_.urb.ConfigurationDescriptor =
            reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(config_.data());
        sel_.urb.Interface.Length = GetInterfaceInformationSize(5);
        sel_.urb.Interface.AlternateSetting = alternate;
        Sent sent;
        Submit(pdo, reinterpret_cast<PURB>(&sel_), &sent);
        bus_->RunFrame();
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(sent.done);
        ASSERT_EQ(sent.status, STATUS_SUCCESS);
        IoFreeIrp(sent.irp);
    }
    // The register number travels as the request code and the value as wValue of a vendor request,
    // with no data buffer. The write takes effect through the one frame run here.
    void WriteRegister(PDEVICE_OBJECT pdo, uint8_t r, uint16_t v) {
        _URB_CONTROL_REQUEST c{};
        c.Hdr.Length = sizeof c;
        c.Hdr.Function = URB_FUNCTION_VENDOR_DEVICE;
        c.Request = r;
        c.Value = v;
        Sent sent;
        Submit(pdo, reinterpret_cast<PURB>(&c), &sent);
        bus_->RunFrame();
        ASSERT_TRUE(sent.done);
        IoFreeIrp(sent.irp);
    }
    // Aborts the pipe's pending URBs; the abort's own status.
    static NTSTATUS AbortPipe(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE pipe) {
        _URB_PIPE_REQUEST abort{};
        abort.Hdr.Length = sizeof abort;
        abort.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
        abort.PipeHandle = pipe;
        Sent aborting;
        Submit(pdo, reinterpret_cast<PURB>(&abort), &aborting);
        // No frame is run before this, so the helper counts on the bus completing an abort inside
        // Submit.
        IoFreeIrp(aborting.irp);
        return aborting.status;
    }
    // Finds pipe i by byte offset, as entries after the first lie beyond the interface's declared
    // array. For i = 2 it skips two whole USBD_PIPE_INFORMATION entries. Call it after Configure,
    // with i from 0 to 4; nothing checks the range.
    USBD_PIPE_HANDLE Pipe(int i) {
        const auto* base = reinterpret_cast<const uint8_t*>(&sel_.urb.Interface) +
                           offsetof(USBD_INTERFACE_INFORMATION, Pipes) +
                           i * sizeof(USBD_PIPE_INFORMATION);
        USBD_PIPE_INFORMATION pipe;
        std::memcpy(&pipe, base, sizeof pipe);
        return pipe.PipeHandle;
    }

    SimAdapter adapter_;
    std::unique_ptr<mirel::usb::UsbBus> bus_;
    std::vector<std::string> log_;
    std::vector<uint8_t> config_;
    SelectUrb sel_{};
};

TEST_F(AdapterOnBus, DriverLifecycleAndChildAfterBusRelations) {
    const int port = PlugAndStart();
    PDEVICE_OBJECT pdo = bus_->PhysicalDevice(port);
    ASSERT_NE(pdo, nullptr);
    auto events = TakeEvents();
    // AddDevice, then START (0) and the capabilities (9) of the started stack, then the bus
    // relations (7) that bring the child, which starts.
    std::vector<std::string> expected = {"AddDevice",    "pnp 0",        "pnp 9",
                                         "pnp 7",        "child pnp 19", "child pnp 19",
                                         "child pnp 19", "child pnp 9",  "child pnp 12",
                                         "child pnp 0",  "child pnp 9",  "child pnp 7"};
    EXPECT_EQ(events, expected);
    // The numbers in the list above are minor codes: 19 asks for an ID, three times here, and 12
    // for the device text.
    EXPECT_TRUE(mirel::kernel::PnpIsStarted(pdo));

    // Driver key and its registry key.
    WCHAR key[128];
    ULONG length = 0;
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyDriverKeyName, sizeof key, key, &length),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(key), u"{55280429-413E-460F-A31A-E19314823119}\\0000");
    HANDLE h = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &h),
              STATUS_SUCCESS);
    ZwClose(h);

    EXPECT_EQ(mirel::kernel::PnpStopDevice(pdo), STATUS_SUCCESS);
    // Query-stop (5), then stop (4). The child hears nothing, and the restart below brings no
    // child events either, since the same child is reported again.
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"pnp 5", "pnp 4"}));
    EXPECT_EQ(mirel::kernel::PnpStartDevice(pdo), STATUS_SUCCESS);
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"pnp 0", "pnp 9", "pnp 7"}));
    EXPECT_EQ(mirel::kernel::PnpRemoveDevice(pdo), STATUS_SUCCESS);
    // Query-remove (1) goes to the parent, then the child is removed before its parent, both with
    // code 2.
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"pnp 1", "child pnp 2", "pnp 2"}));

    // The first adapter is still plugged in and found again with the second:
    // the second adapter gets the next driver key.
    SimAdapter second;
    const int port2 = bus_->Plug(&second);
    mirel::kernel::PnpWaitIdle();
    ASSERT_EQ(IoGetDeviceProperty(bus_->PhysicalDevice(port2), DevicePropertyDriverKeyName,
                                  sizeof key, key, &length),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(key), u"{55280429-413E-460F-A31A-E19314823119}\\0001");
    // second is local to this test, so it is unplugged and its removal finished before it goes out
    // of scope.
    bus_->Unplug(port2);
    mirel::kernel::PnpWaitIdle();
}

// Two reads queued on the interrupt pipe take the reports in the order they
// were sent, each sent again from its completion (as a driver keeps its read
// going): a read sent again waits behind the one queued before it.
struct ReportReader {
    char name = 0;
    PDEVICE_OBJECT pdo = nullptr;
    USBD_PIPE_HANDLE pipe = nullptr;
    std::string* order = nullptr;
    // Sends left after the first. With 3, a reader can take four reports before it stops.
    int resubmit = 0;
    uint8_t data[4] = {};
    _URB_BULK_OR_INTERRUPT_TRANSFER urb{};
    Sent sent;

    // Builds the URB and IRP afresh for each read, because the last round's status and lengths are
    // still in them. It also runs from inside OnDone, and resetting sent makes done false again
    // while the new read is queued.
    void Send() {
        urb = {};
        urb.Hdr.Length = sizeof urb;
        urb.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        urb.PipeHandle = pipe;
        urb.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
        urb.TransferBuffer = data;
        urb.TransferBufferLength = sizeof data;
        sent = {};
        sent.irp = IoAllocateIrp(pdo->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(sent.irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = &urb;
        IoSetCompletionRoutine(sent.irp, OnDone, this, TRUE, TRUE, TRUE);
        IoCallDriver(pdo, sent.irp);
    }
    static NTSTATUS OnDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto* self = static_cast<ReportReader*>(context);
        // Unlike OnUrbDone, this routine frees the IRP itself, as Send allocates a new one each
        // time.
        IoFreeIrp(irp);
        self->sent.done = true;
        // An aborted read stops here. Sending it again would put a new read on the pipe that is
        // being emptied.
        if (!USBD_SUCCESS(self->urb.Hdr.Status)) return STATUS_MORE_PROCESSING_REQUIRED;
        self->order->push_back(self->name);
        if (self->resubmit-- > 0) self->Send();
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
};

TEST_F(AdapterOnBus, InterruptReadsTakeReportsInTheOrderSent) {
    const int port = PlugAndStart();
    PDEVICE_OBJECT pdo = bus_->PhysicalDevice(port);
    Configure(pdo, 1);
    // A period event every 48 samples (5 ms at 9600 samples a second).
    WriteRegister(pdo, reg::kAfePower, 1);
    WriteRegister(pdo, reg::kAfeCounter, 47);
    WriteRegister(pdo, reg::kFifoMask, 0x0080);
    std::string order;
    ReportReader a, b;
    for (ReportReader* r : {&a, &b}) {
        r->pdo = pdo;
        r->pipe = Pipe(0);
        r->order = &order;
        r->resubmit = 3;
    }
    a.name = 'a';
    b.name = 'b';
    a.Send();
    b.Send();
    // Six reports 5 ms apart need about 30 frames of 1 ms, so the limit of 100 only ends the loop
    // when reports fail to come.
    for (int i = 0; i < 100 && order.size() < 6; ++i) bus_->RunFrame();
    EXPECT_EQ(order, "ababab");
    // The last reads are still queued: the abort ends them.
    EXPECT_EQ(AbortPipe(pdo, Pipe(0)), STATUS_SUCCESS);
    // done is true only because of the abort: after three reports each reader has sent its fourth
    // read, and that Send cleared the flag.
    EXPECT_TRUE(a.sent.done);
    EXPECT_TRUE(b.sent.done);
}

TEST_F(AdapterOnBus, UnplugFailsPendingAndLaterUrbsThenRemoves) {
    const int port = PlugAndStart();
    PDEVICE_OBJECT pdo = bus_->PhysicalDevice(port);
    Configure(pdo, 1);
    // Drops the start-up events, so that the comparison at the end sees the removal alone.
    TakeEvents();
    uint8_t report[4];
    _URB_BULK_OR_INTERRUPT_TRANSFER in{};
    in.Hdr.Length = sizeof in;
    in.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    in.PipeHandle = Pipe(0);
    in.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    in.TransferBufferLength = sizeof report;
    in.TransferBuffer = report;
    Sent pending;
    Submit(pdo, reinterpret_cast<PURB>(&in), &pending);
    bus_->RunFrame();
    EXPECT_FALSE(pending.done);  // nothing to report yet

    // A URB sent after the unplug (here: when SURPRISE_REMOVAL arrives) fails too.
    Sent later;
    // Copied while the first read is pending, with the same pipe handle and buffer but a status
    // field of its own.
    _URB_BULK_OR_INTERRUPT_TRANSFER again = in;
    g_onSurpriseRemoval = [&] { Submit(pdo, reinterpret_cast<PURB>(&again), &later); };
    bus_->Unplug(port);
    // Checked before PnpWaitIdle: the unplug itself must fail the pending read, without waiting
    // for the removal IRPs.
    EXPECT_TRUE(pending.done);
    EXPECT_EQ(in.Hdr.Status, static_cast<USBD_STATUS>(0xC0007000));
    mirel::kernel::PnpWaitIdle();
    // The hook refers to locals of this test, so it is cleared before they go, but only after the
    // removal that calls it has finished.
    g_onSurpriseRemoval = nullptr;
    EXPECT_TRUE(later.done);
    EXPECT_EQ(again.Hdr.Status, static_cast<USBD_STATUS>(0xC0007000));
    IoFreeIrp(pending.irp);
    IoFreeIrp(later.irp);
    // The child is taken down completely, surprise removal (23) and then remove (2), before the
    // parent hears of either.
    EXPECT_EQ(TakeEvents(),
              (std::vector<std::string>{"child pnp 23", "child pnp 2", "pnp 23", "pnp 2"}));
}

TEST_F(AdapterOnBus, IsoTimingAbortAndNotResponding) {
    const int port = PlugAndStart();
    PDEVICE_OBJECT pdo = bus_->PhysicalDevice(port);
    Configure(pdo, 1);
    for (int i = 0; i < 5; ++i) bus_->RunFrame();
    const uint32_t now = bus_->CurrentFrame();

    // A URB that starts one frame back: its first packet is late.
    std::vector<uint8_t> urbBytes(GetIsoUrbSize(3));
    // The packet list sits at the end of the URB and grows with the packet count, so the URB lives
    // in a byte buffer sized for three.
    auto* urb = reinterpret_cast<PURB>(urbBytes.data());
    auto& t = urb->UrbIsochronousTransfer;
    uint8_t data[3 * 64] = {};
    t.Hdr.Length = static_cast<USHORT>(urbBytes.size());
    t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    t.PipeHandle = Pipe(2);
    t.TransferFlags = USBD_TRANSFER_DIRECTION_IN;
    t.TransferBuffer = data;
    t.TransferBufferLength = sizeof data;
    t.StartFrame = now;
    t.NumberOfPackets = 3;
    for (int i = 0; i < 3; ++i) t.IsoPacket[i].Offset = 64 * i;
    Sent sent;
    Submit(pdo, urb, &sent);
    // Packets belong to frames now, now + 1 and now + 2. The first has passed already; these two
    // frames carry the other two.
    bus_->RunFrame();
    bus_->RunFrame();
    ASSERT_TRUE(sent.done);
    EXPECT_EQ(t.IsoPacket[0].Status, static_cast<USBD_STATUS>(0xC000000F));
    EXPECT_EQ(t.IsoPacket[1].Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(t.IsoPacket[2].Status, USBD_STATUS_SUCCESS);
    IoFreeIrp(sent.irp);

    // Far ahead: refused with a log line.
    t.StartFrame = bus_->CurrentFrame() + 5000;
    Submit(pdo, urb, &sent);
    EXPECT_TRUE(sent.done);
    EXPECT_EQ(t.Hdr.Status, USBD_STATUS_BAD_START_FRAME);
    IoFreeIrp(sent.irp);

    // Pending, then aborted: cancelled.
    t.StartFrame = bus_->CurrentFrame() + 10;
    // No frame runs between this and the abort, so the start ten frames ahead is never reached and
    // the URB is still waiting.
    Submit(pdo, urb, &sent);
    EXPECT_EQ(AbortPipe(pdo, Pipe(2)), STATUS_SUCCESS);
    EXPECT_TRUE(sent.done);
    EXPECT_EQ(t.Hdr.Status, USBD_STATUS_CANCELED);
    // The URB and its IRP carry separate codes for the same end, and both are checked.
    EXPECT_EQ(sent.status, STATUS_CANCELLED);
    IoFreeIrp(sent.irp);

    // Not responding: pending and later URBs fail with 0xC0000005.
    t.StartFrame = bus_->CurrentFrame() + 10;
    Submit(pdo, urb, &sent);
    // The pending URB must fail in this call itself, as no frame follows before the checks.
    bus_->SetNotResponding(port, true);
    EXPECT_TRUE(sent.done);
    EXPECT_EQ(t.Hdr.Status, static_cast<USBD_STATUS>(0xC0000005));
    IoFreeIrp(sent.irp);
    EXPECT_FALSE(log_.empty());
}

TEST_F(AdapterOnBus, SleepWakeAndWaitWake) {
    const int port = PlugAndStart();
    PDEVICE_OBJECT pdo = bus_->PhysicalDevice(port);
    TakeEvents();
    EXPECT_EQ(mirel::kernel::PnpSetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    auto events = TakeEvents();
    // Looks for the one event only, so the order and number of the other power events are left
    // open.
    EXPECT_NE(std::find(events.begin(), events.end(), "set D3"), events.end());
    EXPECT_EQ(mirel::kernel::PnpSetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    events = TakeEvents();
    EXPECT_NE(std::find(events.begin(), events.end(), "set D0"), events.end());

    struct Wake {
        bool done = false;
        NTSTATUS status = 0;
    } wake;
    // A lambda without captures, because the power callback is a plain function pointer; its
    // result goes through the context pointer instead.
    auto onWake = [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK io) {
        static_cast<Wake*>(context)->done = true;
        static_cast<Wake*>(context)->status = io->Status;
    };
    POWER_STATE s;
    s.SystemState = PowerSystemHibernate;
    PIRP irp = nullptr;
    PoRequestPowerIrp(pdo, IRP_MN_WAIT_WAKE, s, onWake, &wake, &irp);
    // With nothing to wake it, the request must stay pending however many frames pass.
    for (int i = 0; i < 100; ++i) bus_->RunFrame();
    EXPECT_FALSE(wake.done);
    // The cancel has to run the callback before it returns, since wake is checked at once.
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_TRUE(wake.done);
    EXPECT_EQ(wake.status, static_cast<NTSTATUS>(0xC0000120));

    // Remote wake-up while suspended completes it.
    Configure(pdo, 0);
    _URB_CONTROL_REQUEST f{};
    f.Hdr.Length = sizeof f;
    f.Hdr.Function = URB_FUNCTION_SET_FEATURE_TO_DEVICE;
    // The device may signal a wake-up only after this feature is set, so it is sent before the
    // system sleeps.
    f.Value = USB_FEATURE_REMOTE_WAKEUP;
    Sent sent;
    Submit(pdo, reinterpret_cast<PURB>(&f), &sent);
    bus_->RunFrame();
    IoFreeIrp(sent.irp);
    wake = Wake{};
    PoRequestPowerIrp(pdo, IRP_MN_WAIT_WAKE, s, onWake, &wake, &irp);
    mirel::kernel::PnpSetSystemPower(PowerSystemSleeping3);
    bus_->RunFrame();
    EXPECT_FALSE(wake.done);
    struct Ring : AdapterWorld {
        uint16_t pins = gpio_in::kOnHook | gpio_in::kLinePresent | gpio_in::kLineIdle;
        uint16_t InputPins(uint16_t) override { return pins; }
        void Tick(uint16_t) override {}
        void Audio(const int16_t*, int16_t*, uint32_t, uint32_t) override {}
    } ring;
    adapter_.SetWorld(&ring);
    // One frame with the idle line comes first, so that the ring bit raised next arrives as a
    // change.
    bus_->RunFrame();
    ring.pins |= gpio_in::kRingSense;
    bus_->RunFrame();
    EXPECT_TRUE(wake.done);
    EXPECT_EQ(wake.status, STATUS_SUCCESS);
    // ring is a local while adapter_ outlives the test body, so the pointer is taken back here.
    // The system then returns to its working state before teardown.
    adapter_.SetWorld(nullptr);
    mirel::kernel::PnpSetSystemPower(PowerSystemWorking);
}

// The same script twice gives byte-identical captures, and tshark reads in
// them the setups, the report and the isochronous lengths that were sent.
TEST_F(AdapterOnBus, CaptureIsDeterministicAndDecodedByTshark) {
    const std::string dir = ::testing::TempDir();
    auto script = [&](const std::string& path) {
        // Each run gets its own bus and adapter, so no state of the first can reach the second
        // capture. The swap puts the new bus into bus_, where helpers such as WriteRegister look
        // for it, and the reset destroys the old one.
        auto bus = std::make_unique<mirel::usb::UsbBus>(u"\\Device\\USBFDO-C");
        bus_.swap(bus);
        bus.reset();
        SimAdapter adapter;
        const int port = bus_->Plug(&adapter);
        mirel::kernel::PnpWaitIdle();
        PDEVICE_OBJECT pdo = bus_->PhysicalDevice(port);
        // Started after Plug and Play is idle, which keeps the start-up traffic out of the file.
        EXPECT_TRUE(bus_->StartCapture(path));
        // Written out rather than left to Configure, which reads its descriptor from adapter_ and
        // not from this run's own adapter.
        config_ = adapter.ConfigurationDescriptor();
        std::memset(&sel_, 0, sizeof sel_);
        sel_.urb.Hdr.Length = sizeof sel_;
        sel_.urb.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
        sel_.urb.ConfigurationDescriptor =
            reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(config_.data());
        sel_.urb.Interface.Length = GetInterfaceInformationSize(5);
        sel_.urb.Interface.AlternateSetting = 1;
        Sent sel;
        Submit(pdo, reinterpret_cast<PURB>(&sel_), &sel);
        bus_->RunFrame();
        IoFreeIrp(sel.irp);
        WriteRegister(pdo, reg::kGpioMask, 0x4000);
        WriteRegister(pdo, reg::kControlWord, 960);
        uint8_t report[4] = {};
        _URB_BULK_OR_INTERRUPT_TRANSFER in{};
        in.Hdr.Length = sizeof in;
        in.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        in.PipeHandle = Pipe(0);
        in.TransferFlags = USBD_TRANSFER_DIRECTION_IN;
        in.TransferBufferLength = 4;
        in.TransferBuffer = report;
        Sent intr;
        Submit(pdo, reinterpret_cast<PURB>(&in), &intr);
        std::vector<uint8_t> urbBytes(GetIsoUrbSize(5));
        auto& t = reinterpret_cast<PURB>(urbBytes.data())->UrbIsochronousTransfer;
        uint8_t data[96] = {};
        t.Hdr.Length = static_cast<USHORT>(urbBytes.size());
        t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        t.PipeHandle = Pipe(1);
        // The bus picks the first frame, so StartFrame stays unset.
        t.TransferFlags = USBD_START_ISO_TRANSFER_ASAP;
        t.TransferBuffer = data;
        t.TransferBufferLength = sizeof data;
        t.NumberOfPackets = 5;
        // A packet runs to the next offset, and the last one to the end of the 96-byte buffer: 20,
        // 20, 20, 78 - 60 = 18 and 96 - 78 = 18.
        const ULONG offsets[5] = {0, 20, 40, 60, 78};
        for (int i = 0; i < 5; ++i) t.IsoPacket[i].Offset = offsets[i];
        Sent iso;
        Submit(pdo, reinterpret_cast<PURB>(urbBytes.data()), &iso);
        bus_->RunFrame();
        struct OffHook : AdapterWorld {
            // These pins come back as the last two bytes of the report that the tshark check looks
            // for.
            uint16_t InputPins(uint16_t) override { return 0x0101; }
            void Tick(uint16_t) override {}
            void Audio(const int16_t*, int16_t*, uint32_t, uint32_t) override {}
        } offHook;
        adapter.SetWorld(&offHook);
        // With the frame before, this makes seven: enough for the five packets, and for the report
        // that the new pins cause.
        for (int i = 0; i < 6; ++i) bus_->RunFrame();
        EXPECT_TRUE(intr.done && iso.done);
        // Stopped before the unplug, so the removal does not show up in the capture.
        bus_->StopCapture();
        IoFreeIrp(intr.irp);
        IoFreeIrp(iso.irp);
        adapter.SetWorld(nullptr);
        bus_->Unplug(port);
        mirel::kernel::PnpWaitIdle();
    };
    script(dir + "a.pcap");
    script(dir + "b.pcap");
    auto bytes = [](const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    const std::string a = bytes(dir + "a.pcap");
    // A pcap file starts with a 24-byte header, so more than that means something was captured. It
    // also keeps two missing files from passing as equal.
    ASSERT_GT(a.size(), 24u);
    EXPECT_EQ(a, bytes(dir + "b.pcap"));

    // Prints one line per packet with the fields in this order, split by semicolons. Error output
    // is merged in, so a tshark that fails or is not installed explains itself in the messages
    // below.
    const std::string cmd =
        "tshark -r " + dir +
        "a.pcap -T fields -E 'separator=;' -e usb.urb_type -e usb.setup.bRequest "
        "-e usb.setup.wValue -e usb.iso.iso_len -e usb.capdata 2>&1";
    std::FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char line[512];
    while (std::fgets(line, sizeof line, p)) out += line;
    pclose(p);
    EXPECT_NE(out.find("'S';12;0x4000"), std::string::npos) << out;  // GPIO_MASK := 0x4000
    // 960 is 0x03c0, the form in which tshark prints the value.
    EXPECT_NE(out.find("'S';23;0x03c0"), std::string::npos) << out;  // control word 960
    EXPECT_NE(out.find("20,20,20,18,18"), std::string::npos) << out;
    EXPECT_NE(out.find("10100101"), std::string::npos)
        << out;  // the report: FIFO flags 0x1010, GPIO_STATUS 0x0101
}

}  // namespace
}  // namespace mirel::sim
