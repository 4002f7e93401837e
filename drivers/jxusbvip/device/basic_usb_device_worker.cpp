// The device's start, stop and removal, its options, the worker thread that
// applies them and keeps the transfer running, and the two DPCs.
#include <cstring>

#include "drivers/jxusbvip/device/basic_usb_device.h"
#include "drivers/jxusbvip/device/basic_usb_device_trace.h"
#include "drivers/jxusbvip/device/driver_services.h"
#include "drivers/jxusbvip/device/monitor_device.h"
#include "drivers/jxusbvip/device/usb_driver.h"
#include "drivers/jxusbvip/hwcard/rec_agent_link.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/irql.h"

namespace {

// Carries the device from its start to its removal around one worker thread. The start reads the
// options, configures the adapter, launches the worker and then opens the card. On each tick the
// worker rereads the options, applies what changed, revives the interrupt pipe, serves calibration
// requests and restarts the transfer when asked. Other code reaches it through shared fields:
// m_nPendingSettings and m_nTransferRequest carry work, and a nonzero m_nStopStage ends the loop.
// Stop and removal set that stage and wait, so the worker does the clean-up itself before they go
// on. The event handlers at the end pass failures and hardware interrupts along.
constexpr LONGLONG kWorkerPeriod = -500LL * 10'000;  // 500 ms, relative
// Values of the Calibration option, which doubles as a handshake: a 1 found there asks for a
// measurement, the worker writes 4 while it runs and then overwrites that with the result.
constexpr ULONG kCalibrationAsked = 1;
constexpr ULONG kCalibrationRunning = 4;
constexpr NTSTATUS kUsbStatusDeviceGone = static_cast<NTSTATUS>(0xC0007000);
constexpr ULONG kHostControllerEhci = 3;
constexpr ULONG kNoticeTransferFailure = 4;
constexpr ULONG kNoticeUnsafeRemoval = 128;

// Cuts a pointer to 32 bits to fit the %lX trace format. On 64-bit systems the result identifies
// an object in the log but cannot be turned back into a pointer.
unsigned long Low32(const void* p) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p) & 0xFFFFFFFFu);
}

}  // namespace

// ---- Start ------------------------------------------------------------------

NTSTATUS BasicUsbDevice::OnStartDevice(PIRP) {
    // Reports success even if Configure failed; the outcome is kept in m_ConfigStatus, so the
    // device object stays and its worker can configure again when the Alt option changes.
    DEV_TRACE(0, "OnStartDevice...");
    // Clears the mark that an earlier surprise removal may have left on the device, the codec and
    // the channels.
    SetSurpriseRemoval(0);
    // The controller is queried only on Windows 2000, because && stops at the first false operand.
    // The mode has to be chosen before SetTickDpc below, which asks for it.
    if (GetWdmVersionLevel() == kWdmLevelWin2000 &&
        m_Usb.GetHostControllerType(FALSE) == kHostControllerEhci) {
        DEV_TRACE(0, "Force using XP mode of transfer");
        if (IsoModem != nullptr) IsoModem->UseXpTransferMode();
    }
    DEV_TRACE(0, "Load settings from registry...");
    ReadConfigureOptions();
    if (IsoModem != nullptr)
        IsoModem->SetTickDpc(IsoModem->XpTransferMode() ? &m_ClientEventDpc : nullptr);
    // Needs the options read above, as nAlternateSetting selects the interface.
    Configure(0);
    DEV_TRACE(2, "Activating thread...");
    StartMainThread();
    DEV_TRACE(0, "OnStartDevice finished(ConfigStatus 0x%lX).",
              static_cast<unsigned long>(static_cast<ULONG>(m_ConfigStatus)));
    VoipCardOpen();
    CreateChildDevice();
    return STATUS_SUCCESS;
}

