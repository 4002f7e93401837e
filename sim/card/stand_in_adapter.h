// The stand-in adapter device: until the USB driver's device exists, this
// small driver serves the adapter's device on the simulated card, so that the
// adapter service and the programs reach the state machine as they will reach
// the real driver.
//
// Interface (the real driver keeps it; the companion drivers and the service
// build on it):
// - driver object \Driver\BrennoUsb, device \Device\BrennoUsb0 (type
//   FILE_DEVICE_UNKNOWN), symbolic link \DosDevices\JXUSB0, so user mode
//   opens it as \\.\JXUSB0;
// - IRP_MJ_CREATE and IRP_MJ_CLOSE succeed; every open is a file object of
//   its own, which the application queues take as the requester;
// - IRP_MJ_DEVICE_CONTROL with IOCTL_DEVICE_REQUEST (0x222000, buffered):
//   the buffer is one IoctlRequestHeader and its Length data bytes, the
//   input and output buffers the same size (32 + Length); the request goes
//   to VoipIoHandler::HandleCardIoQuery with the file object as requester.
//   Its result is written into the header's Status and is the request's
//   status; on success the whole buffer (32 + the header's Length as the
//   handler left it) comes back. Other codes: STATUS_INVALID_DEVICE_REQUEST;
//   buffers that do not match the header: STATUS_INVALID_PARAMETER;
// - IRP_MJ_CLEANUP: VoipIoHandler::ReleaseRequester for the file object, so
//   a closed handle leaves no client registered behind it;
// - Plug and Play: the adapter device is a root device of the PnP manager
//   (added on start, removed with everything below it on stop) whose bus
//   relations report one unnamed child audio device with the hardware id
//   kChildAudioHardwareId, so that the virtual audio driver, when registered
//   for that id, is added and started on it; IRP_MN_QUERY_INTERFACE on either
//   device is answered with the child audio interface (ChildAudioStandIn:
//   Size 24, Version 1, Id -1, no reference functions);
// - a 10 ms periodic kernel timer whose DPC moves one block of the card each
//   way, lets the simulated telephone act, runs the state machine's tick
//   with the pins' hook and line state, then notifies the running audio
//   streams of the child audio interface.
// The card is opened when the driver loads (state machine, full settings
// load below the adapter's software key) and closed when it unloads.
#pragma once

#include <cstdint>
#include <functional>

namespace mirel::sim {

// What the simulated telephone does on its own.
struct StandInOptions {
    // Lifts the handset once this many rings have ended (0: never).
    uint32_t answerAfterRings = 0;
    // Hangs up this many milliseconds after lifting (0: never).
    uint32_t hangupAfterMs = 0;
    // Receives every block the telephone hears (96 samples at 9600 Hz), on
    // the DPC thread.
    std::function<void(const int16_t* samples, uint32_t count)> ear;
};

class StandInAdapter;

// Loads the driver, opens the card and starts the tick (PASSIVE_LEVEL).
// False when the device name is taken or the card cannot be opened. (The
// header keeps kernel types out, so that programs' files may include it.)
bool StandInAdapterStart(const StandInOptions& options, StandInAdapter** adapter);
// The child audio device (a PDEVICE_OBJECT).
void* StandInAdapterChildDevice(StandInAdapter* adapter);
// Stops the tick, closes the card and unloads the driver; waits while a
// handle of the device is still open.
void StandInAdapterStop(StandInAdapter* adapter);

// The world acting on the running adapter (vadov's control socket): fn runs
// on the tick's thread at the start of the next tick, with the card (its
// pins, keypad, voice) and ring (one ring detected on the line, for the
// state machine).
class SimCard;
using StandInWorldAct = std::function<void(SimCard& card, const std::function<void()>& ring)>;
void StandInAdapterAtNextTick(StandInAdapter* adapter, StandInWorldAct fn);
// Replaces what receives the telephone's blocks (from the next tick on; an
// empty function: nothing).
void StandInAdapterSetEar(StandInAdapter* adapter,
                          std::function<void(const int16_t* samples, uint32_t count)> ear);
// Whether the telephone rings, as of the last tick.
bool StandInAdapterRinging(StandInAdapter* adapter);

// The device's names.
constexpr const char16_t* kStandInDeviceName = u"\\Device\\BrennoUsb0";
constexpr const char16_t* kStandInLinkName = u"\\DosDevices\\JXUSB0";

}  // namespace mirel::sim
