// The driver kit (KDriver, KPnpDevice, KUsbLowerDevice) on the bus with the
// simulated adapter, on the virtual clock. The test thread only asks Plug and
// Play for things; the kit's waits for the device let virtual time run, so
// frames happen without the test advancing the clock.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/kernel/kit_driver.h"
#include "platform/kernel/kit_pnp_device.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/poll.h"
#include "platform/kernel/system_thread.h"
#include "platform/usb/kit_usb_lower_device.h"
#include "platform/usb/usb_bus.h"
#include "sim/adapter/sim_adapter.h"

namespace mirel::sim {
namespace {

constexpr GUID kTestClass = {
    0x6A1F0C11, 0x2B3C, 0x4D5E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};

std::mutex g_mutex;
std::vector<std::string> g_events;
void Record(const std::string& e) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.push_back(e);
}
std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::string> out;
    out.swap(g_events);
    return out;
}

class Function;
Function* g_function = nullptr;
mirel::usb::UsbBus* g_bus = nullptr;
// Called while the device's object is made (after its base, with the link
// there), before the kit sees START, in the removal and while the object is
// destroyed: what another thread's request would find at those moments.
std::function<void(const char* when)> g_probe;

std::string StatusName(NTSTATUS s) {
    switch (s) {
        case STATUS_SUCCESS:
            return "ok";
        case STATUS_NO_SUCH_DEVICE:
            return "no such device";
        case STATUS_DELETE_PENDING:
            return "delete pending";
        default:
            return std::to_string(s);
    }
}

// Opens the test device by its link, as a program opens \\.\KITTEST0.
NTSTATUS OpenLink(PFILE_OBJECT* file) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\DosDevices\\KITTEST0");
    PDEVICE_OBJECT top = nullptr;
    return IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, file, &top);
}

// A device control request on the handle file, as a program sends one.
NTSTATUS Control(PFILE_OBJECT file) {
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(0x222000, device, nullptr, 0, nullptr, 0, FALSE, &done,
                                             &iosb);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    NTSTATUS s = IoCallDriver(device, irp);
    if (s == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        s = iosb.Status;
    }
    return s;
}

