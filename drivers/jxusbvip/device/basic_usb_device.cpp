/*
 * Builds, configures and tears down the device object of one USB adapter. The constructor wires
 * the parts together and opens the registry key; Configure then reads the descriptors, activates
 * the configuration, sets the chip's registers and starts the channels and the interrupt pipe.
 * Register traffic goes through m_IoQueue, which the codecs and phone pins share, and Complete()
 * marks the points where that traffic must have ended. Pnp routes plug and play requests and
 * deletes the object on removal. Client events and interrupt data are handed on through two DPCs.
 */
#include "drivers/jxusbvip/device/basic_usb_device.h"

#include <string>

#include "drivers/jxusbvip/device/basic_usb_device_trace.h"
#include "drivers/jxusbvip/device/child_audio_device.h"
#include "drivers/jxusbvip/device/monitor_device.h"
#include "drivers/jxusbvip/device/usb_descriptors.h"
#include "drivers/jxusbvip/device/usb_driver.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/unicode_string.h"

namespace {

// Appends the unit in decimal, so unit 2 turns \DosDevices\JXUSB into \DosDevices\JXUSB2. The
// digits are ASCII and can be widened one by one. The constructor passes c_str() of the returned
// temporary, so that pointer lasts only until the base class constructor has returned.
std::u16string NumberedName(const char16_t* base, ULONG unit) {
    std::u16string name(base);
    for (char c : std::to_string(unit)) name.push_back(static_cast<char16_t>(c));
    return name;
}

}  // namespace

BasicUsbDevice::BasicUsbDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical_device, ULONG unit,
                               SmCreateFn create)
    : cCardTraceBase("UsbDevice"),
      KPnpDevice(driver, physical_device, NumberedName(u"\\Device\\BrennoUsb", unit).c_str(),
                 FILE_DEVICE_UNKNOWN, NumberedName(u"\\DosDevices\\JXUSB", unit).c_str(), 0,
                 DO_BUFFERED_IO),
      VUsbNTDevice(create),
      m_Pipes(&m_Usb),
      m_DeviceKey(physical_device),
      m_InterruptPipe(&m_InterruptDataDpc, &m_Usb),
      m_IoQueue(&m_Usb),
      m_ModemCodec(&m_IoQueue, CODEC_PORT_MODEM),
      m_VoiceCodec(&m_IoQueue),
      m_ChildIndex(unit),
      m_PhonePins(&m_IoQueue, m_Trace),
      m_Ticks(this, m_Trace),
      m_Unit(unit) {
    // A constructor has no result to return, so whoever creates the object must check
    // DeviceObject(). When it is null, none of the wiring below has been done.
    if (DeviceObject() == nullptr) return;

    // The channels' buffers are the card's transfer buffers.
    IsoModem = new KIsoBidiChannel(&m_Usb, "IsoModem", &m_nTransferRequest, g_bWhistler != 0);
    // Both channels are given the same m_nTransferRequest counter.
    IsoVoice = new KIsoBidiChannel(&m_Usb, "IsoVoice", &m_nTransferRequest, g_bWhistler != 0);
    // Must come before FillHWCard(), which traces these two addresses.
    if (IsoModem != nullptr && IsoModem->IsValid()) {
        HWCard.pDMACaptureBuffer = IsoModem->CaptureBuffer();
        HWCard.pDMAPlaybackBuffer = IsoModem->PlaybackBuffer();
    }
    m_Ticks.SetModemChannel(IsoModem);
    m_Diagnostics.SetChannels(IsoModem, IsoVoice);
    m_Ticks.SetPins(&m_PhonePins);
    m_Ticks.SetRingEnable(&RingEn);
    m_Ticks.SetRecordStateSource(m_PhonePins.RecordStateWord());
    FillHWCard();
    DEV_TRACE(0, "Cleaning child pointer.");
    m_pChildDevice = nullptr;

    // Tells the power manager that this device's power requests may be handled at passive level,
    // where paged code can run.
    DeviceObject()->Flags |= DO_POWER_PAGABLE;
    m_Usb.Initialize(this);
    // Has to be open before the status values are written at the end of the constructor.
    m_ClassKey.Open(physical_device, m_Trace);

    ExInitializeFastMutex(&m_WaitWakeMutex);
    KeInitializeSpinLock(&m_CodecPowerLock);
    KeInitializeDpc(&m_ClientEventDpc, ClientEventDpc, this);
    // m_InterruptPipe received this DPC's address in the initializer list, before the DPC was
    // initialized. It must therefore stay idle until this point; Configure enables it later.
    KeInitializeDpc(&m_InterruptDataDpc, InterruptDataDpc, this);
    // High importance places the DPC at the front of the processor's queue instead of at its end.
    KeSetImportanceDpc(&m_ClientEventDpc, HighImportance);

    DEV_TRACE(0, "[%s]", mirel::kernel::ToUtf8(m_ClassKey.Path()).c_str());
    WriteStatusValue(u"Version.SW", kUsbDeviceSoftwareVersion);
}