// The bits ReadSettings returns are dropped on purpose: the Configure that follows in
// OnStartDevice works with the new values anyway.
void BasicUsbDevice::ReadConfigureOptions() {
    ReadSettings(1);
    VoipRecordButtonSettings button{};
    LoadRecordButtonSettings(RegistryPath(), &button);
    recordButtonPresent = button.ButtonPresent != 0 ? 1 : 0;
    ledPresent = button.LedPresent != 0 ? 1 : 0;
    // A blink time of 0, or any time without an LED, leaves the member's present value in place.
    if (ledPresent && button.BlinkOnMs != 0) blinkOnMs = button.BlinkOnMs;
    if (ledPresent && button.BlinkOffMs != 0) blinkOffMs = button.BlinkOffMs;
    m_PhonePins.SetLed(ledPresent != 0, blinkOnMs, blinkOffMs);
    m_PhonePins.SetDirectRing(m_Registry.directRing != 0, m_Registry.directRingHalfPeriodMs);
    m_Ticks.SetRecordButtonPresent(recordButtonPresent != 0);
    m_Ticks.SetKeepPeriodBits(GetWdmVersionLevel() == kWdmLevelWin2000);
}

// Maps pipes to channels by alternate setting. Settings 1 and 2 give pipes 2 and 1 to one channel;
// setting 3 serves both and needs indexes up to 4, hence five pipes. Pipe 0 is not handed out
// here, and any other setting attaches nothing.
void BasicUsbDevice::AttachChannels() {
    auto pipe = [this](ULONG n) { return m_Pipes[n]; };
    switch (nAlternateSetting) {
        case 1:
            if (IsoModem != nullptr) IsoModem->Initialize(pipe(2), pipe(1), &m_ModemCodec);
            break;
        case 2:
            if (IsoVoice != nullptr) IsoVoice->Initialize(pipe(2), pipe(1), &m_VoiceCodec);
            break;
        case 3:
            if (IsoModem != nullptr) IsoModem->Initialize(pipe(2), pipe(1), &m_ModemCodec);
            if (IsoVoice != nullptr) IsoVoice->Initialize(pipe(4), pipe(3), &m_VoiceCodec);
            break;
        default:
            break;
    }
}

// Spreads the mark to the codec and both channels. OnClientEvent sets only the member, and CleanUp
// then passes it on to the channels before it disables them.
void BasicUsbDevice::SetSurpriseRemoval(ULONG gone) {
    m_bSurpriseRemoval = gone;
    m_ModemCodec.SetDeviceGone(gone ? TRUE : FALSE);
    if (IsoModem != nullptr) IsoModem->SetDeviceGone(gone != 0);
    if (IsoVoice != nullptr) IsoVoice->SetDeviceGone(gone != 0);
}

// ---- The worker ---------------------------------------------------------------

void BasicUsbDevice::StartMainThread() {
    // A non-null pWorkThread means that a worker exists. The worker clears it as its last act.
    if (pWorkThread != nullptr) {
        DEV_TRACE(0, "System thread already active...");
        return;
    }
    m_nStopStage = 0;
    // Set before the thread starts, since the worker clears the pointer when it ends; setting it
    // afterwards could leave a finished thread marked as running.
    pWorkThread = &m_WorkThread;
    if (!NT_SUCCESS(m_WorkThread.Start(&BasicUsbDevice::WorkerThread, this))) {
        pWorkThread = nullptr;
        DEV_TRACE(0, "ERROR: Can not start the thread!");
        return;
    }
    DEV_TRACE(4, "pWorkThread at %lX", Low32(pWorkThread));
}

// The stage tells the worker how to end. With 2 CleanUp leaves the channels and the interrupt pipe
// alone, and with 3 the monitor registration goes after the clean-up instead of before it. The
// call blocks until the thread has ended, so it must not come from a DPC or from the worker
// itself.
void BasicUsbDevice::StopMainThread(ULONG stage) {
    m_nStopStage = stage;
    if (pWorkThread != nullptr) {
        // The worker ends at its next tick; wake it for that tick now (a
        // worker about to wait sees the stage and does not wait), then wait
        // for its end while it cleans up.
        m_WorkerTimer.Set(0);
        DEV_TRACE(0, "Waiting until Main Thread finishes...");
        if (m_WorkThread.Wait() != STATUS_SUCCESS) DEV_TRACE(0, "ERROR: Timer problem!");
    }
    DEV_TRACE(0, "Main Thread finished.");
}

