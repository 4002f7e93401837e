/*
 * Loads a driver that stands in for the adapter: it creates the adapter device and its child audio
 * device, answers their requests, and drives the state machine from a 10 ms kernel timer.
 * StandInAdapterStart loads the driver, whose DriverEntry opens the card and starts the ticks;
 * client requests then go through OnDeviceControl to the I/O handler, while TickDpc moves audio
 * and passes the pins on. Changes asked for through StandInAdapterAtNextTick wait in a queue and
 * run inside the tick. StandInAdapterStop ends the ticks before it closes the card, and frees the
 * adapter last.
 */
#include "sim/card/stand_in_adapter.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "drivers/jxusbvip/hwcard/voip_card_operations.h"
#include "drivers/jxusbvip/hwcard/voip_io_handler.h"
#include "drivers/jxusbvip/hwcard/voip_settings_loader.h"
#include "drivers/jxusbvip/hwcard/voip_sm_wrapper.h"
#include "drivers/jxusbvip/statemachine/sm_types.h"
#include "platform/kernel/device.h"
#include "platform/kernel/irp.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/timer_dpc.h"
#include "platform/kernel/unicode_string.h"
#include "protocol/ioctl_request.h"
#include "protocol/le.h"
#include "sim/card/child_audio_stand_in.h"
#include "sim/card/sim_card.h"
#include "sim/card/sim_card_voip_operations.h"

namespace mirel::sim {

namespace {

// The adapter's software key, where the driver reads its settings.
constexpr const char16_t* kAdapterRegistryRoot =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
    u"{55280429-413E-460F-A31A-E19314823119}\\0000";

constexpr const char16_t* kAdapterGeneralKey =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
    u"{55280429-413E-460F-A31A-E19314823119}\\0000\\Config\\General";

// One tick carries one codec block: 96 samples at 9600 per second.
constexpr LONG kTickMs = 10;

}  // namespace

// The card operations the client requests reach, on the simulated card.
class StandInCard final : public SimCardVoipOperations {
  public:
    explicit StandInCard(StandInAdapter& adapter);

    BOOLEAN VoipCardOpen() override;
    BOOLEAN VoipCardClose() override;
    void ReloadRegistryVoipParams() override { Load(true); }
    void PartialyReloadRegistryVoipParams() override { Load(false); }

  private:
    void Load(bool full);

    StandInAdapter& adapter_;
};

class StandInAdapter {
  public:
    explicit StandInAdapter(const StandInOptions& options) : options_(options), card_(*this) {
        HWCardInterface* hw = sim_.Interface();
        // Takes the place of the callback and context that SimCard set, so messages go to the I/O
        // handler and SimCard's onAgentMessage is no longer called. The two fields belong together
        // and must change together.
        hw->pfnCallbackToAgent = &VoipIoHandler::NotifyVoipAppLayer;
        hw->pIoContext = &io_;
        wrapper_.SetProbeSend(nullptr);
        io_.SetHWCard(&card_);
        KeInitializeTimerEx(&timer_, NotificationTimer);
        KeInitializeDpc(&dpc_, &StandInAdapter::TickDpc, this);
    }

    // Runs from DriverEntry and again when a client opens the card. The start values go into the
    // interface record before Create receives it, the settings are loaded through the created
    // wrapper, and the I/O handler is given the state machine last, once it is set up. If Create
    // fails, this call has registered nothing.
    bool OpenCard() {
        UNICODE_STRING general;
        RtlInitUnicodeString(&general, kAdapterGeneralKey);
        ReadVoipCardStartValues(&general, sim_.Interface());
        if (!wrapper_.Create(sim_.Interface())) return false;
        VoipSettingsTarget target;
        target.wrapper = &wrapper_;
        target.card = &sim_;
        target.fields = &fields_;
        UNICODE_STRING root;
        RtlInitUnicodeString(&root, kAdapterRegistryRoot);
        LoadRegistryVoipParams(target, &root, nullptr);
        io_.RegisterStateMachine(&wrapper_);
        return true;
    }

    // The close is announced first, while the state machine is still registered; it is then taken
    // from the I/O handler before Cleanup, so the handler no longer holds it when it is torn down.
    void CloseCard() {
        VoipIoHandler::NotifyCloseDevice(&io_);
        io_.RegisterStateMachine(nullptr);
        wrapper_.Cleanup();
    }

    void Load(bool full) {
        VoipSettingsTarget target;
        target.wrapper = &wrapper_;
        target.card = &sim_;
        target.fields = &fields_;
        UNICODE_STRING root;
        RtlInitUnicodeString(&root, kAdapterRegistryRoot);
        if (full) {
            LoadRegistryVoipParams(target, &root, nullptr);
        } else {
            PartialyLoadRegistryVoipParams(target, &root, nullptr);
        }
    }