// Works from the outside in: first those who could still call the device are cut off, then the
// worker, timers, child, pipe and transfers end, then the DPCs are drained, and only then is
// memory freed. Pnp reaches this through delete this, and an unload may reach it without a remove
// request.
BasicUsbDevice::~BasicUsbDevice() {
    MonitorDevice::Unregister(this);
    CancelWaitWake();
    // A bound modem client is told the card goes away (it must not call
    // the table again).
    AbortClient();
    // Deleted without a removal (the driver's unload): the worker and the
    // transfer end here.
    if (pWorkThread != nullptr) StopMainThread(m_Usb.NotResponding() ? 2 : 1);
    m_PhonePins.CancelTimers();
    RemoveChildDevice();
    m_InterruptPipe.Close();
    for (KIsoBidiChannel* channel : {IsoModem, IsoVoice}) {
        if (channel == nullptr) continue;
        channel->Disable(FALSE);
        // Each channel starts with its own budget of 1000. The wait is made only when blocks are
        // still pending and only at passive level, since a thread may not block at a higher one.
        LONG budget = 1000;
        if ((channel->InPending() != 0 || channel->OutPending() != 0) &&
            KeGetCurrentIrql() == PASSIVE_LEVEL)
            channel->WaitForSubmittedBlocksComplete(&budget);
    }
    // The register requests on the wire end before their queue goes.
    m_IoQueue.Complete();
    // Removing a DPC takes it off the queue but does not wait for one that is already running. The
    // flush does, and both DPCs have this object as their context.
    KeRemoveQueueDpc(&m_ClientEventDpc);
    KeRemoveQueueDpc(&m_InterruptDataDpc);
    KeFlushQueuedDpcs();
    // Freed last, because the ticks, the diagnostics and HWCard were given these channels or their
    // buffers. Deleting a null pointer does nothing.
    delete IsoModem;
    delete IsoVoice;
}

