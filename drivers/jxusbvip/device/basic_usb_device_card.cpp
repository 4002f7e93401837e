// The device as the VoIP card's host: card open and close, the channel's
// start, the pin operations (PhonePins), the ticks (CardTickDispatcher) and
// the power transitions of the modem-side card.
#include "drivers/jxusbvip/device/basic_usb_device.h"
#include "drivers/jxusbvip/device/basic_usb_device_trace.h"
#include "platform/kernel/irql.h"

namespace {

// Keeps the low half of a pointer for the %x traces. On a 64-bit system the upper half is dropped,
// so 0xFFFFF80012345678 is printed as 12345678.
unsigned Low32(const void* p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p) & 0xFFFFFFFFu);
}

constexpr ULONG kBlockPackets = 20;
constexpr ULONG kStartFlags = 0x3030;
constexpr ULONG kStartFlagDoNotSwap = 0x200;
// Tested in GetProp(0) by VoIPStart: when it is set, the transfer buffer sizes are used as
// reported instead of being rounded down to whole units.
constexpr ULONG kCapabilityExactSizes = 0x4000;
constexpr ULONG kStatusRefused = 1;

}  // namespace

// ---- Card open and close ----------------------------------------------------

BOOLEAN BasicUsbDevice::VoipCardOpen() {
    DEV_TRACE(0, "BasicUsbDevice::VoipCardOpen()");
    // Must come before anything is started: it stops a modem channel that still runs, so that no
    // late tick counts into the new positions.
    RestartPositions();
    DEV_TRACE(0, "ModemOpen. Power the codec up...");
    // Set before the call below, because UpdateCodecPower reads this word to decide. In the other
    // order the codec would stay as the old words left it.
    m_bVoipCardOpen = 1;
    UpdateCodecPower();
    if (IsoModem != nullptr && m_ClassKey.IsValid()) IsoModem->ReadDebugGains(m_ClassKey);
    m_IoQueue.Out(SGS7554_GPIO_OUT, pins::kOpenState, IOQ_FORCE);
    m_IoQueue.Complete();
    // Both options are placed in HWCard before Create is handed that structure.
    HWCard.bDisableSwapDetection = ReadDisableSwapDetection();
    HWCard.bEnableCallRecorder = ReadEnableCallRecorder();
    // A state machine that cannot be created does not fail the open. The channel is still started,
    // and only the last block, with the settings, the registration and the ring, is left out.
    const bool created = pWrapper != nullptr && pWrapper->Create(&HWCard);

    // A reference to the device's own block, so what is written here and by VoIPStart outlives the
    // call. VoIPStart replaces the buffer pointers and sizes filled in below with those of the
    // modem channel.
    ModemStartBlock& b = voipStartBlock;
    b.captureRate = HWCard.dwHWSampleRate;
    b.playbackRate = HWCard.dwHWSampleRate;
    b.captureBufferSize = HWCard.dwDMACaptureBufferSize;
    b.playbackBufferSize = HWCard.dwDMAPlaybackBufferSize;
    b.capturePTC = HWCard.dwCapturePTCSize;
    b.playbackPTC = HWCard.dwPlaybackPTCSize;
    b.captureBuffer = HWCard.pDMACaptureBuffer;
    b.playbackBuffer = HWCard.pDMAPlaybackBuffer;
    b.flags |= kStartFlags;
    DEV_TRACE(0, "HWCard.dwDMACaptureBufferSize = %d",
              static_cast<int>(HWCard.dwDMACaptureBufferSize));
    DEV_TRACE(0, "HWCard.dwDMAPlaybackBufferSize = %d",
              static_cast<int>(HWCard.dwDMAPlaybackBufferSize));
    DEV_TRACE(0, "Starting with 2 blocks of %ld packets", static_cast<long>(kBlockPackets));
    if (IsoModem == nullptr || !IsoModem->Setup(b.captureRate, b.capturePTC, kBlockPackets))
        return FALSE;
    // A refused start fails the open: without transfer buffers or with a
    // start the card refuses, no tick would ever come.
    if (VoIPStart(&b) != 0) {
        DEV_TRACE(0, "ERROR: VoIPStart refused (%lX)", static_cast<unsigned long>(b.status));
        return FALSE;
    }
    Enable(&b);
    DEV_TRACE(0, "BasicUsbDevice::VoipCardOpen()");
    Enabled = 1;
    DEV_TRACE(0, "lpOutDMABuffer = %x", Low32(b.playbackBuffer));
    DEV_TRACE(0, "lpInDMABuffer = %x", Low32(b.captureBuffer));
    IsoModem->SetPTC(HWCard.dwCapturePTCSize);
    // The settings are loaded before the queues get the state machine, so no client request meets
    // one without them. Reposition then aligns it with the current ticks, and ring sensing comes
    // on last, when there is something to receive the ring.
    if (created) {
        ReloadRegistryVoipParams();
        m_IoHandler.RegisterStateMachine(pWrapper);
        pWrapper->Reposition(m_Ticks.CapturePosition(), m_Ticks.PlaybackPosition());
        EnableRing(1);
    }
    return TRUE;
}