    void StartTick() {
        LARGE_INTEGER due;
        // A negative due time is relative, in units of 100 ns: -100000 is 10 ms from now. The
        // period passed below is in milliseconds.
        due.QuadPart = -int64_t{kTickMs} * 10'000;
        KeSetTimerEx(&timer_, due, kTickMs, &dpc_);
    }

    void StopTick() {
        KeCancelTimer(&timer_);
        // Cancelling leaves a DPC that is already queued; the flush waits for it, so no tick is
        // still running when this returns.
        KeFlushQueuedDpcs();
    }

    // One tick: the card moves a block each way, the telephone acts, the
    // state machine runs with the pins' state.
    static void TickDpc(PKDPC, PVOID context, PVOID, PVOID) {
        auto* self = static_cast<StandInAdapter*>(context);
        // The flag spares the mutex on ticks without acts. Acts run before the block moves, so a
        // tone or pin they set counts in this same tick.
        if (self->actsPending_.load(std::memory_order_acquire)) self->RunActs();
        int16_t ear[SimCard::kBlockSamples];
        self->sim_.MoveBlock(ear);
        if (self->options_.ear) self->options_.ear(ear, SimCard::kBlockSamples);
        // Before OnInterrupt, so a hook the telephone lifts or drops now is seen by the state
        // machine in this tick.
        self->Telephone();
        self->wrapper_.OnInterrupt(self->sim_.HookPin(), self->sim_.LinePin());
        self->child_.AfterTick();
    }

    // The simulated telephone: counts the rings, lifts after the set number
    // and hangs up after the set time.
    // What the world asked for since the last tick.
    void RunActs() {
        std::vector<StandInWorldAct> acts;
        {
            std::lock_guard<std::mutex> lock(actsMutex_);
            // The swap empties the queue under the lock and the acts run after its release, so an
            // act may queue another, which runs at the next tick. The flag is cleared under the
            // same lock, so an act added afterwards raises it again and is not lost.
            acts.swap(acts_);
            actsPending_.store(false, std::memory_order_release);
        }
        const std::function<void()> ring = [this] { wrapper_.RingDetected(); };
        for (auto& act : acts) act(sim_, ring);
    }

    // A ring counts when it ends. With answerAfterRings 2 the handset lifts in the tick that sees
    // the second ring stop; with hangupAfterMs 500 it goes down 50 ticks later. Zero turns either
    // off. This hang-up clears the count, so the next call starts from none.
    void Telephone() {
        const bool ringing = sim_.Ringing();
        // A copy for StandInAdapterRinging, which can be called from other threads while the tick
        // runs.
        ringing_.store(ringing, std::memory_order_relaxed);
        if (wasRinging_ && !ringing) ++ringsEnded_;
        wasRinging_ = ringing;
        if (sim_.HookPin() == HS_OnHook) {
            if (options_.answerAfterRings != 0 && ringsEnded_ >= options_.answerAfterRings) {
                sim_.SetHookPin(HS_OffHook);
                offHookTicks_ = 0;
            }
            return;
        }
        ++offHookTicks_;
        if (options_.hangupAfterMs != 0 && offHookTicks_ * kTickMs >= options_.hangupAfterMs) {
            sim_.SetHookPin(HS_OnHook);
            ringsEnded_ = 0;
        }
    }

    static NTSTATUS OnCreateClose(PDEVICE_OBJECT, PIRP irp) {
        return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, 0);
    }

    // Plug and Play. The adapter device is a root device: it starts and
    // stops at once and reports the child audio device as its bus relations;
    // the interface query on either device gets the child audio interface;
    // the child answers as a bus child does.
    static NTSTATUS OnPnp(PDEVICE_OBJECT device, PIRP irp) {
        // The device extension holds just a pointer to the adapter, stored by DriverEntry, hence
        // the double indirection.
        auto* self = *static_cast<StandInAdapter**>(device->DeviceExtension);
        const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
        if (minor == IRP_MN_QUERY_INTERFACE)
            return mirel::kernel::CompleteIrp(irp, self->child_.AnswerQueryInterface(irp),
                                              irp->IoStatus.Information);
        if (device == self->child_device_) return ChildAudioStandIn::AnswerChildPnp(irp);
        // A request not handled below is completed with the status it came with, as Plug and Play
        // asks of drivers.
        NTSTATUS status = irp->IoStatus.Status;
        if (PnpIsStateChange(minor)) status = STATUS_SUCCESS;
        if (minor == IRP_MN_QUERY_DEVICE_RELATIONS)
            status = ChildAudioStandIn::ReportChild(irp, self->child_device_);
        return mirel::kernel::CompleteIrp(irp, status, irp->IoStatus.Information);
    }