void BasicUsbDevice::FillHWCard() {
    HWCard.dwHWSampleRate = 9600;
    HWCard.dwHWCaptureSampleSize = 2;
    HWCard.dwHWActualCaptureSampleSize = 2;
    HWCard.dwHWPlaybackSampleSize = 2;
    HWCard.dwHWActualPlaybackSampleSize = 2;
    HWCard.dwHWPlaybackSampleMask = 0;
    // The transfer buffers are the modem channel's (set when it is wired in).
    HWCard.dwDMACaptureBufferSize = 3840;
    HWCard.dwDMAPlaybackBufferSize = 3840;
    HWCard.dwCapturePTCSize = 96;
    HWCard.dwPlaybackPTCSize = 96;
    // Derived from the capture buffer size, so it must follow that assignment: 3840 gives a gap of
    // 1920, and half of that, 960, is the minimum gap.
    HWCard.dwGapSize = HWCard.dwDMACaptureBufferSize >> 1;
    HWCard.dwMinGapSize = HWCard.dwGapSize >> 1;
    HWCard.pHWContext = HWCard_Context(this);
    // The traces print addresses with %x, so just the low 32 bits are passed.
    auto address = [](PVOID p) {
        return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p) & 0xFFFFFFFFu);
    };
    DEV_TRACE(0, "State Machine will be initialized with these parameters:");
    DEV_TRACE(0, "HWCard.dwCaps = %x", static_cast<unsigned>(HWCard.dwCaps));
    DEV_TRACE(0, "HWCard.dwHWSampleRate = %d", static_cast<int>(HWCard.dwHWSampleRate));
    DEV_TRACE(0, "HWCard.dwHWCaptureSampleSize = %d",
              static_cast<int>(HWCard.dwHWCaptureSampleSize));
    DEV_TRACE(0, "HWCard.dwHWActualCaptureSampleSize = %d",
              static_cast<int>(HWCard.dwHWActualCaptureSampleSize));
    DEV_TRACE(0, "HWCard.dwHWPlaybackSampleSize = %d",
              static_cast<int>(HWCard.dwHWPlaybackSampleSize));
    DEV_TRACE(0, "HWCard.dwHWPlaybackSampleMask = %x",
              static_cast<unsigned>(HWCard.dwHWPlaybackSampleMask));
    DEV_TRACE(0, "HWCard.pDMACaptureBuffer = %x", address(HWCard.pDMACaptureBuffer));
    DEV_TRACE(0, "HWCard.dwDMACaptureBufferSize = %d",
              static_cast<int>(HWCard.dwDMACaptureBufferSize));
    DEV_TRACE(0, "HWCard.pDMAPlaybackBuffer = %x", address(HWCard.pDMAPlaybackBuffer));
    DEV_TRACE(0, "HWCard.dwDMAPlaybackBufferSize = %d",
              static_cast<int>(HWCard.dwDMAPlaybackBufferSize));
    DEV_TRACE(0, "HWCard.dwCapturePTCSize = %d", static_cast<int>(HWCard.dwCapturePTCSize));
    DEV_TRACE(0, "HWCard.dwGapSize = %d", static_cast<int>(HWCard.dwGapSize));
    DEV_TRACE(0, "HWCard.dwMinGapSize = %d", static_cast<int>(HWCard.dwMinGapSize));
}

// Failures are traced and not returned, since a missing status value must not stop the device.
// When the key is not open, its last error is reported in place of a write result.
void BasicUsbDevice::WriteStatusValue(PCWSTR name, ULONG value) {
    const NTSTATUS status =
        m_ClassKey.IsValid() ? m_ClassKey.WriteValue(name, value) : m_ClassKey.LastError();
    // The cast to ULONG comes first because NTSTATUS is signed. Where long has 64 bits, 0xC0000001
    // would otherwise print with leading F digits.
    if (!NT_SUCCESS(status))
        DEV_TRACE(0, "Registry Error %lX", static_cast<unsigned long>(static_cast<ULONG>(status)));
}

void BasicUsbDevice::WriteStatusValue(PCWSTR name, PCWSTR text) {
    const NTSTATUS status =
        m_ClassKey.IsValid() ? m_ClassKey.WriteValue(name, text) : m_ClassKey.LastError();
    if (!NT_SUCCESS(status))
        DEV_TRACE(0, "Registry Error %lX", static_cast<unsigned long>(static_cast<ULONG>(status)));
}

// The minor code is read at the start and kept, because the request may already be completed when
// the base class returns and must not be touched then.
NTSTATUS BasicUsbDevice::Pnp(PIRP irp) {
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    DEV_TRACE(1, "Pnp IRP %lX(%s) Stack %ld, CL %ld, req. %lX", static_cast<unsigned long>(minor),
              IrpMinorName(minor), static_cast<long>(irp->StackCount),
              static_cast<long>(irp->CurrentLocation),
              static_cast<unsigned long>(OutstandingRequests()));
    if (minor == 0xFF) return DefaultPnp(irp);
    if (minor == IRP_MN_QUERY_CAPABILITIES) return OnQueryCapabilitiesRequest(irp);
    // Does the device's own part first; the request still goes on to the base class below.
    if (minor == IRP_MN_SURPRISE_REMOVAL) OnSurpriseRemovalRequest();
    if (minor == IRP_MN_QUERY_REMOVE_DEVICE) irp->IoStatus.Status = STATUS_SUCCESS;
    const bool remove = minor == IRP_MN_REMOVE_DEVICE;
    const NTSTATUS status = KPnpDevice::Pnp(irp);
    if (remove) {
        DEV_TRACE(4, "Status %lX, calling self-destructor...",
                  static_cast<unsigned long>(static_cast<ULONG>(status)));
        // Nothing may use a member after this, so the trace comes before it and the status is held
        // in a local variable.
        delete this;
    }
    return status;
}