ULONG BasicUsbDevice::VoIPStart(ModemStartBlock* block) {
    DEV_TRACE(0, "BasicUsbDevice::VoIPStart()");
    // Preset so that the return without transfer buffers leaves the same code in the block as it
    // gives the caller.
    block->status = kModemRefused;
    PVOID in = nullptr;
    PVOID out = nullptr;
    ULONG inSize = 0;
    ULONG outSize = 0;
    if (!GetTransferBuffers(&in, &inSize, &out, &outSize)) return kModemRefused;
    block->status = 0;
    if (GetProp(0) & kCapabilityExactSizes) {
        block->captureBufferSize = inSize;
        block->playbackBufferSize = outSize;
    } else {
        // Sizes are cut to whole units of four PTCs. With a capturePTC of 80 the unit is 320, and
        // 1000 bytes become 960. At equal rates playback uses the capture PTC too.
        const ULONG capture = 4 * block->capturePTC;
        const ULONG playback = 4 * (block->captureRate == block->playbackRate ? block->capturePTC
                                                                              : block->playbackPTC);
        // A PTC of zero gives size 0 instead of a division by zero. A buffer smaller than one unit
        // also rounds to 0, and the check below refuses both.
        block->captureBufferSize = capture != 0 ? inSize / capture * capture : 0;
        block->playbackBufferSize = playback != 0 ? outSize / playback * playback : 0;
    }
    block->playbackBuffer = out;
    block->captureBuffer = in;
    if (block->captureBufferSize != 0 && block->playbackBufferSize != 0 && OnStart(block)) {
        Enable(block);
        return block->status;
    }
    block->status = kStatusRefused;
    return kStatusRefused;
}

BOOLEAN BasicUsbDevice::VoipCardClose() {
    DEV_TRACE(0, "VoipCardClose>>> m_bSurpriseRemoval = %d", static_cast<int>(m_bSurpriseRemoval));
    // The clients are notified while the state machine still exists; only then is it cleaned up
    // and taken from the queues.
    VoipIoHandler::NotifyCloseDevice(&m_IoHandler);
    if (pWrapper != nullptr) pWrapper->Cleanup();
    m_IoHandler.RegisterStateMachine(nullptr);
    // These steps write to the adapter, so they are skipped when it has been pulled out.
    if (!m_bSurpriseRemoval) {
        EnableRing(0);
        SetPhoneConnection(1);  // PC_PSTN
        SimulateCentralOffice(0);
        m_IoQueue.Out(SGS7554_GPIO_OUT, 0, IOQ_FORCE);
    }
    Disable();
    if (m_bSurpriseRemoval) m_IoQueue.Complete();
    DEV_TRACE(0, "VoipCardClose. Power the codec down...");
    // Cleared before the power update, which reads it. The codec stays powered if a bound modem
    // client, the transfer test or Debug.NeverTurnOff still needs it.
    m_bVoipCardOpen = 0;
    if (!m_bSurpriseRemoval) UpdateCodecPower();
    DEV_TRACE(0, "VoipCardClose>>> Complete pending IO requests");
    // A suspend keeps the wait-wake request: a ring is to wake the PC.
    if (!suspended) CancelWaitWake();
    DEV_TRACE(0, "VoipCardClose<<<");
    return TRUE;
}

