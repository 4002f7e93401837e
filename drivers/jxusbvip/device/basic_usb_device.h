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

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/base/trace.h"
#include "drivers/jxusbvip/device/codec_interface.h"
#include "drivers/jxusbvip/device/device_key.h"
#include "drivers/jxusbvip/device/interrupt_pipe.h"
#include "drivers/jxusbvip/device/io_queue.h"
#include "drivers/jxusbvip/device/usb_descriptors.h"
#include "drivers/jxusbvip/device/usb_lower_device.h"
#include "drivers/jxusbvip/device/usb_pipe_array.h"
#include "drivers/jxusbvip/device/vusb_nt_device.h"
#include "platform/kernel/kit_pnp_device.h"
#include "platform/kernel/timer_dpc.h"

// "Version.SW" written at construction.
constexpr ULONG kUsbDeviceSoftwareVersion = 560;
// The adapter this driver knows; any other is run as a plain USB device.
constexpr USHORT kAdapterVendorId = 0x0483;
constexpr USHORT kAdapterProductId = 0x7554;
// Configuration descriptor bytes asked for first.
constexpr ULONG kPreconfigureLength = 192;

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

    // ---- Configuration ----
    NTSTATUS Configure(ULONG reconfigure);
    void InitializeRegisters();
    void UpdateRHOM();
    void UpdateCodecPower();
    bool IsVoiceInterfaceSelected() const { return nAlternateSetting >= 2; }
    // The options Configure uses: "Alt", "Options.RHOM", "Debug.DoNotSwap",
    // "Debug.NeverTurnOff", "Debug.Generic", and "Debug.General" as the level.
    void ReadConfigureOptions();
    // A DWORD option of the driver key, 0 when missing.
    ULONG ReadOption(PCWSTR name);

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

    ULONG Unit() const { return m_Unit; }
    PCUNICODE_STRING RegistryPath() const { return m_ClassKey.Path(); }

    // Members (the order of construction matters: the transport objects
    // work on m_Usb).
    ULONG m_nStopStage = 0;
    USBLowerDevice m_Usb;
    USBD_INTERFACE_INFORMATION* m_Interface = nullptr;
    KUsbPipeArray m_Pipes;
    ULONG m_bSurpriseRemoval = 0;
    ULONG m_nTransferRequest = 0;
    ULONG m_bNoSlaveConnect = 1;
    ULONG m_bVoipCardOpen = 0;
    ULONG OptionsRHOM = 0;
    NTSTATUS m_ConfigStatus = STATUS_SUCCESS;
    KDPC m_ClientEventDpc;
    KDPC m_InterruptDataDpc;
    ULONG DebugDoNotSwap = 0;
    ULONG DebugNeverTurnOff = 0;
    DeviceKey m_DeviceKey;
    ClassKey m_ClassKey;
    ULONG nAlternateSetting = 0;
    InterruptPipe m_InterruptPipe;
    IOQueue m_IoQueue;
    K7550CodecInterface m_ModemCodec;
    KVoiceCodecInterface m_VoiceCodec;
    ULONG m_ChildIndex;
    PDEVICE_OBJECT m_pChildDevice = nullptr;
    ULONG DebugGeneric = 0;
    ULONG recordButtonPresent = 0;

  private:
    static void ClientEventDpc(PKDPC, PVOID context, PVOID event, PVOID value);
    static void InterruptDataDpc(PKDPC, PVOID context, PVOID event, PVOID value);
    static void DumpRegisters(void* context);
    void FillHWCard();
    NTSTATUS ReadConfiguration();
    void WriteStatusValue(PCWSTR name, ULONG value);
    void WriteStatusValue(PCWSTR name, PCWSTR text);

    ULONG m_Unit;
};