// Stops the interrupt pipe and then detaches it, so that nothing more is read from hardware that
// is gone. The object itself lives on until the remove request arrives.
void BasicUsbDevice::OnSurpriseRemovalRequest() {
    m_Bus.RemoveParent();
    SetSurpriseRemoval(1);
    m_InterruptPipe.Enable(FALSE);
    m_InterruptPipe.Setup(nullptr, -1);
}

// The query's status is dropped and the value starts at 0, so a caller cannot tell a stored 0 from
// a failed read. Reading uses m_DeviceKey, while WriteOption writes through m_ClassKey.
ULONG BasicUsbDevice::ReadOption(PCWSTR name) {
    ULONG value = 0;
    m_DeviceKey.QueryDword(nullptr, name, &value);
    return value;
}

// Unlike WriteStatusValue, this returns the error to the caller and traces nothing.
NTSTATUS BasicUsbDevice::WriteOption(PCWSTR name, ULONG value) {
    return m_ClassKey.IsValid() ? m_ClassKey.WriteValue(name, value) : m_ClassKey.LastError();
}

// The two numbers travel inside the DPC's pointer arguments, so no memory has to be allocated or
// freed. ClientEventDpc reverses the casts.
void BasicUsbDevice::QueueClientEvent(ULONG event, ULONG value) {
    KeInsertQueueDpc(&m_ClientEventDpc, reinterpret_cast<PVOID>(static_cast<uintptr_t>(event)),
                     reinterpret_cast<PVOID>(static_cast<uintptr_t>(value)));
}

// ---- USB side ----------------------------------------------------------------

void BasicUsbDevice::DumpConfiguration() {
    ::DumpConfiguration(m_Trace, m_Usb.ConfigurationLength() >= sizeof(USB_CONFIGURATION_DESCRIPTOR)
                                     ? m_Usb.ConfigurationDescriptor()
                                     : nullptr);
}

// Adds the interfaces that match; -1 for either argument matches any value. The result counts the
// matches found, including one that AddInterface refused, so 0 means that nothing matched.
ULONG BasicUsbDevice::EnumerateInterfaces(LONG number, LONG alternate) {
    ULONG count = 0;
    PVOID position = nullptr;
    for (;;) {
        PVOID next = nullptr;
        USB_INTERFACE_DESCRIPTOR* d = m_Usb.NextInterface(position, &next);
        if (d == nullptr || next == nullptr) return count;
        // Advanced before the filters, otherwise a skipped interface would be found again forever.
        position = next;
        DEV_TRACE(1, "Next interface located...");
        if (number != -1 && number != d->bInterfaceNumber) {
            DEV_TRACE(0, "Skip Interface %ld.", static_cast<long>(d->bInterfaceNumber));
            continue;
        }
        if (alternate != -1 && alternate != d->bAlternateSetting) {
            DEV_TRACE(0, "Skip Interface %ld/%ld.", static_cast<long>(d->bInterfaceNumber),
                      static_cast<long>(d->bAlternateSetting));
            continue;
        }
        ++count;
        if (NT_SUCCESS(m_Usb.AddInterface(d))) {
            DumpInterface(d);
            // The endpoint descriptors start right after the interface descriptor, hence the step
            // of bLength bytes. The whole buffer and its length go along as the bounds.
            PatchEndpoints(m_Usb.ConfigurationDescriptor(), m_Usb.ConfigurationLength(),
                           reinterpret_cast<UCHAR*>(d) + d->bLength, d->bNumEndpoints);
        }
    }
}