// ---- The modem-side card's operations the open uses --------------------------

ULONG BasicUsbDevice::GetTransferBuffers(PVOID* in, ULONG* inSize, PVOID* out, ULONG* outSize) {
    if (IsoModem == nullptr || !IsoModem->GetTransferBuffers(in, inSize, out, outSize)) return 0;
    DEV_TRACE(2, "GetTransferBuffers() In %p/%lX, Out %p/%lX", *in,
              static_cast<unsigned long>(*inSize), *out, static_cast<unsigned long>(*outSize));
    return 1;
}

ULONG BasicUsbDevice::OnStart(ModemStartBlock* block) {
    DEV_TRACE(2, "=>OnStart()");
    const ULONG rate = block->captureRate;
    // Both directions must run at one rate out of three: 8000/8000 passes, 8000/16000 returns 0,
    // which VoIPStart turns into status 1.
    const bool rateOk =
        rate == block->playbackRate && (rate == 8000 || rate == 9600 || rate == 16000);
    if (!rateOk || block->captureBufferSize == 0 || block->playbackBufferSize == 0) {
        DEV_TRACE(0, "OnStart - invalid %s!", rateOk ? "buffer size" : "rate");
        return 0;
    }
    if (Offset != 0) DEV_TRACE(0, "ATTENTION: Clock offset %ld", static_cast<long>(Offset));
    block->clockOffset = Offset;
    block->clockOffset2 = Offset;
    // Added before the base class gets the block, so its start already sees the flag.
    if (DebugDoNotSwap) block->flags |= kStartFlagDoNotSwap;
    return cModemHWCard::OnStart(block);
}

ULONG BasicUsbDevice::Enable(ModemStartBlock*) {
    DEV_TRACE(0, "=>Enable()");
    disabledFlag = 0;
    // Suspend reads this word to decide whether there is an open card to close.
    Enabled = 1;
    UpdateRHOM();
    if (IsoModem != nullptr) IsoModem->Enable();
    DEV_TRACE(0, "<=Enable()");
    return 1;
}

ULONG BasicUsbDevice::Disable() {
    DEV_TRACE(2, "Disable()");
    // The channel learns whether the adapter is gone before it is asked to stop.
    if (IsoModem != nullptr) IsoModem->SetDeviceGone(m_bSurpriseRemoval != 0);
    disabledFlag = 1;
    Enabled = 0;
    if (!m_bSurpriseRemoval) UpdateRHOM();
    if (IsoModem != nullptr) IsoModem->Disable(m_bSurpriseRemoval ? TRUE : FALSE);
    return 1;
}

ULONG BasicUsbDevice::EnableRing(ULONG on) {
    DEV_TRACE(2, "EnableRing(%d)", static_cast<int>(on));
    // Remembered for Suspend, which lets a ring wake the PC only if sensing was on.
    RingEn = on;
    m_IoQueue.OutBits(SGS7554_GPIO_MASK, on ? pins::kRingSense : 0, on ? 0 : pins::kRingSense);
    return 1;
}

// ---- Power transitions --------------------------------------------------------

ULONG BasicUsbDevice::Suspend() {
    // Set before the close below, which would otherwise cancel the wait-wake request.
    suspended = 1;
    // Whether the ring may wake the PC is decided by the ring as it was
    // before the card's close turned it off.
    const ULONG ringWasEnabled = RingEn;
    if (Enabled) {
        DEV_TRACE(0, "Modem is active on entering to suspend mode...");
        if (IsoModem != nullptr) IsoModem->Disable(FALSE);
        VoipCardClose();
    }
    DEV_TRACE(0, "Uninitialize on power transition");
    if (!ringWasEnabled || m_bWakeOnRingDisabled) {
        DEV_TRACE(0, "Disabling wake up");
        m_Usb.ClearFeature(USB_FEATURE_REMOTE_WAKEUP);
    }
    // Stage 3, unlike stage 2, lets CleanUp still stop the channels and the interrupt pipe on an
    // adapter that answers.
    m_nStopStage = 3;
    CleanUp();
    DEV_TRACE(0, "Clean up finished.");
    StopMainThread(3);
    DEV_TRACE(0, "OnSuspend() finished");
    return 1;
}