    static NTSTATUS OnCleanup(PDEVICE_OBJECT device, PIRP irp) {
        auto* self = *static_cast<StandInAdapter**>(device->DeviceExtension);
        // Cleanup comes when the last handle to the file object is closed; that file object is
        // also what OnDeviceControl names the requester by.
        self->io_.ReleaseRequester(IoGetCurrentIrpStackLocation(irp)->FileObject);
        return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, 0);
    }

    static NTSTATUS OnDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
        auto* self = *static_cast<StandInAdapter**>(device->DeviceExtension);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        const auto& p = stack->Parameters.DeviceIoControl;
        if (p.IoControlCode != IOCTL_DEVICE_REQUEST)
            return mirel::kernel::CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        IoctlRequestHeader header;
        // The checks run left to right: the buffer must exist before its header is decoded, and
        // the header must decode before its lengths are compared with the caller's.
        if (buffer == nullptr ||
            !mirel::protocol::IoctlHeaderDecode(buffer, p.InputBufferLength, header) ||
            !mirel::protocol::IoctlLengthsMatch(header, p.InputBufferLength, p.OutputBufferLength))
            return mirel::kernel::CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
        const VoipRequester who{stack->FileObject, irp->RequestorMode};
        const NTSTATUS status = self->io_.HandleCardIoQuery(buffer, p.InputBufferLength, who);
        mirel::le::Put32(buffer + mirel::protocol::kIoctlOffStatus, static_cast<uint32_t>(status));
        // Read from the buffer after the handler has run, not from the header decoded earlier. On
        // success the byte count is the header plus this length.
        const ULONG length = mirel::le::Get32(buffer + mirel::protocol::kIoctlOffLength);
        return mirel::kernel::CompleteIrp(
            irp, status,
            NT_SUCCESS(status) ? ULONG(mirel::protocol::kIoctlHeaderSize) + length : 0);
    }

    static NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
        // A driver entry has no argument for a context, so the adapter being started arrives
        // through this static.
        StandInAdapter* self = s_loading;
        UNICODE_STRING name;
        UNICODE_STRING link;
        RtlInitUnicodeString(&name, kStandInDeviceName);
        RtlInitUnicodeString(&link, kStandInLinkName);
        PDEVICE_OBJECT device = nullptr;
        NTSTATUS status = IoCreateDevice(driver, sizeof(StandInAdapter*), &name,
                                         FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
        if (!NT_SUCCESS(status)) return status;
        *static_cast<StandInAdapter**>(device->DeviceExtension) = self;
        device->Flags |= DO_BUFFERED_IO;
        status = IoCreateSymbolicLink(&link, &name);
        if (!NT_SUCCESS(status)) {
            IoDeleteDevice(device);
            return status;
        }
        driver->MajorFunction[IRP_MJ_CREATE] = &OnCreateClose;
        driver->MajorFunction[IRP_MJ_CLOSE] = &OnCreateClose;
        driver->MajorFunction[IRP_MJ_CLEANUP] = &OnCleanup;
        driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &OnDeviceControl;
        driver->MajorFunction[IRP_MJ_PNP] = &OnPnp;
        // The child audio device, for which Plug and Play loads the virtual
        // audio driver.
        status = IoCreateDevice(driver, sizeof(StandInAdapter*), nullptr, FILE_DEVICE_UNKNOWN, 0,
                                FALSE, &self->child_device_);
        if (!NT_SUCCESS(status)) {
            IoDeleteSymbolicLink(&link);
            IoDeleteDevice(device);
            return status;
        }
        *static_cast<StandInAdapter**>(self->child_device_->DeviceExtension) = self;
        self->child_device_->Flags &= ~DO_DEVICE_INITIALIZING;
        driver->DriverUnload = &StandInAdapter::Unload;
        self->device_ = device;
        if (!self->OpenCard()) {
            IoDeleteSymbolicLink(&link);
            IoDeleteDevice(device);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // The last step, so the first tick finds the card opened and both devices made.
        self->StartTick();
        return STATUS_SUCCESS;
    }

    // Deleting a device takes it off the driver's list, so the loop looks at the head each time
    // and ends when the list is empty. The adapter object itself is freed by StandInAdapterStop.
    static void Unload(PDRIVER_OBJECT driver) {
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, kStandInLinkName);
        IoDeleteSymbolicLink(&link);
        while (driver->DeviceObject != nullptr) IoDeleteDevice(driver->DeviceObject);
    }

    // Set only around LoadDriver, so two adapters must not be started at the same time.
    static StandInAdapter* s_loading;

    // Members are constructed in this order: card_ binds to sim_, and child_ to wrapper_ and sim_,
    // so those must stay ahead of them.
    StandInOptions options_;
    SimCard sim_;
    StandInCard card_;
    VoipIoHandler io_;
    VoIPSMWrapper wrapper_;
    VoipCardRegistryFields fields_;
    ChildAudioStandIn child_{wrapper_, sim_};
    KTIMER timer_;
    KDPC dpc_;
    PDEVICE_OBJECT device_ = nullptr;
    PDEVICE_OBJECT child_device_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    // This flag, ringsEnded_ and offHookTicks_ are used by Telephone alone, inside the tick, and
    // need no lock.
    bool wasRinging_ = false;
    std::atomic<bool> ringing_{false};
    std::mutex actsMutex_;
    std::vector<StandInWorldAct> acts_;
    std::atomic<bool> actsPending_{false};
    uint32_t ringsEnded_ = 0;
    uint32_t offHookTicks_ = 0;

    friend class StandInCard;
    friend void* StandInAdapterChildDevice(StandInAdapter* adapter);
    friend void StandInAdapterAtNextTick(StandInAdapter* adapter, StandInWorldAct fn);
    friend bool StandInAdapterRinging(StandInAdapter* adapter);
    friend void StandInAdapterSetEar(StandInAdapter* adapter,
                                     std::function<void(const int16_t*, uint32_t)> ear);
};