class Function final : public KPnpDevice {
  public:
    Function(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
        : KPnpDevice(driver, pdo, u"\\Device\\KitTest0", FILE_DEVICE_UNKNOWN,
                     u"\\DosDevices\\KITTEST0") {
        if (NT_SUCCESS(ConstructorStatus())) usb_.Initialize(this);
        KeInitializeEvent(&report_, SynchronizationEvent, FALSE);
        if (NT_SUCCESS(ConstructorStatus()) && g_probe) g_probe("made");
    }
    ~Function() override {
        if (g_probe) g_probe("destroyed");
        for (auto& e : usb_.TakeInterfaces()) delete[] reinterpret_cast<uint8_t*>(e.info);
    }

    NTSTATUS DeviceControl(PIRP irp) override {
        Record("control");
        return Complete(irp, STATUS_SUCCESS);
    }

    NTSTATUS OnStartDevice(PIRP) override {
        USB_DEVICE_DESCRIPTOR d{};
        NTSTATUS s = usb_.GetDeviceDescriptor(&d);
        Record("device " + std::to_string(s) + " " + std::to_string(d.idProduct));
        s = usb_.ReadConfigurationDescriptor(192);
        Record("config " + std::to_string(s) + " " + std::to_string(usb_.ConfigurationLength()));
        for (auto& e : usb_.TakeInterfaces()) delete[] reinterpret_cast<uint8_t*>(e.info);
        auto* alt1 = static_cast<USB_INTERFACE_DESCRIPTOR*>(USBD_ParseConfigurationDescriptorEx(
            usb_.ConfigurationDescriptor(), nullptr, 0, 1, -1, -1, -1));
        if (alt1 == nullptr) return STATUS_UNSUCCESSFUL;
        const USHORT length = GetInterfaceInformationSize(alt1->bNumEndpoints);
        auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(new uint8_t[length]());
        info->Length = length;
        info->AlternateSetting = 1;
        usb_.AppendInterface({info, alt1});
        s = usb_.ActivateConfiguration();
        Record("select " + std::to_string(s) + " pipes " + std::to_string(info->NumberOfPipes));
        USHORT status = 0xFFFF;
        s = usb_.GetStatus(&status);
        Record("status " + std::to_string(s) + " " + std::to_string(status));
        Record("wake " + std::to_string(usb_.SetFeature(USB_FEATURE_REMOTE_WAKEUP)));
        uint8_t rev[2] = {};
        ULONG actual = 0;
        s = usb_.VendorRequest(true, 0x80, 0, 0, rev, 2, &actual);
        Record("revision " + std::to_string(s) + " " + std::to_string(rev[0] | rev[1] << 8));
        return STATUS_SUCCESS;
    }
    NTSTATUS OnQueryStopDevice(PIRP) override { return Note("query stop"); }
    NTSTATUS OnStopDevice(PIRP) override {
        Record("unconfigure " + std::to_string(usb_.DeconfigureDevice()));
        return Note("stop");
    }
    NTSTATUS OnQueryRemoveDevice(PIRP) override { return Note("query remove"); }
    NTSTATUS OnSurpriseRemoval(PIRP) override { return Note("surprise removal"); }
    NTSTATUS OnRemoveDevice(PIRP) override {
        Note("remove");
        if (g_probe) g_probe("removing");
        return STATUS_SUCCESS;
    }
    NTSTATUS OnDeviceSleep(PIRP irp) override {
        Record("sleep D" + std::to_string(StateOf(irp) - 1) + " " + std::to_string(refuseSleep_));
        return refuseSleep_;
    }
    NTSTATUS OnDevicePowerUp(PIRP irp) override {
        Record("power up D" + std::to_string(StateOf(irp) - 1));
        return STATUS_SUCCESS;
    }
    // Each passes the request on to the kit after noting it.
    NTSTATUS Power(PIRP irp) override {
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
        if (s->MinorFunction == IRP_MN_SET_POWER && PowerType(s) == DevicePowerState)
            Record("set D" + std::to_string(StateOf(irp) - 1));
        return KPnpDevice::Power(irp);
    }
    NTSTATUS Pnp(PIRP irp) override {
        const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
        if (minor == IRP_MN_START_DEVICE && g_probe) g_probe("starting");
        const bool remove = minor == IRP_MN_REMOVE_DEVICE;
        NTSTATUS s = KPnpDevice::Pnp(irp);
        if (remove) {
            g_function = nullptr;
            delete this;
        }
        return s;
    }

    // Starts the period interrupt and reads one report with a URB of its own.
    void ArmReport() {
        Write(1, 1);       // AFE_POWER on
        Write(4, 47);      // AFE_COUNTER: a period every 48 samples (5 ms at 9600)
        Write(3, 0x0080);  // FIFO_MASK: period events
        std::memset(&urb_, 0, sizeof urb_);
        urb_.Hdr.Length = sizeof urb_;
        urb_.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        urb_.PipeHandle = usb_.ConfiguredInterface(0)->Pipes[0].PipeHandle;
        urb_.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
        urb_.TransferBuffer = data_;
        urb_.TransferBufferLength = sizeof data_;
        usb_.SubmitUrb(reinterpret_cast<PURB>(&urb_), OnReport, this);
    }
    static NTSTATUS OnReport(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto* self = static_cast<Function*>(context);
        self->completedFrame_ = g_bus->CurrentFrame();
        IoFreeIrp(irp);
        KeSetEvent(&self->report_, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    KUsbLowerDevice usb_;
    KEVENT report_;
    NTSTATUS refuseSleep_ = STATUS_SUCCESS;
    uint32_t completedFrame_ = 0;

  private:
    NTSTATUS Note(const char* what) {
        Record(what);
        return STATUS_SUCCESS;
    }
    void Write(UCHAR r, USHORT v) { usb_.VendorRequest(false, r, v, 0, nullptr, 0, nullptr); }
    static int StateOf(PIRP irp) {
        return PowerStateOf(IoGetCurrentIrpStackLocation(irp)).DeviceState;
    }

    _URB_BULK_OR_INTERRUPT_TRANSFER urb_{};
    uint8_t data_[4] = {};
};

class TestDriver final : public KDriver {
  public:
    NTSTATUS DriverEntry(PUNICODE_STRING) override {
        Record("entry");
        return STATUS_SUCCESS;
    }
    NTSTATUS AddDevice(PDEVICE_OBJECT pdo) override {
        auto* f = new Function(DriverObject(), pdo);
        if (!NT_SUCCESS(f->ConstructorStatus())) {
            NTSTATUS s = f->ConstructorStatus();
            delete f;
            return s;
        }
        f->DeviceObject()->Flags &= ~DO_DEVICE_INITIALIZING;
        g_function = f;
        Record("add");
        return STATUS_SUCCESS;
    }
    void Unload() override { Record("unload"); }
};

class KitOnBus : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(KDriver::Load(&driver_, u"\\Driver\\kittest", u"\\Registry\\Kit"),
                  STATUS_SUCCESS);
        mirel::kernel::PnpRegisterDriver(u"USB\\VID_0483&PID_7556", driver_.DriverObject(),
                                         kTestClass);
    }
    static void TearDownTestSuite() {
        mirel::kernel::PnpUnregisterDriver(driver_.DriverObject());
        EXPECT_EQ(driver_.UnloadDriver(), STATUS_SUCCESS);
    }
    void SetUp() override {
        mirel::clock::UseVirtual(0);
        Take();
        adapter_.SetIds(0x0483, 0x7556);
        back_.SetIds(0x0483, 0x7556);
        bus_ = std::make_unique<mirel::usb::UsbBus>(u"\\Device\\USBFDO-K");
        bus_->AttachToClock();
        g_bus = bus_.get();
    }
    void TearDown() override {
        g_probe = nullptr;
        bus_.reset();
        g_bus = nullptr;
        mirel::kernel::PnpWaitIdle();
        mirel::clock::UseReal();
    }

    static TestDriver driver_;
    SimAdapter adapter_;
    SimAdapter back_;  // the same adapter put back
    std::unique_ptr<mirel::usb::UsbBus> bus_;
};
TestDriver KitOnBus::driver_;

TEST_F(KitOnBus, StartStopRemoveWithWaitsThatLetTimeRun) {
    const int port = bus_->Plug(&adapter_);
    mirel::kernel::PnpWaitIdle();
    PDEVICE_OBJECT pdo = bus_->PhysicalDevice(port);
    // Nobody advanced the clock: the kit's waits did, one frame per request.
    EXPECT_EQ(Take(),
              (std::vector<std::string>{"add", "device 0 30038", "config 0 129", "select 0 pipes 3",
                                        "status 0 0", "wake 0", "revision 0 512"}));
    EXPECT_EQ(mirel::clock::NowNs(), 6'000'000);  // six requests, a frame each
    ASSERT_NE(g_function, nullptr);
    EXPECT_EQ(g_function->OutstandingRequests(), 0);

    ASSERT_EQ(mirel::kernel::PnpStopDevice(pdo), STATUS_SUCCESS);
    EXPECT_EQ(Take(), (std::vector<std::string>{"query stop", "unconfigure 0", "stop"}));
    ASSERT_EQ(mirel::kernel::PnpStartDevice(pdo), STATUS_SUCCESS);
    EXPECT_EQ(Take().size(), 6u);

    bus_->Unplug(port);
    mirel::kernel::PnpWaitIdle();
    EXPECT_EQ(Take(), (std::vector<std::string>{"surprise removal", "remove"}));
    EXPECT_EQ(g_function, nullptr);
}

TEST_F(KitOnBus, WaitRemoveWaitsForOutstandingRequests) {
    const int port = bus_->Plug(&adapter_);
    mirel::kernel::PnpWaitIdle();
    Take();
    ASSERT_NE(g_function, nullptr);
    g_function->IncrementOutstandingRequestCount();
    const int64_t before = mirel::clock::NowNs();
    // 10 ms in 100 ns units: the wait lets virtual time run out.
    EXPECT_EQ(g_function->WaitRemove(100'000), STATUS_TIMEOUT);
    EXPECT_GE(mirel::clock::NowNs() - before, 10'000'000);
    g_function->DecrementOutstandingRequestCount();
    EXPECT_EQ(g_function->WaitRemove(100'000), STATUS_SUCCESS);
    bus_->Unplug(port);
    mirel::kernel::PnpWaitIdle();
}

// A program's handle held while the adapter is pulled out and put back.
// The removed device's object takes no request from the moment its removal
// begins (a request on the handle while it is torn down, as another thread's
// may come, fails with STATUS_DELETE_PENDING, and so does one after it is
// gone); the new device cannot be opened before its object is made and
// started, and the old handle never reaches it.
TEST_F(KitOnBus, RequestsReachOnlyAMadeStartedAndNotRemovedDeviceObject) {
    PFILE_OBJECT held = nullptr;
    g_probe = [&held](const char* when) {
        PFILE_OBJECT file = nullptr;
        const NTSTATUS opened = OpenLink(&file);
        Record(std::string(when) + ": open " + StatusName(opened));
        if (NT_SUCCESS(opened)) ObDereferenceObject(file);
        if (held != nullptr) Record(std::string(when) + ": held " + StatusName(Control(held)));
    };
    const std::vector<std::string> start = {"device 0 30038", "config 0 129", "select 0 pipes 3",
                                            "status 0 0",     "wake 0",       "revision 0 512"};
    const auto with = [&start](std::vector<std::string> before) {
        before.insert(before.end(), start.begin(), start.end());
        return before;
    };

    int port = bus_->Plug(&adapter_);
    mirel::kernel::PnpWaitIdle();
    EXPECT_EQ(Take(), with({"made: open no such device", "add", "starting: open no such device"}));
    ASSERT_EQ(OpenLink(&held), STATUS_SUCCESS);
    EXPECT_EQ(Control(held), STATUS_SUCCESS);
    EXPECT_EQ(Take(), std::vector<std::string>{"control"});

    bus_->Unplug(port);
    mirel::kernel::PnpWaitIdle();
    EXPECT_EQ(Take(), (std::vector<std::string>{
                          "surprise removal", "remove", "removing: open delete pending",
                          "removing: held delete pending", "destroyed: open delete pending",
                          "destroyed: held delete pending"}));
    ASSERT_EQ(g_function, nullptr);

    // Put back: powered up afresh.
    port = bus_->Plug(&back_);
    mirel::kernel::PnpWaitIdle();
    EXPECT_EQ(Take(), with({"made: open no such device", "made: held delete pending", "add",
                            "starting: open no such device", "starting: held delete pending"}));
    PFILE_OBJECT fresh = nullptr;
    ASSERT_EQ(OpenLink(&fresh), STATUS_SUCCESS);
    EXPECT_EQ(Control(held), STATUS_DELETE_PENDING);
    EXPECT_EQ(Control(fresh), STATUS_SUCCESS);
    EXPECT_EQ(Take(), std::vector<std::string>{"control"});
    // The old handle closes on a device object whose object is long gone.
    ObDereferenceObject(held);
    held = nullptr;
    ObDereferenceObject(fresh);
    g_probe = nullptr;
    bus_->Unplug(port);
    mirel::kernel::PnpWaitIdle();
    EXPECT_EQ(Take(), (std::vector<std::string>{"surprise removal", "remove"}));
}

// A system thread woken by a URB's completion runs before the next frame:
// it sees the frame in which the completion ran, however far the test
// advances in one go.
TEST_F(KitOnBus, ThreadWokenByAFrameRunsBeforeTheNextFrame) {
    const int port = bus_->Plug(&adapter_);
    mirel::kernel::PnpWaitIdle();
    Take();
    ASSERT_NE(g_function, nullptr);
    struct Seen {
        Function* f;
        uint32_t frame = 0;
    } seen{g_function};
    HANDLE thread = nullptr;
    ASSERT_EQ(PsCreateSystemThread(
                  &thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                  [](PVOID c) {
                      auto* s = static_cast<Seen*>(c);
                      KeWaitForSingleObject(&s->f->report_, Executive, KernelMode, FALSE, nullptr);
                      s->frame = g_bus->CurrentFrame();
                  },
                  &seen),
              STATUS_SUCCESS);
    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(thread, 0, *PsThreadType, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    ZwClose(thread);
    // The new thread runs until it blocks on its event.
    mirel::kernel::RunWokenThreads();
    EXPECT_EQ(mirel::kernel::WokenThreads(), 0);
    g_function->ArmReport();
    mirel::clock::Advance(50'000'000);
    KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(object);
    EXPECT_NE(g_function->completedFrame_, 0u);
    EXPECT_EQ(seen.frame, g_function->completedFrame_);
    bus_->Unplug(port);
    mirel::kernel::PnpWaitIdle();
}

// The kit's default set-power tells the device before it leaves D0 and after
// the bus has it back in D0; a device refusing to sleep fails the request.
TEST_F(KitOnBus, DeviceSetPowerRunsTheSleepAndPowerUpNotifications) {
    const int port = bus_->Plug(&adapter_);
    mirel::kernel::PnpWaitIdle();
    Take();
    ASSERT_NE(g_function, nullptr);
    PDEVICE_OBJECT pdo = bus_->PhysicalDevice(port);
    const auto request = [pdo](DEVICE_POWER_STATE d) {
        static NTSTATUS result;
        result = STATUS_PENDING;
        POWER_STATE p;
        p.DeviceState = d;
        EXPECT_EQ(PoRequestPowerIrp(
                      pdo, IRP_MN_SET_POWER, p,
                      [](PDEVICE_OBJECT, UCHAR, POWER_STATE s, PVOID, PIO_STATUS_BLOCK io) {
                          result = io->Status;
                          Record("done D" + std::to_string(s.DeviceState - 1) + " " +
                                 std::to_string(io->Status));
                      },
                      nullptr, nullptr),
                  STATUS_PENDING);
        mirel::kernel::PnpWaitIdle();
        return result;
    };
    EXPECT_EQ(request(PowerDeviceD2), STATUS_SUCCESS);
    EXPECT_EQ(request(PowerDeviceD0), STATUS_SUCCESS);
    g_function->refuseSleep_ = STATUS_INVALID_DEVICE_STATE;
    EXPECT_EQ(request(PowerDeviceD3), STATUS_INVALID_DEVICE_STATE);
    const std::string busy = std::to_string(STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Take(), (std::vector<std::string>{"set D2", "sleep D2 0", "done D2 0", "set D0",
                                                "power up D0", "done D0 0", "set D3",
                                                "sleep D3 " + busy, "done D3 " + busy}));
    EXPECT_EQ(g_function->OutstandingRequests(), 0);
    bus_->Unplug(port);
    mirel::kernel::PnpWaitIdle();
}

}  // namespace
}  // namespace mirel::sim
