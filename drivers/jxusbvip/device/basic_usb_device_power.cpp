// The device's answers to the power manager: capabilities by PowerScheme,
// system and device set-power (the card suspended before the adapter leaves
// D0 and resumed after it returns), sleep queries, and the wait-wake request.
#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/device/basic_usb_device.h"
#include "drivers/jxusbvip/device/basic_usb_device_trace.h"
#include "drivers/jxusbvip/device/usb_driver.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/irql.h"

namespace {

// Widens a value for the %lX trace formats, which read an unsigned long from the argument list
// whatever type ULONG stands for.
unsigned long U(ULONG v) {
    return static_cast<unsigned long>(v);
}
// Keeps the low half of a pointer for the trace, so 0xFFFFA00112345678 prints as 12345678. The
// result tells requests apart in a log and must not be turned back into a pointer.
unsigned long Low32(const void* p) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p) & 0xFFFFFFFFu);
}

// The index is the SYSTEM_POWER_STATE value, which is one above the S number: 4 gives Sys.Sleep3,
// that is S3.
const char* SystemStateName(ULONG s) {
    static const char* const names[] = {"Sys.Unknown",  "Sys.Working", "Sys.Sleep1",
                                        "Sys.Sleep2",   "Sys.Sleep3",  "Sys.Hibernate",
                                        "Sys.Shutdown", "Sys.Maximum"};
    return s < 8 ? names[s] : "?";
}

// Device states start at 1, since 0 is PowerDeviceUnspecified, hence the d - 1: 4 gives D3, and 0
// gives "?".
const char* DeviceStateName(ULONG d) {
    static const char* const names[] = {"D0", "D1", "D2", "D3", "Maximum"};
    return d >= 1 && d <= 5 ? names[d - 1] : "?";
}

const char* ActionName(ULONG a) {
    static const char* const names[] = {"None",     "Reserved",      "Sleep",      "Hibernate",
                                        "Shutdown", "ShutdownReset", "ShutdownOff"};
    return a < 7 ? names[a] : "?";
}

// S1 to S3, the values 2 to 4. Hibernate (5) is left out, and OnSystemSetPower sends it to D3
// whatever the capabilities say.
bool IsSleeping(ULONG s) {
    return s >= PowerSystemSleeping1 && s <= PowerSystemSleeping3;
}

// Tested in the flags of IsoModem. While the bit is set, OnQueryPower refuses to let the system
// sleep.
constexpr ULONG kIsoCalibrating = 0x8000;

}  // namespace

// ---- Capabilities ---------------------------------------------------------------

