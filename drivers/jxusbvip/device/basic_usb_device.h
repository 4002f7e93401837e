// The adapter's device object: one per adapter, made by UsbDriver::AddDevice.
// It is at once the kit's Plug and Play device that receives the adapter's
// IRPs, the link layer with the two hardware cards (VUsbNTDevice), and the
// owner of every transport object of the adapter: the USB lower device, the
// pipe array, the register queue, the keys.
//
// Meeting points (for the code that builds on the device):
// - names: \Device\BrennoUsb<unit>, link \DosDevices\JXUSB<unit> (user mode
//   \\.\JXUSB<unit>), FILE_DEVICE_UNKNOWN, buffered I/O;
// - registry: the driver key (...\Control\Class\{55280429-...}\<nnnn>) holds
//   the options (ReadOption) and the status values "Version.SW" (560, at
//   construction), "Version.HW" (the chip's REVISION) and "CodecModel";
//   RegistryPath() is the path the settings loader reads below;
// - Configure(reconfigure) configures the USB side and the chip; it keeps its
//   result in m_ConfigStatus and always succeeds. The start calls it with 0
//   after reading the options it uses (ReadConfigureOptions); the worker with
//   1 when "Alt" changes;
// - the two DPCs (client events, interrupt data) are initialised with the
//   device as context; OnClientEvent and OnInterruptData are their work;
// - on IRP_MN_REMOVE_DEVICE the device deletes itself after the kit's
//   handling; the driver's unload deletes the devices that are left.
#pragma once

#include <atomic>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/base/trace.h"
#include "drivers/jxusbvip/device/card_tick_dispatcher.h"
#include "drivers/jxusbvip/device/codec_interface.h"
#include "drivers/jxusbvip/device/device_key.h"
#include "drivers/jxusbvip/device/diagnostic_control.h"
#include "drivers/jxusbvip/device/hc_monitor.h"
#include "drivers/jxusbvip/device/interrupt_pipe.h"
#include "drivers/jxusbvip/device/io_queue.h"
#include "drivers/jxusbvip/device/iso_bidi_channel.h"
#include "drivers/jxusbvip/device/kbus.h"
#include "drivers/jxusbvip/device/phone_pins.h"
#include "drivers/jxusbvip/device/power_observer.h"
#include "drivers/jxusbvip/device/transfer_test_channel.h"
#include "drivers/jxusbvip/device/usb_descriptors.h"
#include "drivers/jxusbvip/device/usb_lower_device.h"
#include "drivers/jxusbvip/device/usb_pipe_array.h"
#include "drivers/jxusbvip/device/vusb_nt_device.h"
#include "platform/kernel/kit_pnp_device.h"
#include "platform/kernel/kit_thread.h"
#include "platform/kernel/kit_timer.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/timer_dpc.h"

// "Version.SW" written at construction.
constexpr ULONG kUsbDeviceSoftwareVersion = 560;
// The adapter this driver knows; any other is run as a plain USB device.
constexpr USHORT kAdapterVendorId = 0x0483;
constexpr USHORT kAdapterProductId = 0x7554;
// Configuration descriptor bytes asked for first.
constexpr ULONG kPreconfigureLength = 192;
// Settings-change bits (ReadSettings, m_nPendingSettings).
constexpr ULONG kSettingsAlt = 1;
constexpr ULONG kSettingsRhom = 2;
constexpr ULONG kSettingsDoNotSwap = 4;
constexpr ULONG kSettingsNeverTurnOff = 8;
// The internal request with which a modem client connects to the adapter.
constexpr ULONG IOCTL_INTERNAL_MODEM_CONNECT = 0x222040;

class cChildAudioDevice;