ULONG BasicUsbDevice::Resume() {
    DEV_TRACE(0, "Reinitialize on power transition");
    // Configure always reports success, so the outcome is read from m_ConfigStatus.
    Configure(1);
    DEV_TRACE(0, "Reinitialized, internal status %lX",
              static_cast<unsigned long>(static_cast<ULONG>(m_ConfigStatus)));
    suspended = 0;
    StartMainThread();
    // Clears out any state machine left from before the sleep, since the open below creates a
    // fresh one.
    if (pWrapper != nullptr) pWrapper->Cleanup();
    VoipCardOpen();
    return 1;
}

// ---- Reports -----------------------------------------------------------------

void BasicUsbDevice::OnHardwareInterruptFromInterruptPipe(ULONG, ULONG value) {
    m_Diagnostics.OnInterruptReport(value);
    // The transfer test gets the codec flags alone: 0x12345678 reaches it as 0x5678, while the
    // diagnostics and the ticks take the whole report.
    if (m_TransferTest.Running()) m_TransferTest.OnInterrupt(value & 0xFFFF);
    m_Ticks.OnInterruptPacket(value);
}

// ---- Pins ----------------------------------------------------------------------

void BasicUsbDevice::SetPhoneConnection(ULONG connection) {
    m_PhonePins.SetPhoneConnection(connection);
}

void BasicUsbDevice::RingStart() {
    m_PhonePins.RingStart();
}

void BasicUsbDevice::RingStop() {
    m_PhonePins.RingStop();
    // The latch is a word of the card, not of PhonePins, so it is cleared here.
    RingLatched = 0;
}

void BasicUsbDevice::SimulateCentralOffice(ULONG on) {
    // BOOLEAN is one byte, so a plain cast would turn 0x100 into 0. The test keeps every nonzero
    // value TRUE.
    m_PhonePins.SimulateCentralOffice(on ? TRUE : FALSE);
}

ULONG BasicUsbDevice::GetHookState() {
    return m_PhonePins.GetHookState();
}

ULONG BasicUsbDevice::GetLineState(ULONG refresh) {
    return m_PhonePins.GetLineState(refresh ? TRUE : FALSE, InRing != 0);
}

ULONG BasicUsbDevice::GetPhoneConnection() {
    return m_PhonePins.GetPhoneConnection();
}

void BasicUsbDevice::SetSwapSwitch(ULONG on) {
    m_PhonePins.SetSwapSwitch(on ? TRUE : FALSE);
}

ULONG BasicUsbDevice::GetSwapDetector(ULONG refresh) {
    return m_PhonePins.GetSwapDetector(refresh ? TRUE : FALSE);
}

ULONG BasicUsbDevice::IsPstnLinePresent(ULONG refresh) {
    return m_PhonePins.IsPstnLinePresent(refresh ? TRUE : FALSE);
}

ULONG BasicUsbDevice::IsPstnInUse(ULONG refresh) {
    return m_PhonePins.IsPstnInUse(refresh ? TRUE : FALSE);
}

ULONG BasicUsbDevice::ReturnDefaultState() {
    m_PhonePins.ReturnDefaultState();
    return 0;
}

ULONG BasicUsbDevice::StartStateMachine() {
    // Creates the state machine and nothing more: settings, queue registration and ring sensing
    // are left to VoipCardOpen.
    return pWrapper != nullptr && pWrapper->Create(&HWCard) ? 1 : 0;
}

ULONG BasicUsbDevice::SetRecordState(ULONG on) {
    return m_PhonePins.SetRecordState(on ? TRUE : FALSE);
}