void BasicUsbDevice::WorkerThread(PVOID context) {
    static_cast<BasicUsbDevice*>(context)->WorkerLoop();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void BasicUsbDevice::WorkerLoop() {
    DEV_TRACE(0, "Enable monitoring...");
    MonitorDevice::Register(this);
    m_Diagnostics.WorkerRunning = 1;
    DEV_TRACE(1, "Master sign up...");
    WriteStatusValue(u"Master0", ULONG{1});
    DEV_TRACE(1, "Done.");
    DEV_TRACE(0, "Starting Main Thread...");
    KTimer& timer = m_WorkerTimer;
    while (m_nStopStage == 0) {
        // nThreadStage holds the step entered last, 0 to 4 for the loop and 100 upwards inside the
        // settings block, so its value tells where a stuck worker stands.
        nThreadStage = 0;
        if (!g_bWin98) {
            GetDebugDeviceCallback();
            // Retried on every tick until the link exists; the trace hook is installed once the
            // connection succeeds.
            if (!mirel::hwcard::RecAgentLinked() && RecAgentConnect())
                SetTraceHook(RecAgentTraceHook, 0);
        }
        nThreadStage = 1;
        if (!suspended) {
            nThreadStage = 100;
            ULONG bits = ReadSettings(0);
            nThreadStage = 101;
            // Takes and clears the queued bits in one step, so a bit that another thread adds in
            // between is not lost but served now or on the next tick.
            bits |= static_cast<ULONG>(InterlockedExchange(&m_nPendingSettings, 0));
            nThreadStage = 102;
            if (bits & kSettingsAlt) {
                InterlockedIncrement(&m_Diagnostics.RestartCount);
                // The old pipes have to be gone before Configure builds the new ones. The stop
                // stage is 0 here, so a responding adapter gets the full clean-up, including the
                // end of the wait-wake request.
                CleanUp();
                Configure(1);
                // An open card's transfer goes on with the new pipes.
                if (m_bVoipCardOpen) InterlockedExchange(&m_nTransferRequest, 1);
            }
            nThreadStage = 103;
            if (bits & kSettingsRhom) UpdateRHOM();
            nThreadStage = 104;
            if (bits & kSettingsNeverTurnOff) UpdateCodecPower();
            nThreadStage = 105;
            if (bits & kSettingsDoNotSwap) {
                DEV_TRACE(0, "Changed NoSwap setting to %ld", static_cast<long>(DebugDoNotSwap));
                // Starts from the mirrored value so that only bit 15 changes: a mirror of 0x8000
                // becomes 0 when DoNotSwap is set and 0x8000 again when it is cleared.
                const USHORT low = m_IoQueue.Mirror(SGS7554_FIFO_CTRL_LOW);
                m_IoQueue.Out(SGS7554_FIFO_CTRL_LOW,
                              DebugDoNotSwap == 0 ? (low | 0x8000u) : (low & ~0x8000u));
            }
            nThreadStage = 107;
            CheckDeviceResponding();
            nThreadStage = 108;
            UpdateClockCalibration();
            nThreadStage = 109;
            m_Diagnostics.DisturberSchedule();
            nThreadStage = 110;
        }
        nThreadStage = 2;
        // Armed after the settings work but before the transfer requests, so a tick lasts 500 ms
        // plus the time of the work above, while a restart below counts into the 500 ms.
        timer.Set(kWorkerPeriod);
        nThreadStage = 3;
        // While the device is disabled or suspended a request is not dropped; it waits in
        // m_nTransferRequest for a later tick.
        if (Enabled && !suspended) {
            const LONG request = m_nTransferRequest;
            if (request == 1) {
                RestartTransfer();
            } else if (request == 2) {
                // Cleared before the card opens, so that a request raised during the opening
                // survives for the next tick.
                InterlockedExchange(&m_nTransferRequest, 0);
                VoipCardOpen();
                CreateChildDevice();
            }
        }
        // The stage is tested after the timer was armed. A stop that came earlier had its Set(0)
        // replaced by the 500 ms above, so the wait is skipped; a stop that comes after the test
        // fires the timer and ends the wait.
        if (m_nStopStage == 0 && timer.Wait() != STATUS_SUCCESS)
            DEV_TRACE(0, "ERROR: Timer problem!");
        // Counts ticks while the request stands and acts on the third, roughly 1 to 1.5 s after it
        // was made.
        if (m_bEcRestartRequest && ++m_EcRestartCount >= 3) {
            m_bEcRestartRequest = 0;
            m_EcRestartCount = 0;
            DEV_TRACE(0, "Restart echo canceller!!!");
            if (pWrapper != nullptr) pWrapper->RestartEchoCanceller();
        }
        m_WorkerTicks = m_WorkerTicks + 1;
        nThreadStage = 4;
    }
    const ULONG stage = m_nStopStage;
    // A card still open keeps its monitor registration, except on Windows 98 when
    // m_bNoSlaveConnect is clear. The two blocks test the stage in opposite ways, so at most one
    // of them unregisters.
    const bool unregister = !m_bVoipCardOpen || (g_bWin98 && !m_bNoSlaveConnect);
    if (stage != 3 && unregister) {
        DEV_TRACE(0, "Disable monitoring...");
        MonitorDevice::Unregister(this);
    }
    CleanUp();
    m_Diagnostics.WorkerRunning = 0;
    if (stage == 3 && unregister) {
        DEV_TRACE(0, "Disable monitoring...");
        MonitorDevice::Unregister(this);
    }
    // The last touch of the device: StopMainThread may delete it at once.
    pWorkThread = nullptr;
}

void BasicUsbDevice::RestartTransfer() {
    DEV_TRACE(0, "Restarting the transfer...");
    // Cleared first, so that a request arriving during the restart triggers another one instead of
    // being wiped out.
    InterlockedExchange(&m_nTransferRequest, 0);
    InterlockedIncrement(&m_Diagnostics.RestartCount);
    if (pWrapper != nullptr) pWrapper->StopEchoCanceller();
    RestartPositions();
    if (IsoModem != nullptr) {
        IsoModem->Enable();
        // If Setup fails, neither the transfer nor the ring detection is started, yet the echo
        // canceller restart below is still requested.
        if (IsoModem->Setup(voipStartBlock.captureRate, voipStartBlock.capturePTC, 20)) {
            VoIPStart(&voipStartBlock);
            // The wrapper has to take over the restarted positions; its old ones belong to the
            // transfer that was just stopped.
            if (pWrapper != nullptr)
                pWrapper->Reposition(m_Ticks.CapturePosition(), m_Ticks.PlaybackPosition());
            EnableRing(1);
        }
    }
    RequestEcRestart();
}

void BasicUsbDevice::RestartPositions() {
    // The channel stops first, then the ticks already on their way (the
    // DPCs) are waited for: no tick of the old transfer counts after the
    // positions restart.
    if (IsoModem != nullptr && IsoModem->IsEnabled()) IsoModem->Disable(FALSE);
    // May be called only at PASSIVE_LEVEL, which ties this method to thread context.
    KeFlushQueuedDpcs();
    m_Ticks.ResetPositions();
}

void BasicUsbDevice::CleanUp() {
    // An adapter that no longer answers is sent nothing: stage 2 or NotResponding() skips the
    // channels and the interrupt pipe. The pipe list and the wait-wake request are dealt with on
    // every path.
    if (m_nStopStage != 2) {
        if (!m_Usb.NotResponding()) {
            for (KIsoBidiChannel* channel : {IsoModem, IsoVoice}) {
                if (channel == nullptr) continue;
                channel->SetDeviceGone(m_bSurpriseRemoval != 0);
                channel->Disable(m_bSurpriseRemoval ? TRUE : FALSE);
            }
            // Stops the pipe before Setup takes its target away.
            m_InterruptPipe.Enable(FALSE);
            m_InterruptPipe.Setup(nullptr, -1);
            // Detaches the channels before m_Pipes.Release below, so that they do not keep
            // pointers into the released list.
            for (KIsoBidiChannel* channel : {IsoModem, IsoVoice})
                if (channel != nullptr) channel->Initialize(nullptr, nullptr, nullptr);
        } else {
            DEV_TRACE(0, "Avoid CleanUp - device has finished to respond.");
        }
    }
    m_Pipes.Release();
    // A suspend keeps the wait-wake request armed: a ring is to wake the PC.
    // Any other clean-up (a stop, a removal, a new alternate setting) ends it.
    if (PIRP irp = m_pWaitWakeIrp; irp != nullptr) {
        if (!suspended) {
            DEV_TRACE(0, "Wake up IRP %lX is still active...", Low32(irp));
            CancelWaitWake();
        } else {
            DEV_TRACE(0, "Wake up IRP %lX active...", Low32(irp));
        }
    }
}

void BasicUsbDevice::CheckDeviceResponding() {
    // Nothing to revive if the adapter is gone, if it runs as a generic USB device without
    // register set-up, or if the pipe is already on.
    if (m_bSurpriseRemoval || DebugGeneric || m_InterruptPipe.IsEnabled()) return;
    if (!m_Usb.NotResponding()) {
        DEV_TRACE(0, "ERROR: Interrupt Transfer Disabled!");
        m_InterruptPipe.Enable(TRUE);
    } else {
        DEV_TRACE(0, "ATTENTION: Device is not responding!");
    }
}

void BasicUsbDevice::UpdateClockCalibration() {
    if (IsoModem == nullptr) return;
    // The option is read on every tick. A stored ISO_CAL_DONE therefore sets the direction again
    // each time, also after a restart of the driver, without a new measurement.
    ULONG c = ReadOption(u"Calibration");
    if (c == kCalibrationAsked) {
        WriteStatusValue(u"Calibration", kCalibrationRunning);
        // The measurement needs the channel to itself: it stops as for a
        // restart and the worker's next tick starts it again.
        const bool running = IsoModem->IsEnabled();
        if (running) {
            if (pWrapper != nullptr) pWrapper->StopEchoCanceller();
            IsoModem->Disable(FALSE);
        }
        LONG offset = 0;
        const LONG result = IsoModem->Calibrate(&offset);
        if (result == ISO_CAL_DONE) WriteStatusValue(u"MasterClock", static_cast<ULONG>(offset));
        WriteStatusValue(u"Calibration", static_cast<ULONG>(result));
        // Lets a measurement that has just finished set the direction in this same pass.
        c = static_cast<ULONG>(result);
        if (running) InterlockedExchange(&m_nTransferRequest, 1);
    }
    if (c == ISO_CAL_DONE) {
        // The offset is stored as an unsigned value and gets its sign back here: -3 is written as
        // 0xFFFFFFFD and read as -3, which selects direction 1. An offset of 0 leaves the
        // direction unchanged.
        const LONG m = static_cast<LONG>(ReadOption(u"MasterClock"));
        if (m > 0) IsoModem->SetCalibrationDirection(0);
        if (m < 0) IsoModem->SetCalibrationDirection(1);
    }
}

// ---- Options ------------------------------------------------------------------

ULONG BasicUsbDevice::ReadSettings(ULONG initializing) {
    auto level = [this](cTraceChannel& channel, PCWSTR name) {
        channel.m_Level = static_cast<LONG>(ReadOption(name));
    };
    // Stores the new value and reports whether it differs, so a change is reported once: Alt going
    // from 1 to 3 returns true, and the next read of 3 returns false.
    auto changed = [this](PCWSTR name, auto& member) {
        const ULONG value = ReadOption(name);
        const bool differs = value != member;
        member = value;
        return differs;
    };
    // The general trace level can change without ApplyNow. The flag is not cleared here, so while
    // it stays set the level follows the registry on every tick.
    if (ReadOption(u"ApplyDebugNow") != 0) {
        level(m_Trace, u"Debug.General");
        g_DriverChannel.m_Level = m_Trace.m_Level.load();
    }
    if (!initializing && ReadOption(u"ApplyNow") == 0) return 0;
    DEV_TRACE(0, "Registry setting %s...", initializing ? "initialized" : "has been changed");
    ULONG bits = 0;
    Offset = static_cast<LONG>(ReadOption(u"Offset"));
    if (changed(u"Alt", nAlternateSetting)) {
        DEV_TRACE(0, "Alternate settings - %d", static_cast<int>(nAlternateSetting));
        bits |= kSettingsAlt;
    } else {
        DEV_TRACE(0, "No Alternate settings key in registry");
    }
    if (changed(u"Options.RHOM", OptionsRHOM)) bits |= kSettingsRhom;
    if (changed(u"Debug.DoNotSwap", DebugDoNotSwap)) bits |= kSettingsDoNotSwap;
    DebugAddDelay = ReadOption(u"Debug.AddDelay");
    if (changed(u"Debug.NeverTurnOff", DebugNeverTurnOff)) bits |= kSettingsNeverTurnOff;
    level(m_Trace, u"Debug.General");
    g_DriverChannel.m_Level = m_Trace.m_Level.load();
    level(m_IoQueue.m_Trace, u"Debug.IO");
    if (IsoModem != nullptr) level(IsoModem->m_Trace, u"Debug.Modem");
    if (IsoVoice != nullptr) level(IsoVoice->m_Trace, u"Debug.Voice");
    level(m_InterruptPipe.m_Trace, u"Debug.Intr");
    if (IsoModem != nullptr && m_ClassKey.IsValid()) IsoModem->ReadDebugOptions(m_ClassKey);
    PowerScheme = ReadOption(u"PowerScheme") & 0xFF;
    DelayReduction = ReadOption(u"Debug.RedDelay");
    DebugGeneric = ReadOption(u"Debug.Generic");
    OptionsInternational = ReadOption(u"Options.International");
    // The conditional covers the whole || chain: wake-up is on except on plain Windows 98, which
    // needs Debug.SendWaitWake. Debug.NoWaitWake below overrides all of it.
    WaitWakeEnabled = !g_bWin98 || g_bWinMe || ReadOption(u"Debug.SendWaitWake") != 0 ? 1 : 0;
    if (ReadOption(u"Debug.NoWaitWake") != 0) WaitWakeEnabled = 0;
    DebugSoftDSP = ReadOption(u"Debug.SoftDSP");
    OptionsBuzzer = ReadOption(u"Options.Buzzer");
    DebugRFCPerDigit = ReadOption(u"Debug.RFCPerDigit");
    OptionsRejectPowerQuery = ReadOption(u"Options.RejectPowerQuery");
    OptionsSurpriseRemovalOK = ReadOption(u"Options.SurpriseRemovalOK");
    if (m_ClassKey.IsValid()) m_HCMonitor.ReadOptions(m_ClassKey);
    // Resets the request so that one ApplyNow is applied once and not on every tick.
    WriteStatusValue(u"ApplyNow", ULONG{0});
    // A one-shot option, reached only at the start or together with ApplyNow. Request 2 makes the
    // worker open the card and create the child device.
    if (ReadOption(u"Debug.StartTransfer") != 0) {
        WriteStatusValue(u"Debug.StartTransfer", ULONG{0});
        InterlockedExchange(&m_nTransferRequest, 2);
    }
    return bits;
}

// ---- Stop and removal -----------------------------------------------------------

NTSTATUS BasicUsbDevice::OnStopDevice(PIRP irp) {
    DEV_TRACE(0, "OnStopDevice().");
    WriteStatusValue(u"Master0", ULONG{0});
    DEV_TRACE(0, "Cleared master signature.");
    // The worker has to end before StopDeviceFinally, because its clean-up still uses the pipes of
    // the configuration that is undone there.
    StopMainThread(1);
    irp->IoStatus.Status = STATUS_SUCCESS;
    StopDeviceFinally(irp);
    DEV_TRACE(0, "OnStopDevice() finished.");
    return STATUS_SUCCESS;
}

NTSTATUS BasicUsbDevice::StopDeviceFinally(PIRP) {
    DEV_TRACE(0, "StopDeviceFinally");
    const NTSTATUS status = m_Usb.Unconfigure();
    // Dropped whatever Unconfigure returned, so the interface is not used after a failed attempt
    // either.
    m_Interface = nullptr;
    DEV_TRACE(0, "Unconfigured %lX", static_cast<unsigned long>(static_cast<ULONG>(status)));
    return status;
}

void BasicUsbDevice::RemoveDeviceFinally() {
    DEV_TRACE(0, "RemoveDeviceFinally()");
}

NTSTATUS BasicUsbDevice::OnRemoveDevice(PIRP irp) {
    DEV_TRACE(0, "OnRemoveDevice().");
    WriteStatusValue(u"Master0", ULONG{0});
    DEV_TRACE(0, "Cleared master signature.");
    RemoveChildDevice();
    // Remembered before VoipCardClose changes the card's state, since the notice below is meant
    // for a client whose card was open.
    const ULONG wasOpen = m_bVoipCardOpen;
    VoipCardClose();
    m_PhonePins.CancelTimers();
    // The ClientCall lives only until the end of this if statement, so it is released before the
    // wait for the worker begins.
    if (const ClientCall call(*this);
        wasOpen && call.Get() != nullptr && g_bWin98 && m_bNoSlaveConnect) {
        DEV_TRACE(0, "Unsafe removal. Disconnecting from the application...");
        call.Get()->Notify(0, kNoticeUnsafeRemoval);
    }
    // Stage 2 spares a silent adapter the channel and pipe shutdown that stage 1 performs.
    StopMainThread(m_Usb.NotResponding() ? 2 : 1);
    irp->IoStatus.Status = STATUS_SUCCESS;
    RemoveDeviceFinally();
    return STATUS_SUCCESS;
}

NTSTATUS BasicUsbDevice::OnSurpriseRemoval(PIRP irp) {
    DEV_TRACE(0, "OnSurpriseRemoval()");
    WriteStatusValue(u"Master0", ULONG{0});
    DEV_TRACE(0, "Cleared master signature.");
    // Marked first, so that closing the card and the worker's CleanUp already treat the adapter as
    // gone; CleanUp then passes TRUE to the channels' Disable.
    SetSurpriseRemoval(1);
    RemoveChildDevice();
    DEV_TRACE(0, "m_pChildDevice = %x", static_cast<unsigned>(Low32(m_pChildDevice)));
    const ULONG wasOpen = m_bVoipCardOpen;
    VoipCardClose();
    if (const ClientCall call(*this);
        wasOpen && call.Get() != nullptr && g_bWin98 && m_bNoSlaveConnect) {
        DEV_TRACE(0, "Unsafe removal. Disconnecting from the application...");
        call.Get()->Notify(0, kNoticeUnsafeRemoval);
    }
    StopMainThread(m_Usb.NotResponding() ? 2 : 1);
    irp->IoStatus.Status = STATUS_SUCCESS;
    RemoveDeviceFinally();
    return STATUS_SUCCESS;
}

// ---- DPCs -------------------------------------------------------------------------

void BasicUsbDevice::OnClientEvent(ULONG event, ULONG value) {
    // Runs as a DPC, so nothing here may wait; lasting work is left to the worker.
    switch (event) {
        case 2:
            // A failure of the interrupt pipe: the adapter is gone or does not answer.
            if (static_cast<NTSTATUS>(value) == kUsbStatusDeviceGone) m_bSurpriseRemoval = 1;
            DEV_TRACE(1, " => Failure call to client");
            // The client is told only while the device is enabled and a client is attached;
            // otherwise the failure leaves just its trace lines.
            if (const ClientCall call(*this); Enabled && call.Get() != nullptr)
                call.Get()->Notify(0, kNoticeTransferFailure);
            DEV_TRACE(1, " <= Failure call to client");
            break;
        case 4:
            m_Diagnostics.BusyLoop(value);
            break;
        case 5:
            OnHardwareInterrupt(value);
            break;
        default:
            break;
    }
}

void BasicUsbDevice::OnInterruptData(ULONG event, ULONG value) {
    // Interrupt data takes its own handler, and failures join the common path above; other events
    // are dropped.
    if (event == 5)
        OnHardwareInterruptFromInterruptPipe(0, value);
    else if (event == 2)
        OnClientEvent(event, value);
}