NTSTATUS BasicUsbDevice::OnQueryCapabilitiesRequest(PIRP irp) {
    // The structure belongs to the sender of the request and is filled in place.
    auto* caps = static_cast<DEVICE_CAPABILITIES*>(
        IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    if (caps == nullptr) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    // Used by schemes 5 and 6: D0 while working, D2 in S1 to S3, D3 in hibernate and shutdown,
    // with wake-up possible from D3.
    const auto fillDeepSleep = [caps] {
        caps->DeviceD1 = 1;
        caps->DeviceD2 = 1;
        caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        for (int s = PowerSystemSleeping1; s <= PowerSystemSleeping3; ++s)
            caps->DeviceState[s] = PowerDeviceD2;
        caps->DeviceState[PowerSystemHibernate] = PowerDeviceD3;
        caps->DeviceState[PowerSystemShutdown] = PowerDeviceD3;
        caps->DeviceWake = PowerDeviceD3;
        caps->SystemWake = PowerSystemHibernate;
        caps->Removable = 1;
    };
    // The system states from first to shutdown in one device state, which
    // is also the one the device wakes from.
    const auto fillFrom = [caps](int first, DEVICE_POWER_STATE state) {
        for (int s = first; s <= PowerSystemShutdown; ++s) caps->DeviceState[s] = state;
        caps->DeviceWake = state;
        caps->SystemWake = PowerSystemHibernate;
        caps->Removable = 1;
    };
    bool passDown = false;
    // Schemes 1, 2 and 5 answer from here without asking below. Scheme 6 fills the structure, lets
    // the lower drivers see it and then corrects their answer. Any other value leaves the states
    // to the lower drivers.
    switch (PowerScheme) {
        case 1:
            fillFrom(PowerSystemWorking, PowerDeviceD0);
            break;
        case 2:
            // Starts at S1, so the entry for the working state stays as the sender left it. A
            // zeroed structure therefore reaches the D0 check further down with 0 there and is
            // corrected.
            fillFrom(PowerSystemSleeping1, PowerDeviceD1);
            break;
        case 5:
            DEV_TRACE(0, "Fill DEVICE_CAPABILITIES");
            fillDeepSleep();
            break;
        case 6:
            DEV_TRACE(0, "Fill DEVICE_CAPABILITIES and call down");
            fillDeepSleep();
            passDown = true;
            break;
        default:
            passDown = true;
            break;
    }
    caps->SurpriseRemovalOK = OptionsSurpriseRemovalOK != 0 ? 1 : 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (passDown) {
        DEV_TRACE(1, "Call down to fill DEVICE_CAPABILITIES");
        status = ForwardAndWait(irp);
        // Set a second time because the lower drivers may have written the field while they had
        // the request.
        caps->SurpriseRemovalOK = OptionsSurpriseRemovalOK != 0 ? 1 : 0;
        if (PowerScheme == 6) {
            DEV_TRACE(0, "Fill DEVICE_CAPABILITIES and go up");
            caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
            // Only states deeper than D2 are raised: a D3 from below becomes D2, while a D1 or an
            // unspecified entry stays as it is.
            for (int s = PowerSystemSleeping1; s <= PowerSystemSleeping3; ++s)
                if (caps->DeviceState[s] > PowerDeviceD2) caps->DeviceState[s] = PowerDeviceD2;
        }
    }
    if (m_Trace.m_Level >= 1) {
        DEV_TRACE(1, "DEVICE_CAPABILITIES on returning");
        for (int s = 0; s < PowerSystemMaximum; ++s)
            DEV_TRACE(1, "?DevState[%ld] = %ld", static_cast<long>(s),
                      static_cast<long>(caps->DeviceState[s]));
        const struct {
            const char* name;
            ULONG value;
        } fields[] = {{"DeviceWake", static_cast<ULONG>(caps->DeviceWake)},
                      {"SystemWake", static_cast<ULONG>(caps->SystemWake)},
                      {"Removable", caps->Removable},
                      {"DockDevice", caps->DockDevice},
                      {"SurpriseRemovalOK", caps->SurpriseRemovalOK},
                      {"Address", caps->Address},
                      {"UINumber", caps->UINumber},
                      {"D1Latency", caps->D1Latency},
                      {"D2Latency", caps->D2Latency},
                      {"D3Latency", caps->D3Latency}};
        for (const auto& f : fields) DEV_TRACE(1, "?%s = 0x%lX", f.name, U(f.value));
    }
    // OnSystemSetPower takes this entry for its power-up request, so anything but D0 would bring
    // the device back in the wrong state.
    if (caps->DeviceState[PowerSystemWorking] != PowerDeviceD0) {
        DEV_TRACE(0, "Warning: D0 is not specified for S0.");
        DEV_TRACE(0, "Fix for DevCaps...");
        caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    }
    // Copied before Complete, because the sender may free its structure once the request has
    // ended. OnSystemSetPower later looks up the device state for a sleep here, and OnQueryPower
    // checks it for D3.
    m_SavedCapabilities = *caps;
    // Read while the request is still ours, and handed back unchanged so that a value set by a
    // lower driver survives.
    const ULONG_PTR information = irp->IoStatus.Information;
    const NTSTATUS answer = Complete(irp, status, information);
    DEV_TRACE(0, "OnQueryCapabilities returns %lX", U(static_cast<ULONG>(status)));
    return answer;
}

// ---- Set power ------------------------------------------------------------------

NTSTATUS BasicUsbDevice::OnSetPower(PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    const POWER_STATE_TYPE type = PowerType(s);
    const POWER_STATE state = PowerStateOf(s);
    // POWER_STATE is a union, so the same number serves for either kind of request; type decides
    // which name table reads it.
    const ULONG value = static_cast<ULONG>(state.SystemState);
    DEV_TRACE(1, "OnSetPower %s(%s), %s", type == SystemPowerState ? "System" : "Device",
              type == SystemPowerState ? SystemStateName(value) : DeviceStateName(value),
              ActionName(static_cast<ULONG>(PnpParameters::Arg(s, 2))));
    if (type == SystemPowerState) return OnSystemSetPower(irp, state.SystemState);
    return OnDeviceSetPower(irp, state.DeviceState);
}

// Translates the system state into a device state and asks the power manager for it through
// RequestDevicePower. That request reaches the device separately, in OnDeviceSetPower, while the
// system request goes on down through DefaultPower.
NTSTATUS BasicUsbDevice::OnSystemSetPower(PIRP irp, SYSTEM_POWER_STATE state) {
    DEV_TRACE(2, "System IRP %lX in process, System State %ld", Low32(irp),
              static_cast<long>(state));
    // A state the capabilities left unspecified is taken as D0 for working
    // and D3 for sleep.
    const auto saved = [this](SYSTEM_POWER_STATE s, DEVICE_POWER_STATE otherwise) {
        const DEVICE_POWER_STATE d = m_SavedCapabilities.DeviceState[s];
        return d == PowerDeviceUnspecified ? otherwise : d;
    };
    if (state == PowerSystemWorking) {
        RequestDevicePower(saved(PowerSystemWorking, PowerDeviceD0));
        // The test of m_pWaitWakeIrp only spares a call; ActivateWaitWake itself turns away a
        // second request by m_WaitWakeArmed.
        if (WaitWakeEnabled != 0 && m_bVoipCardOpen != 0 && m_pWaitWakeIrp == nullptr)
            ActivateWaitWake();
        if (m_pSleepObserver != nullptr) m_pSleepObserver->OnSystemWorking();
    } else if (state == PowerSystemHibernate || state == PowerSystemShutdown) {
        RequestDevicePower(PowerDeviceD3);
    } else if (IsSleeping(state)) {
        // The observer hears of the sleep before the device is asked to leave D0, and of the
        // return only after D0 has been requested.
        if (m_pSleepObserver != nullptr) m_pSleepObserver->OnSystemSleep(state);
        // Without wake on ring the device goes to D3 whatever the capabilities allow. With it, the
        // saved state counts: under scheme 5, S3 leads to D2.
        RequestDevicePower(RingEn == 0 || m_bWakeOnRingDisabled != 0 ? PowerDeviceD3
                                                                     : saved(state, PowerDeviceD3));
    }
    // From here on the request may have ended, so what follows uses only the state and the status
    // kept from it.
    const NTSTATUS status = DefaultPower(irp);
    if (state == PowerSystemWorking && m_ConfigStatus < 0) {
        DEV_TRACE(0, "Try to resume again...");
        Resume();
    }
    if (state == PowerSystemShutdown && m_pWaitWakeIrp != nullptr) {
        DEV_TRACE(0, "ATTENTION: WaitWakeIrp is not cancelled yet!");
        CancelWaitWake();
    }
    return status;
}

// On the way down the card is suspended while the adapter still has power, and m_PowerState is set
// here. On the way up the usual resume comes from OnPowerNotification once the request has ended;
// the Resume here is a further try when m_ConfigStatus is negative.
NTSTATUS BasicUsbDevice::OnDeviceSetPower(PIRP irp, DEVICE_POWER_STATE state) {
    DEV_TRACE(2, "Device IRP %lX in process...", Low32(irp));
    DEV_TRACE(2, "nThreadStage = %ld", static_cast<long>(nThreadStage));
    if (state == PowerDeviceD0) {
        const NTSTATUS status = SetDevicePower(irp);
        if (m_ConfigStatus < 0) {
            DEV_TRACE(0, "Try to resume again...");
            Resume();
        }
        return status;
    }
    // A step from one low state to another, such as D2 to D3, finds the card suspended already and
    // must not suspend it twice.
    if (suspended == 0) Suspend();
    m_PowerState = static_cast<ULONG>(state);
    return SetDevicePower(irp);
}

NTSTATUS BasicUsbDevice::OnDevicePowerUp(PIRP irp) {
    DEV_TRACE(0, "tWin2KPciMoDevice::OnDevicePowerUp()");
    // Keeps the bus side's own record of the power state, apart from m_PowerState of the device.
    // The state comes from the current stack location, so the request must not have been completed
    // yet.
    m_Bus.m_PowerState = PowerStateOf(IoGetCurrentIrpStackLocation(irp)).DeviceState;
    return STATUS_SUCCESS;
}

NTSTATUS BasicUsbDevice::OnDeviceSleep(PIRP irp) {
    DEV_TRACE(0, "BasicUsbDevice::OnDeviceSleep()");
    m_Bus.m_PowerState = PowerStateOf(IoGetCurrentIrpStackLocation(irp)).DeviceState;
    return STATUS_SUCCESS;
}

// Returns once the power manager has taken the request, usually with STATUS_PENDING, so the device
// may not have reached the state yet. Work that depends on the new state belongs in
// OnPowerNotification. The callback gets this pointer, so the device must exist until it has run.
NTSTATUS BasicUsbDevice::RequestDevicePower(DEVICE_POWER_STATE state) {
    POWER_STATE p;
    p.DeviceState = state;
    const NTSTATUS status = PoRequestPowerIrp(PhysicalDeviceObject(), IRP_MN_SET_POWER, p,
                                              &OnPowerRequestComplete, this, nullptr);
    DEV_TRACE(1, "Request for IRP_MN_SET_POWER completed, device state %ld, status %lX.",
              static_cast<long>(state), U(static_cast<ULONG>(status)));
    return status;
}

void BasicUsbDevice::OnPowerRequestComplete(PDEVICE_OBJECT, UCHAR, POWER_STATE state, PVOID context,
                                            PIO_STATUS_BLOCK status) {
    auto* self = static_cast<BasicUsbDevice*>(context);
    g_DriverChannel.Print("OnPowerRequestComplete: Status %lX, PS %ld",
                          U(static_cast<ULONG>(status != nullptr ? status->Status : 0)),
                          static_cast<long>(state.DeviceState));
    self->OnPowerNotification(state.DeviceState);
}

void BasicUsbDevice::OnPowerNotification(DEVICE_POWER_STATE state) {
    DEV_TRACE(2, "OnPowerNotification, device state %ld, Suspended = %ld", static_cast<long>(state),
              static_cast<long>(suspended));
    // The check of suspended makes a D0 notice for a running card do nothing.
    if (state == PowerDeviceD0 && suspended != 0) {
        Resume();
        m_PowerState = PowerDeviceD0;
    } else if (state > PowerDeviceD0 && suspended == 0) {
        DEV_TRACE(0, "OnPowerNotification(ps = %ld), still not suspended",
                  static_cast<long>(state));
    }
}

// ---- Query power ------------------------------------------------------------------

BOOLEAN BasicUsbDevice::IsPowerQueryRejected(SYSTEM_POWER_STATE state) {
    if (OptionsRejectPowerQuery == 0) return FALSE;
    // Keeps the shift below within 0 to 12. Shutdown (6) would give a negative one, so the option
    // has no say over it.
    if (state < PowerSystemSleeping1 || state > PowerSystemHibernate) return FALSE;
    // Four bits for each state, with hibernate lowest and S1 highest. For 0x2000 and S1 (2) the
    // shift is 4 * (5 - 2) = 12 and the field is 2.
    const ULONG field = (OptionsRejectPowerQuery >> (4 * (PowerSystemHibernate - state))) & 0xF;
    // Value 2 refuses in any case, value 1 only while the card is open: 0x0010 refuses S3 during
    // an open card and lets it pass otherwise.
    return (field & 2) != 0 || ((field & 1) != 0 && m_bVoipCardOpen != 0) ? TRUE : FALSE;
}

NTSTATUS BasicUsbDevice::RejectPowerQuery(PIRP irp) {
    // Must come before the completion, or the power manager may hold back the next power request
    // for this device.
    PoStartNextPowerIrp(irp);
    return Complete(irp, STATUS_UNSUCCESSFUL, 0);
}

NTSTATUS BasicUsbDevice::OnQueryPower(PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    const POWER_STATE_TYPE type = PowerType(s);
    const POWER_STATE state = PowerStateOf(s);
    const ULONG value = static_cast<ULONG>(state.SystemState);
    DEV_TRACE(1, "OnQueryPower %s(%s), %s", type == SystemPowerState ? "System" : "Device",
              type == SystemPowerState ? SystemStateName(value) : DeviceStateName(value),
              ActionName(static_cast<ULONG>(PnpParameters::Arg(s, 2))));
    DEV_TRACE(1, "dwRejectFollowingPowerSystemQueries = %x",
              static_cast<unsigned>(OptionsRejectPowerQuery));
    // Queries for a device state and for the working state are never refused here.
    if (type != SystemPowerState || state.SystemState == PowerSystemWorking)
        return DefaultPower(irp);
    const SYSTEM_POWER_STATE system = state.SystemState;
    // Asked before the wait-wake is touched, so a query refused by the options leaves an armed
    // request in place.
    if (IsPowerQueryRejected(system)) return RejectPowerQuery(irp);
    if (IsSleeping(system) && m_SavedCapabilities.DeviceState[system] == PowerDeviceD3) {
        DEV_TRACE(0, "According to MS S%d->D3 will rejected if WaitWake is active",
                  static_cast<int>(system) - 1);
        CancelWaitWake();
    }
    const bool calibrating = IsoModem != nullptr && (IsoModem->Flags() & kIsoCalibrating) != 0;
    // g_bWinMe is tested as well because g_bWin98 may be set on Windows ME too, where sleep is
    // allowed.
    if ((g_bWin98 != 0 && g_bWinMe == 0 && Enabled != 0) || calibrating || PowerScheme == 3)
        return RejectPowerQuery(irp);
    return DefaultPower(irp);
}

// ---- Wait-wake ----------------------------------------------------------------------

// The wait-wake request is armed by ActivateWaitWake and recorded in
// m_pWaitWakeIrp as it passes the device on its way to the bus. From there
// exactly one side takes it, by exchanging the record: its completion
// (OnWaitWakeDone), which lets it end as usual, or CancelWaitWake, which
// cancels it. When the completion comes while a cancel holds it, the later
// of the two ends it (m_WaitWakeCancelled), so the request is never freed
// under a cancel. ActivateWaitWake and CancelWaitWake run one at a time
// (m_WaitWakeMutex), and one request is outstanding at most, from its
// sending until OnWakeUpComplete (m_WaitWakeArmed).
NTSTATUS BasicUsbDevice::OnWaitWake(PIRP irp) {
    DEV_TRACE(1, "OnWaitWake(IRP %lX)", Low32(irp));
    PDEVICE_OBJECT lower = LowerDeviceObject();
    if (lower == nullptr) return DefaultPower(irp);
    // Recorded before the request is sent on: it may complete inside PoCallDriver, and
    // OnWaitWakeDone must find it. Recorded afterwards, a finished request would stay in the
    // field.
    m_pWaitWakeIrp = irp;
    PoStartNextPowerIrp(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, &OnWaitWakeDone, this, TRUE, TRUE, TRUE);
    const NTSTATUS status = PoCallDriver(lower, irp);
    // The count is given back when the request has been passed on, not when it ends, as a
    // wait-wake can stay at the bus through a whole sleep.
    DecrementOutstandingRequestCount();
    return status;
}

NTSTATUS BasicUsbDevice::OnWaitWakeDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* self = static_cast<BasicUsbDevice*>(context);
    // OnWaitWake returns the lower driver's status as it is, so a pending mark from below has to
    // be carried up here.
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    // Under the cancel spin lock: ActivateWaitWake looks at the request
    // under it while it finds it recorded.
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // A copy, because a failed exchange overwrites it with the value found. Comparing with irp
    // makes sure that only this request is taken out of the record.
    PIRP recorded = irp;
    const bool taken = self->m_pWaitWakeIrp.compare_exchange_strong(recorded, nullptr);
    IoReleaseCancelSpinLock(irql);
    if (taken) return STATUS_SUCCESS;
    // CancelWaitWake holds it: the later of the two ends it.
    if (InterlockedExchange(&self->m_WaitWakeCancelled, 1) != 0) return STATUS_SUCCESS;
    // Stops the completion here and keeps the request allocated until CancelWaitWake completes it
    // again.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS BasicUsbDevice::OnPowerSequence(PIRP irp) {
    DEV_TRACE(0, "OnPowerSequence");
    return DefaultPower(irp);
}

