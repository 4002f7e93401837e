// The adapter driver's driver object. Driver entry links the driver to the
// recorder agent, installs the trace hook, takes the driver's memory pool,
// decides the Windows family and WDM level (the OS flags below) and loads the
// support service; every adapter Plug and Play reports gets one
// BasicUsbDevice with the next unit number; unload deletes the devices left,
// then gives the pool back.
//
// Meeting points: the driver object is \Driver\jxusbvip; adapters come with
// the hardware id kUsbDriverHardwareId in the setup class kUsbDriverClass,
// whose driver keys ...\Control\Class\{55280429-...}\0000, 0001, ... hold
// each adapter's options and status values.
#pragma once

#include "drivers/jxusbvip/hwcard/voip_sm_wrapper.h"
#include "platform/kernel/kit_driver.h"
#include "platform/kernel/pnp.h"

class BasicUsbDevice;

// OS flags, decided at driver entry, read everywhere (g_bWin98 and
// g_bDebugSpacePrints are the trace's, base/trace.h).
extern BOOLEAN g_bWinMe;
extern BOOLEAN g_bWhistler;

constexpr GUID kUsbDriverClass = {
    0x55280429, 0x413E, 0x460F, {0xA3, 0x1A, 0xE1, 0x93, 0x14, 0x82, 0x31, 0x19}};
constexpr const char16_t* kUsbDriverHardwareId = u"USB\\VID_0483&PID_7554";
constexpr const char16_t* kUsbDriverName = u"\\Driver\\jxusbvip";

class UsbDriver : public KDriver {
  public:
    // create: the state machine each adapter's card makes (another one for
    // benchmarks and tests).
    explicit UsbDriver(SmCreateFn create = &VoipCreateStateMachine) : m_Create(create) {}

    NTSTATUS DriverEntry(PUNICODE_STRING registry_path) override;
    NTSTATUS AddDevice(PDEVICE_OBJECT physical_device) override;
    void Unload() override;

    // The unit number the next device receives.
    ULONG NextUnit() const { return m_Unit; }

  private:
    void DetectWin98Version();

    ULONG m_Unit = 0;
    SmCreateFn m_Create;
};

// Exports for other kernel code: ZwLoadDriver / ZwUnloadDriver of a driver
// service's full registry path, status unchanged. PASSIVE_LEVEL.
extern "C" NTSTATUS JXWDMSUP_LoadDriver(PUNICODE_STRING service);
extern "C" NTSTATUS JXWDMSUP_UnloadDriver(PUNICODE_STRING service);