StandInAdapter* StandInAdapter::s_loading = nullptr;

// ---- StandInCard ----

StandInCard::StandInCard(StandInAdapter& adapter)
    : SimCardVoipOperations(adapter.sim_), adapter_(adapter) {}
void StandInCard::Load(bool full) {
    adapter_.Load(full);
}
BOOLEAN StandInCard::VoipCardOpen() {
    return adapter_.OpenCard() ? TRUE : FALSE;
}
BOOLEAN StandInCard::VoipCardClose() {
    adapter_.CloseCard();
    return TRUE;
}

// ---- Start and stop ----

bool StandInAdapterStart(const StandInOptions& options, StandInAdapter** adapter) {
    *adapter = nullptr;
    auto* self = new (std::nothrow) StandInAdapter(options);
    if (self == nullptr) return false;
    StandInAdapter::s_loading = self;
    const NTSTATUS status = mirel::kernel::LoadDriver(
        u"\\Driver\\BrennoUsb", &StandInAdapter::DriverEntry, nullptr, &self->driver_);
    StandInAdapter::s_loading = nullptr;
    // When DriverEntry fails the timer has not been started, so no tick can reach the adapter and
    // it is deleted directly.
    if (!NT_SUCCESS(status)) {
        delete self;
        return false;
    }
    // The adapter device joins the device tree and reports its child.
    if (!NT_SUCCESS(mirel::kernel::PnpAddRootDevice(self->device_))) {
        // The driver is loaded and ticking by now, so the whole stop sequence is needed, not just
        // a delete.
        StandInAdapterStop(self);
        return false;
    }
    *adapter = self;
    return true;
}

void* StandInAdapterChildDevice(StandInAdapter* adapter) {
    return adapter->child_device_;
}

void StandInAdapterAtNextTick(StandInAdapter* adapter, StandInWorldAct fn) {
    if (adapter == nullptr) return;
    std::lock_guard<std::mutex> lock(adapter->actsMutex_);
    adapter->acts_.push_back(std::move(fn));
    adapter->actsPending_.store(true, std::memory_order_release);
}

void StandInAdapterSetEar(StandInAdapter* adapter,
                          std::function<void(const int16_t* samples, uint32_t count)> ear) {
    // Goes through an act because TickDpc calls options_.ear: replacing it from another thread
    // could change the function during a call. The new ear already gets the block of the tick that
    // installs it.
    StandInAdapterAtNextTick(
        adapter, [adapter, ear = std::move(ear)](SimCard&, const std::function<void()>&) mutable {
            adapter->options_.ear = std::move(ear);
        });
}

bool StandInAdapterRinging(StandInAdapter* adapter) {
    return adapter != nullptr && adapter->ringing_.load(std::memory_order_relaxed);
}

void StandInAdapterStop(StandInAdapter* adapter) {
    if (adapter == nullptr) return;
    // The child (and the virtual audio driver on it) leaves first.
    mirel::kernel::PnpRemoveRootDevice(adapter->device_);
    // The tick uses the state machine, so it ends before CloseCard cleans that up.
    adapter->StopTick();
    adapter->CloseCard();
    adapter->io_.UnregisterAllIoClient();
    KEVENT unloaded;
    KeInitializeEvent(&unloaded, NotificationEvent, FALSE);
    // Unloading may finish later, and the event tells when. The adapter is deleted only after
    // that, because the device extensions point to it until Unload has deleted the devices.
    if (mirel::kernel::UnloadDriver(adapter->driver_, &unloaded) == STATUS_PENDING)
        KeWaitForSingleObject(&unloaded, Executive, KernelMode, FALSE, nullptr);
    delete adapter;
}

}  // namespace mirel::sim