void BasicUsbDevice::ActivateWaitWake() {
    ExAcquireFastMutex(&m_WaitWakeMutex);
    // The armed flag is tested and not m_pWaitWakeIrp, which OnWaitWakeDone empties earlier,
    // before OnWakeUpComplete has run for the same request.
    if (m_WaitWakeArmed != 0) {
        DEV_TRACE(0, "ActivateWaitWake - WakeUp IRP already here.");
        ExReleaseFastMutex(&m_WaitWakeMutex);
        return;
    }
    // Both are set before the request goes out. If it ended inside the call, a later write of 1
    // would cover the 0 from OnWakeUpComplete and no request could be armed again.
    m_WaitWakeArmed = 1;
    m_WaitWakeCancelled = 0;
    DEV_TRACE(0, "Sending PoRequestPowerIrp... (%ld req.out)",
              static_cast<long>(OutstandingRequests()));
    POWER_STATE p;
    // For a wait-wake this names the deepest system state the device may wake the system from.
    p.SystemState = PowerSystemHibernate;
    // The request may end before the call returns (a bus that refuses it):
    // its completion has then taken it from m_pWaitWakeIrp already.
    const NTSTATUS status = PoRequestPowerIrp(PhysicalDeviceObject(), IRP_MN_WAIT_WAKE, p,
                                              &OnWakeUpComplete, this, &m_pWaitWakeRequested);
    if (status != STATUS_PENDING && !NT_SUCCESS(status)) m_WaitWakeArmed = 0;  // none sent
    DEV_TRACE(0, "IRP_MN_WAIT_WAKE, returned %lX, IRP %lX, %ld req.out",
              U(static_cast<ULONG>(status)), Low32(m_pWaitWakeIrp.load()),
              static_cast<long>(OutstandingRequests()));
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (PIRP irp = m_pWaitWakeIrp; irp != nullptr) {
        const PDRIVER_CANCEL routine = ReadNoFence(&irp->CancelRoutine);
        DEV_TRACE(0, "WaitWakeIrp->CancelRoutine is %lx",
                  U(static_cast<ULONG>(reinterpret_cast<uintptr_t>(routine))));
        // A routine set by the bus driver is kept. Without any, IoCancelIrp would return FALSE and
        // leave the request pending.
        if (routine == nullptr) IoSetCancelRoutine(irp, &CancelOwnWaitWake);
    }
    IoReleaseCancelSpinLock(irql);
    ExReleaseFastMutex(&m_WaitWakeMutex);
}