// Reads in two steps, because the full size is known only from wTotalLength in the descriptor's
// header. When the total fits into the first read, that one is enough.
NTSTATUS BasicUsbDevice::ReadConfiguration() {
    DEV_TRACE(0, "Preconfigure with %ld b....", static_cast<long>(kPreconfigureLength));
    NTSTATUS status = m_Usb.ReadConfigurationDescriptor(kPreconfigureLength);
    if (NT_SUCCESS(status) && m_Usb.ConfigurationLength() >= sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        const ULONG total = m_Usb.ConfigurationDescriptor()->wTotalLength;
        if (total > kPreconfigureLength) {
            DEV_TRACE(1, "Retrieving the rest of configuration data(%ld).",
                      static_cast<long>(total + 4));
            status = m_Usb.ReadConfigurationDescriptor(total + 4);
        }
    }
    // The descriptor is used only as far as it came back.
    if (NT_SUCCESS(status) && m_Usb.ConfigurationLength() < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        status = STATUS_DEVICE_DATA_ERROR;
    // Runs after a failure too; a descriptor that came back too short is passed on as null.
    DumpConfiguration();
    return status;
}

// The return value is STATUS_SUCCESS on every path, even for a device that could not be
// configured. The real outcome is left in m_ConfigStatus, so callers must look there.
NTSTATUS BasicUsbDevice::Configure(ULONG reconfigure) {
    m_ConfigStatus = STATUS_SUCCESS;
    // Both values are cleared first, so a failed attempt does not leave the data of an earlier one
    // in the registry.
    WriteStatusValue(u"Version.HW", ULONG{0});
    WriteStatusValue(u"CodecModel", u"");
    if (reconfigure) {
        m_Usb.Unconfigure();
        // The interface pointer and the pipes belong to the configuration just dropped and must
        // not outlive it.
        m_Interface = nullptr;
        m_Pipes.Release();
        DEV_TRACE(0, "Device unconfigured.");
    }

    // Zeroed so that the id check below has defined values even when the descriptor cannot be
    // read.
    USB_DEVICE_DESCRIPTOR device{};
    NTSTATUS status = m_Usb.GetDeviceDescriptor(&device);
    if (NT_SUCCESS(status)) {
        DumpDeviceDescriptor(&device);
        status = ReadConfiguration();
        if (NT_SUCCESS(status)) {
            DEV_TRACE(0, "Preconfigured successfully.");
            DEV_TRACE(0, "Trying enumerate interfaces.");
            if (EnumerateInterfaces(0, static_cast<LONG>(nAlternateSetting)) == 0) {
                DEV_TRACE(0, "No interface located!");
                status = STATUS_UNSUCCESSFUL;
            }
        }
        if (NT_SUCCESS(status)) {
            USHORT deviceStatus = 0;
            // This result is only traced; a failure here does not stop the configuration.
            const NTSTATUS s = m_Usb.GetStatus(&deviceStatus);
            DEV_TRACE(1, "Device status %lX, NT status %lX",
                      static_cast<unsigned long>(deviceStatus),
                      static_cast<unsigned long>(static_cast<ULONG>(s)));
            status = m_Usb.ActivateConfiguration();
            if (NT_SUCCESS(status)) {
                m_Usb.SetNotResponding(false);
                DEV_TRACE(1, "Configured. Interface initialization...");
                m_Interface = m_Usb.ConfiguredInterface(0);
                if (m_Interface != nullptr) {
                    DEV_TRACE(1, "Initialization of pipes array.");
                    m_Pipes.Initialize(m_Interface);
                }
            }
        }
    }
    // DebugGeneric bars the modem part below, so the chip's registers are written only on a device
    // that was configured and has the expected ids. It may already be set on entry and is not
    // cleared here.
    if (!NT_SUCCESS(status) || device.idVendor != kAdapterVendorId ||
        device.idProduct != kAdapterProductId)
        DebugGeneric = 1;

    if (NT_SUCCESS(status) && DebugGeneric == 0) {
        DEV_TRACE(0, "Modem initialization...");
        InitializeRegisters();
        // Taken from the mirror, so it has to follow InitializeRegisters(), which reads all
        // registers and waits for the result.
        const USHORT revision = m_IoQueue.Mirror(SGS7554_REVISION);
        WriteStatusValue(u"Version.HW", static_cast<ULONG>(revision));
        char16_t model[16] = {};
        const char* name = m_ModemCodec.GetName();
        // Copies at most 15 characters, indexes 0 to 14, so the zeroed last element still ends the
        // string. A null name leaves it empty. The cast to unsigned char keeps codes above 127
        // from being sign-extended.
        for (size_t i = 0; name != nullptr && name[i] != '\0' && i + 1 < std::size(model); ++i)
            model[i] = static_cast<unsigned char>(name[i]);
        WriteStatusValue(u"CodecModel", model);
        // Must precede UpdateRHOM() below, which reads the option: revision 0x1FF switches it off,
        // 0x200 leaves it alone.
        if (revision < 0x200) OptionsRHOM = 0;
        // Channels, interrupt pipe and remote wake-up need the pipes.
        if (m_Pipes.Count() != 0) {
            DEV_TRACE(0, "IsoBidi initialization, nAlternateSetting - %d",
                      static_cast<int>(nAlternateSetting));
            AttachChannels();
            DEV_TRACE(0, "Interrupts initialization");
            m_InterruptPipe.Setup(m_Pipes[0], -1);
            DEV_TRACE(0, "Interrupts enabling");
            m_InterruptPipe.Enable(TRUE);
            DEV_TRACE(0, "Enabling wake up");
            m_Usb.SetFeature(USB_FEATURE_REMOTE_WAKEUP);
            DEV_TRACE(0, "Done.");
            UpdateRHOM();
            // Clears bit 7 and keeps the other outputs as they were: 0x00C1 would become 0x0041.
            m_IoQueue.Out(SGS7554_GPIO_OUT, m_IoQueue.Mirror(SGS7554_GPIO_OUT) & ~0x80u);
        }
    }
    m_ConfigStatus = status;
    return STATUS_SUCCESS;
}

void BasicUsbDevice::InitializeRegisters() {
    DEV_TRACE(0, "Initialize registers...");
    // The two direction values differ only in bit 15, the bit that the GPIO mask below sets when
    // the record button is present.
    USHORT direction = 0xBEF8;
    if (recordButtonPresent) {
        direction = 0x3EF8;
        DEV_TRACE(0, "Record button is implemented, set %x GPIO directions", direction);
    }
    m_IoQueue.Out(SGS7554_GPIO_DIR, direction, IOQ_FORCE);
    m_IoQueue.Out(SGS7554_GPIO_OUT, 0, IOQ_FORCE);
    m_IoQueue.Out(SGS7554_GPIO_MASK, recordButtonPresent ? 0x8000 : 0, IOQ_FORCE);
    m_IoQueue.Out(SGS7554_FIFO_CTRL_LOW, DebugDoNotSwap == 0 ? 0x8000 : 0, IOQ_FORCE);
    m_IoQueue.Out(SGS7554_FIFO_CTRL_HI, 0x2828, IOQ_FORCE);
    m_IoQueue.Out(SGS7554_FIFO_MASK, 0, IOQ_FORCE);
    m_IoQueue.Out(SGS7554_AFE_COUNTER, 0, IOQ_FORCE);
    // The writes must be through before ReadAll(), and the reads before the codecs are detected.
    m_IoQueue.Complete();
    m_IoQueue.ReadAll();
    m_IoQueue.Complete();
    m_ModemCodec.Detect(TRUE, TRUE);
    m_VoiceCodec.Detect(FALSE, FALSE);
    UpdateCodecPower();
    // The chip is set before anything else goes over the default pipe.
    m_IoQueue.Complete();
}

// The voice codec follows the same switch, but only while the voice interface is selected.
void BasicUsbDevice::UpdateRHOM() {
    const BOOLEAN on = OptionsRHOM != 0 && Enabled != 0 ? TRUE : FALSE;
    m_ModemCodec.SetRHOM(on);
    m_VoiceCodec.SetRHOM(on && IsVoiceInterfaceSelected() ? TRUE : FALSE);
}

// Any one of the four reasons keeps the codecs on. The lock covers both the decision and the
// switching, so two callers cannot apply their results in the wrong order. Power() runs at
// DISPATCH_LEVEL here and must not block.
void BasicUsbDevice::UpdateCodecPower() {
    KIRQL old;
    KeAcquireSpinLock(&m_CodecPowerLock, &old);
    const BOOLEAN on = m_bVoipCardOpen != 0 || m_bModemCodecInUse != 0 ||
                               m_TransferTest.Running() || DebugNeverTurnOff != 0
                           ? TRUE
                           : FALSE;
    m_ModemCodec.Power(on);
    m_VoiceCodec.Power(on && IsVoiceInterfaceSelected() ? TRUE : FALSE);
    KeReleaseSpinLock(&m_CodecPowerLock, old);
}

// ---- Link and debug --------------------------------------------------------

ULONG BasicUsbDevice::Connect(UsbLinkInterface* link, ModemClient* client) {
    // The flag works once: the first connect on Win98 clears it, and later ones go straight to the
    // base class.
    if (g_bWin98 && m_bNoSlaveConnect) {
        m_bNoSlaveConnect = 0;
        DEV_TRACE(0, "Connect required using private interface.");
    }
    return VUsbNTDevice::Connect(link, client);
}

// A static function, so that it fits the plain callback in DebugQueryTargets; the context is the
// device pointer set in DebugQuery.
void BasicUsbDevice::DumpRegisters(void* context) {
    static_cast<BasicUsbDevice*>(context)->m_IoQueue.Dump();
}

// Collects what the global function of the same name needs, which is called with a leading :: so
// that this method does not call itself. The link and client pointers are cut to 32 bits and serve
// for display only.
ULONG BasicUsbDevice::DebugQuery(int key) {
    DebugQueryTargets targets;
    targets.Device = &m_Trace;
    targets.IoQueue = &m_IoQueue.m_Trace;
    targets.DumpRegisters = DumpRegisters;
    targets.Context = this;
    targets.Link = static_cast<ULONG>(reinterpret_cast<uintptr_t>(m_pLink) & 0xFFFFFFFFu);
    targets.Client = static_cast<ULONG>(reinterpret_cast<uintptr_t>(Client.load()) & 0xFFFFFFFFu);
    ::DebugQuery(targets, key);
    return 0;
}

// The last two slots are null, so only the lowest two digits count: 4321 sets the device channel
// to 1 and the queue's to 2.
void BasicUsbDevice::SetDebugLevelDigits(ULONG n) {
    ::SetDebugLevelDigits(n, &m_Trace, &m_IoQueue.m_Trace, nullptr, nullptr);
}

// ---- DPCs ------------------------------------------------------------------

void BasicUsbDevice::ClientEventDpc(PKDPC, PVOID context, PVOID event, PVOID value) {
    // The context is the this pointer given to KeInitializeDpc. The handler runs at
    // DISPATCH_LEVEL, so it must not wait or touch paged memory.
    static_cast<BasicUsbDevice*>(context)->OnClientEvent(
        static_cast<ULONG>(reinterpret_cast<uintptr_t>(event)),
        static_cast<ULONG>(reinterpret_cast<uintptr_t>(value)));
}

// Has the same shape as ClientEventDpc, but its DPC was handed to the interrupt pipe, which
// supplies the two arguments.
void BasicUsbDevice::InterruptDataDpc(PKDPC, PVOID context, PVOID event, PVOID value) {
    static_cast<BasicUsbDevice*>(context)->OnInterruptData(
        static_cast<ULONG>(reinterpret_cast<uintptr_t>(event)),
        static_cast<ULONG>(reinterpret_cast<uintptr_t>(value)));
}
