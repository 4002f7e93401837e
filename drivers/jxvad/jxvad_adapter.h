// The virtual audio driver jxvad: driver entry, adding and starting the
// adapter device for the USB driver's child audio device ("VoIPAudio"), the
// search for the USB driver's device and the interface query that binds the
// driver to its AudioStreamInterface.
//
// Subdevices: "Topology", "Wave1" (unit 1001, the softphone's audio) and
// "Wave2" (unit 2001, the IVR's audio), with the physical connections
// topology pin 3 -> wave pin 1 and wave pin 3 -> topology pin 0 for each wave
// filter.
#pragma once

#include "drivers/jxusbvip/hwcard/audio_stream_interface.h"
#include "platform/kernel/device.h"

NTSTATUS JxvadDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

// The setup class of audio devices, under which the driver's keys are numbered.
inline constexpr GUID GUID_DEVCLASS_MEDIA = {
    0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// What the driver's installation does: loads it as \Driver\jxvad and
// registers it with Plug and Play for kChildAudioHardwareId, so that a child
// audio device reported afterwards gets it.
NTSTATUS JxvadInstall(PDRIVER_OBJECT* driver);
// Unregisters and unloads the driver; its devices are removed first.
void JxvadUninstall(PDRIVER_OBJECT driver);

// The USB driver's AudioStreamInterface, or nullptr; *id receives the
// answer's Id (logged only). device is the caller's device object.
AudioStreamInterface* AcquireHWInterface(ULONG* id, PDEVICE_OBJECT device);
// The first USB driver device found: "\Device\" + JXVPPCI, BrennoUsb,
// BrennoHDA, PellScUsb, PellLCUsb + unit 0..255. The file object is
// referenced (the caller releases it); false when none.
bool FindHWDevice(PFILE_OBJECT* file, PDEVICE_OBJECT* device);