void BasicUsbDevice::CancelOwnWaitWake(PDEVICE_OBJECT, PIRP irp) {
    IoSetCancelRoutine(irp, nullptr);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    // IoCancelIrp calls this routine with the cancel spin lock held. It must be released before
    // the completion, because OnWaitWakeDone acquires the same lock and would deadlock.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    PoStartNextPowerIrp(irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void BasicUsbDevice::OnWakeUpComplete(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context,
                                      PIO_STATUS_BLOCK status) {
    auto* self = static_cast<BasicUsbDevice*>(context);
    PIRP pending = self->m_pWaitWakeRequested;
    if (pending == nullptr || status != &pending->IoStatus)
        g_DriverChannel.Print("Suspicious IoStatus address in OnWakeUpComplete");
    // Taken by its completion or by a cancel already; nothing is left
    // recorded. The next request may be sent from here on.
    self->m_pWaitWakeRequested = nullptr;
    // Cleared after m_pWaitWakeRequested, since a new ActivateWaitWake may fill that field as soon
    // as the flag is 0.
    self->m_WaitWakeArmed = 0;
    g_DriverChannel.Print("OnWakeUpComplete, status %lX",
                          U(static_cast<ULONG>(status != nullptr ? status->Status : 0)));
}

BOOLEAN BasicUsbDevice::CancelWaitWake() {
    ExAcquireFastMutex(&m_WaitWakeMutex);
    PIRP irp = m_pWaitWakeIrp.exchange(nullptr);
    if (irp == nullptr) {
        ExReleaseFastMutex(&m_WaitWakeMutex);
        return TRUE;
    }
    // Ours now: its completion waits for this side before it ends.
    DEV_TRACE(1, "cancelling WaitWakeIrp %lX...", Low32(irp));
    DEV_TRACE(2, "WaitWakeIrp->CancelRoutine is %lx",
              U(static_cast<ULONG>(reinterpret_cast<uintptr_t>(ReadNoFence(&irp->CancelRoutine)))));
    // The cancel routine and the completion may run inside this call. The request stays valid even
    // so: OnWaitWakeDone finds the record empty, sets the flag first and holds the request back.
    const BOOLEAN accepted = IoCancelIrp(irp);
    if (!accepted) DEV_TRACE(0, "ATTENTION: WaitWakeIrp is not cancellable!");
    // Its completion came and left the request to this side: end it.
    if (InterlockedExchange(&m_WaitWakeCancelled, 1) != 0) IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Held until here so that ActivateWaitWake cannot reset m_WaitWakeCancelled while the two
    // sides still settle who ends the request.
    ExReleaseFastMutex(&m_WaitWakeMutex);
    return accepted;
}