class BasicUsbDevice : public KPnpDevice, public VUsbNTDevice {
  public:
    BasicUsbDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical_device, ULONG unit,
                   SmCreateFn create = &VoipCreateStateMachine);
    ~BasicUsbDevice() override;
    using cVoIPHWCard::operator new;
    using cVoIPHWCard::operator delete;

    // ---- Plug and Play ----
    NTSTATUS Pnp(PIRP irp) override;
    NTSTATUS OnStartDevice(PIRP irp) override;
    // The dispatch's own steps before the kit sees a surprise removal.
    void OnSurpriseRemovalRequest();

    // ---- Request entry points (basic_usb_device_requests.cpp) ----
    // Create and close succeed; cleanup releases the handle's queue clients.
    // Device control: IOCTL_DEVICE_REQUEST checked (device_request_entry.h)
    // and handed to Control; its result in the header's Status, the request
    // itself succeeds. Internal: wake on ring on (0x1B0004) and off
    // (0x1B0008); the modem connect (0x222040): the system buffer holds the
    // ModemClient pointer and receives the ModemClientInterface pointer.
    NTSTATUS Create(PIRP irp) override;
    NTSTATUS Close(PIRP irp) override;
    NTSTATUS CleanUp(PIRP irp) override;
    NTSTATUS DeviceControl(PIRP irp) override;
    NTSTATUS InternalDeviceControl(PIRP irp) override;
    NTSTATUS OnQueryInterface(PIRP irp) override;
    // The bus relations with the child audio device; other types pass down.
    NTSTATUS OnQueryDeviceRelations(PIRP irp) override;
    NTSTATUS DefaultPnp(PIRP irp) override;
    NTSTATUS DefaultPower(PIRP irp) override;
    NTSTATUS WaitRemove(ULONGLONG timeout) override;
    // The diagnostic dispatcher (modem-card operation 9), for a request that
    // came without a handle.
    ULONG Control(PVOID header) override;
    NTSTATUS Control(UCHAR* buffer, ULONG length, const VoipRequester& who) {
        return m_Diagnostics.Control(buffer, length, who);
    }

    // ---- Audio stream gates (audio_gates.h) ----
    ULONG CaptureData(ULONG id, PVOID buffer, ULONG count) override;
    ULONG PlaybackData(ULONG id, PVOID buffer, ULONG count) override;
    ULONG SetStreamState(ULONG id, ULONG_PTR streamId, ULONG state) override;
    ULONG GetPosition(ULONG id, ULONG_PTR streamId) override;

    // ---- Modem-side card (basic_usb_device_modem.cpp) ----
    // ModemOpen: binds the client; the codec powered while it is bound; a
    // wait-wake request armed.
    ULONG Open(ModemClient* client, ModemClientInterface** out) override;
    // ModemClose: the client's Close; the wait-wake request cancelled.
    ULONG Close() override;
    // The client's properties and its start (the modem channel set up with
    // the block's rate, then the card's start).
    ULONG SetProp(ULONG id, ULONG value) override;
    ULONG GetProp(ULONG id) override;
    ULONG Start(ModemStartBlock* block) override;
    ULONG EnableCID(ULONG on) override;
    ULONG SetHookOn(ULONG on) override;
    ULONG SetSpeakerVolume(LONG v) override;
    ULONG SetModemInputGain(ULONG v) override;
    ULONG SetModemAttenuation(ULONG v) override;
    ULONG OnDigitPulseDialing(LONG digit) override;
    ULONG SetHookHxCidState(ULONG prop) override;
    LONG GetProperty133() override { return -17; }
    // Pulse dialing and the hook-off DC bit (GPIO_OUT 0x0100), all only with
    // Options.International: the bit is held from the first digit until
    // FinishPulseDialing (property 110), and for 350 ms after each hook-off
    // when property 87 has bit 1.
    bool IsPulseDialing() const { return pulseDigitActive != 0 || pulseDialingState != 0; }
    void FinishPulseDialing();
    ULONG DCBitOnHookOff();
    ULONG StartHookOffTimer();
    void CancelHookOffTimer();

    // ---- Power (basic_usb_device_power.cpp) ----
    // Capabilities by PowerScheme (answered here for 1, 2 and 5), system
    // and device set-power, sleep queries refused by Options.RejectPowerQuery,
    // and one wait-wake request for a ring to wake the PC.
    NTSTATUS OnQueryCapabilitiesRequest(PIRP irp);
    NTSTATUS OnSetPower(PIRP irp) override;
    NTSTATUS OnQueryPower(PIRP irp) override;
    NTSTATUS OnWaitWake(PIRP irp) override;
    NTSTATUS OnPowerSequence(PIRP irp) override;
    // The kit's notifications around a device set-power (trace; the bus
    // takes the new device state for its children).
    NTSTATUS OnDevicePowerUp(PIRP irp) override;
    NTSTATUS OnDeviceSleep(PIRP irp) override;
    void ActivateWaitWake();
    // TRUE when nothing was pending or the cancel was accepted.
    BOOLEAN CancelWaitWake();
    NTSTATUS RequestDevicePower(DEVICE_POWER_STATE state);
    void OnPowerNotification(DEVICE_POWER_STATE state);
    BOOLEAN IsPowerQueryRejected(SYSTEM_POWER_STATE state);

    // ---- Configuration ----
    NTSTATUS Configure(ULONG reconfigure);
    void InitializeRegisters();
    void UpdateRHOM();
    // The codecs' power from the words that use them (the card open, a
    // bound modem client, the transfer test, Debug.NeverTurnOff): each call
    // reads them and powers the codecs in one step, so the last call made
    // after a word changed leaves the power as the words say. Up to
    // DISPATCH_LEVEL.
    void UpdateCodecPower();
    bool IsVoiceInterfaceSelected() const { return nAlternateSetting >= 2; }
    // The start's reading: every option (ReadSettings(1)) and the record
    // button's settings.
    void ReadConfigureOptions();
    // A DWORD option of the driver key, 0 when missing.
    ULONG ReadOption(PCWSTR name);
    NTSTATUS WriteOption(PCWSTR name, ULONG value);
    // Queues the client-event DPC with (event, value).
    void QueueClientEvent(ULONG event, ULONG value);

    // ---- USB side ----
    ULONG EnumerateInterfaces(LONG number, LONG alternate);
    void DumpDeviceDescriptor(const USB_DEVICE_DESCRIPTOR* d) {
        ::DumpDeviceDescriptor(m_Trace, d);
    }
    void DumpConfiguration();
    void DumpInterface(const USB_INTERFACE_DESCRIPTOR* i) { ::DumpInterface(m_Trace, i); }

    // ---- Link and debug ----
    ULONG Connect(UsbLinkInterface* link, ModemClient* client) override;
    ULONG DebugQuery(int key) override;
    void SetDebugLevelDigits(ULONG n);
    // Returns 2: the adapter's hardware class (modem property 23).
    ULONG GetHardwareClass() { return 2; }

    // ---- Card operations of the device ----
    // The card's Config\General readers under the device's registry path.
    ULONG ReadDisableSwapDetection() { return DisableSwapDetection(RegistryPath()); }
    ULONG ReadEnableCallRecorder() { return EnableCallRecorder(RegistryPath()); }
    void ReloadRegistryVoipParams() override { LoadRegistryVoipParams(RegistryPath()); }
    void PartialyReloadRegistryVoipParams() override {
        PartialyLoadRegistryVoipParams(RegistryPath());
    }
    ULONG GetDC_State(ULONG) override { return 0; }
    ULONG SetDC_State(ULONG) override { return 0; }
    ULONG IsWakeUpEventSuppressed(ULONG) override { return 0; }

    // ---- DPC work ----
    void OnClientEvent(ULONG event, ULONG value);
    void OnInterruptData(ULONG event, ULONG value);

    // ---- Card host (basic_usb_device_card.cpp) ----
    // Card open: codec powered, GPIO_OUT 0xC8, a fresh state machine with
    // every setting loaded and handed to the application queues, the modem
    // channel set up and started (VoIPStart, Enable), ring edges fed to the
    // ring detector. FALSE when the channel cannot be set up or refuses the
    // start. PASSIVE_LEVEL: the start, the worker and the power-up call it.
    BOOLEAN VoipCardOpen() override;
    // Card close: every registered client gets NOTIFY_CLOSE_DEVICE, the state
    // machine goes, pins back to rest (not after a surprise removal), the
    // channel stops, the codec is powered down. Always TRUE.
    BOOLEAN VoipCardClose() override;
    // Starts the channel with block (buffers from GetTransferBuffers): 0, 1
    // when refused, 0x1004 without transfer buffers.
    ULONG VoIPStart(ModemStartBlock* block);
    // One interrupt-pipe report (GPIO status high, codec flags low).
    void OnHardwareInterruptFromInterruptPipe(ULONG event, ULONG value);
    // The pin operations of the card (PhonePins does the work).
    void SetPhoneConnection(ULONG connection) override;
    void RingStart() override;
    void RingStop() override;
    void SetCIDType1TransmissionMode(ULONG on) override { SimulateCentralOffice(on); }
    void SimulateCentralOffice(ULONG on) override;
    ULONG GetHookState() override;
    ULONG GetLineState(ULONG refresh) override;
    ULONG GetPhoneConnection() override;
    ULONG GetPlaybackPosition() override { return m_Ticks.PlaybackPosition(); }
    ULONG GetCapturePosition() override { return m_Ticks.CapturePosition(); }
    void SetSwapSwitch(ULONG on) override;
    ULONG GetSwapDetector(ULONG refresh) override;
    ULONG IsPstnLinePresent(ULONG refresh) override;
    ULONG IsPstnInUse(ULONG refresh) override;
    ULONG ReturnDefaultState() override;
    ULONG StartStateMachine() override;
    ULONG GetRecordState() override { return m_PhonePins.GetRecordState(); }
    ULONG SetRecordState(ULONG on) override;
    ULONG EnableJackSwap(ULONG on) { return m_PhonePins.EnableJackSwap(on ? TRUE : FALSE); }
    // Modem-side card operations the card open uses.
    ULONG OnHardwareInterrupt(ULONG packet) override { return m_Ticks.OnTick(packet); }
    ULONG Suspend() override;
    ULONG Resume() override;
    ULONG OnStart(ModemStartBlock* block) override;
    ULONG Enable(ModemStartBlock* block) override;
    ULONG Disable() override;
    ULONG GetTransferBuffers(PVOID* in, ULONG* inSize, PVOID* out, ULONG* outSize) override;
    ULONG EnableRing(ULONG on) override;

    // ---- Start, stop, removal and the worker (basic_usb_device_worker.cpp) ----
    NTSTATUS OnStopDevice(PIRP irp) override;
    NTSTATUS OnRemoveDevice(PIRP irp) override;
    NTSTATUS OnSurpriseRemoval(PIRP irp) override;
    NTSTATUS StopDeviceFinally(PIRP irp);
    void RemoveDeviceFinally();
    // Starts the worker unless it runs; StopMainThread(stage) asks it to end
    // (1 stop, 2 the adapter no longer answers, 3 power transition) and
    // waits in 500 ms steps until it has (PASSIVE_LEVEL, not on the worker).
    void StartMainThread();
    void StopMainThread(ULONG stage);
    // Stops the channels and the interrupt pipe (unless stage 2 or the
    // adapter no longer answers) and releases the pipes.
    void CleanUp();
    // The options of the driver key; returns the settings-change bits
    // (kSettingsAlt, ...). initializing: at the start.
    ULONG ReadSettings(ULONG initializing);
    void CheckDeviceResponding();
    void UpdateClockCalibration();
    void RequestEcRestart() { m_bEcRestartRequest = 1; }
    // The worker's transfer restart (request 1).
    void RestartTransfer();
    // The tick positions start again (card open, transfer restart): the
    // modem channel is stopped when it runs and the ticks on their way have
    // ended first. PASSIVE_LEVEL.
    void RestartPositions();
    bool WorkerRunning() const { return pWorkThread != nullptr; }
    // The child audio device (basic_usb_device_requests.cpp): made once
    // after the card opens at the start and on request 2 of the worker (it
    // stays across stop and start), bus relations asked for again. At
    // removal the children on the bus are deleted, and a child a surprise
    // removal let go once Plug and Play has forgotten it.
    void CreateChildDevice();
    void RemoveChildDevice();

    ULONG Unit() const { return m_Unit; }
    PCUNICODE_STRING RegistryPath() const { return m_ClassKey.Path(); }

    // Members (the order of construction matters: the transport objects
    // work on m_Usb).
    std::atomic<ULONG> m_nStopStage{0};
    USBLowerDevice m_Usb;
    USBD_INTERFACE_INFORMATION* m_Interface = nullptr;
    KUsbPipeArray m_Pipes;
    std::atomic<ULONG> m_bSurpriseRemoval{0};
    // 1 restart the transfer (the channels), 2 open the card (the options).
    std::atomic<LONG> m_nTransferRequest{0};
    ULONG m_bNoSlaveConnect = 1;
    std::atomic<ULONG> m_bVoipCardOpen{0};
    // The codec is also in use while a modem client is bound (its own flag,
    // so that a closing modem client leaves a call's codec powered). Written
    // by the client's threads; UpdateCodecPower reads it on any thread.
    std::atomic<ULONG> m_bModemCodecInUse{0};
    ULONG OptionsRHOM = 0;
    NTSTATUS m_ConfigStatus = STATUS_SUCCESS;
    KDPC m_ClientEventDpc;
    KDPC m_InterruptDataDpc;
    ULONG DebugDoNotSwap = 0;
    std::atomic<ULONG> DebugNeverTurnOff{0};  // the worker's, read by UpdateCodecPower
    DeviceKey m_DeviceKey;
    ClassKey m_ClassKey;
    std::atomic<ULONG> nAlternateSetting{0};  // set by the worker and a request, read by both
    InterruptPipe m_InterruptPipe;
    IOQueue m_IoQueue;
    K7550CodecInterface m_ModemCodec;
    KVoiceCodecInterface m_VoiceCodec;
    ULONG m_ChildIndex;
    cChildAudioDevice* m_pChildDevice = nullptr;
    KBus m_Bus{this, g_DriverChannel};
    // The first 64 bytes of the capabilities last reported (the child's
    // device states follow them).
    DEVICE_CAPABILITIES m_SavedCapabilities{};
    ULONG DebugGeneric = 0;
    ULONG recordButtonPresent = 0;
    ULONG m_bWakeOnRingDisabled = 1;
    DiagnosticControl m_Diagnostics{*this};
    // The transfer test on the modem channel's codec and pipes (the
    // diagnostic requests start and stop it; every interrupt report reaches
    // it while it runs).
    TransferTest m_TransferTest{&m_Usb};
    // The host-controller monitor (hc_monitor.h): options read with the
    // device's; the device's sleep observer, started on sleep and stopped
    // back at working.
    HCMonitor m_HCMonitor;

    // Card host, start/stop and worker.
    KIsoBidiChannel* IsoModem = nullptr;
    KIsoBidiChannel* IsoVoice = nullptr;
    PhonePins m_PhonePins;
    CardTickDispatcher m_Ticks;
    ModemStartBlock voipStartBlock{};
    std::atomic<ULONG> disabledFlag{0};
    ULONG ledPresent = 0;
    ULONG blinkOnMs = 1000;
    ULONG blinkOffMs = 500;
    // Options (ReadSettings).
    LONG Offset = 0;
    ULONG DebugAddDelay = 0;
    ULONG PowerScheme = 0;
    ULONG DelayReduction = 20;
    ULONG OptionsInternational = 0;
    ULONG WaitWakeEnabled = 0;
    ULONG DebugSoftDSP = 0;
    ULONG OptionsBuzzer = 0;
    ULONG DebugRFCPerDigit = 0;
    ULONG OptionsRejectPowerQuery = 0;
    ULONG OptionsSurpriseRemovalOK = 0;
    std::atomic<LONG> m_nPendingSettings{0};
    // Worker.
    KSystemThread m_WorkThread;
    std::atomic<KSystemThread*> pWorkThread{nullptr};
    KTimer m_WorkerTimer;
    std::atomic<ULONG> nThreadStage{0};
    std::atomic<LONG> m_bEcRestartRequest{0};
    ULONG m_EcRestartCount = 0;
    // The outstanding wait-wake request while recorded (see OnWaitWake in
    // basic_usb_device_power.cpp): taken by its completion or its cancel.
    std::atomic<PIRP> m_pWaitWakeIrp{nullptr};
    // The last device power state asked for (1: D0).
    std::atomic<ULONG> m_PowerState{PowerDeviceD0};
    // Told by the system power handler as the PC enters sleeping 1-3 and as
    // it returns to working (power_observer.h); nullptr: nobody.
    SystemSleepObserver* m_pSleepObserver = &m_HCMonitor;
    // Modem client (properties) and pulse dialing.
    ULONG Packets = 0;
    ULONG ModemDisbalanceLimit = 0;
    ULONG pulseDialingState = 0;
    KTimer m_HookOffTimer;
    // What the worker ticks have done (for dumps and tests).
    std::atomic<ULONG> m_WorkerTicks{0};

  private:
    static void HookOffTimerExpired(PKDPC, PVOID context, PVOID, PVOID);
    static void OnPowerRequestComplete(PDEVICE_OBJECT, UCHAR minor, POWER_STATE state,
                                       PVOID context, PIO_STATUS_BLOCK status);
    static void OnWakeUpComplete(PDEVICE_OBJECT, UCHAR minor, POWER_STATE state, PVOID context,
                                 PIO_STATUS_BLOCK status);
    static void CancelOwnWaitWake(PDEVICE_OBJECT, PIRP irp);
    static NTSTATUS OnWaitWakeDone(PDEVICE_OBJECT, PIRP irp, PVOID context);
    ULONG SetGain(ULONG direction, LONG value);
    ULONG GetGain(ULONG direction);
    NTSTATUS OnSystemSetPower(PIRP irp, SYSTEM_POWER_STATE state);
    NTSTATUS OnDeviceSetPower(PIRP irp, DEVICE_POWER_STATE state);
    NTSTATUS RejectPowerQuery(PIRP irp);

    static void ClientEventDpc(PKDPC, PVOID context, PVOID event, PVOID value);
    static void InterruptDataDpc(PKDPC, PVOID context, PVOID event, PVOID value);
    static void DumpRegisters(void* context);
    static void WorkerThread(PVOID context);
    void WorkerLoop();
    // Sets m_bSurpriseRemoval and passes it to the codec and the channels.
    void SetSurpriseRemoval(ULONG gone);
    void AttachChannels();
    void FillHWCard();
    NTSTATUS ReadConfiguration();
    void WriteStatusValue(PCWSTR name, ULONG value);
    void WriteStatusValue(PCWSTR name, PCWSTR text);

    ULONG m_Unit;
    KSPIN_LOCK m_CodecPowerLock;  // UpdateCodecPower, one at a time
    // The wait-wake request's own words (basic_usb_device_power.cpp).
    FAST_MUTEX m_WaitWakeMutex;
    std::atomic<LONG> m_WaitWakeArmed{0};
    std::atomic<LONG> m_WaitWakeCancelled{0};
    // The request as the power manager allocated it (its completion checks
    // its status block); written by the sending, cleared by its completion.
    PIRP m_pWaitWakeRequested = nullptr;
};
