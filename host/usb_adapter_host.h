// The adapter as vadov runs it: the USB driver (\Driver\jxusbvip) loaded on
// the kernel layer, a USB bus (controller \Device\USBFDO-0) and the simulated
// adapter plugged into its first port, with the telephone and the line at
// the adapter's jacks.
//
// Once started, Plug and Play has given the adapter to the driver: its device
// \Device\BrennoUsb0 (link JXUSB0) takes the programs' device requests
// (IOCTL_DEVICE_REQUEST, the result in the request header's Status) and its
// child \Device\BrennoVoIP0 carries the virtual audio driver. The bus runs one
// frame per millisecond of the clock in use: a frame thread on the real
// clock, the advancing thread on the virtual clock.
//
// The world (telephone and line) is changed with Act, on any thread; the
// change is seen from the next bus frame on. The telephone may answer on its
// own after a number of rings and hang up a while later. (The header keeps
// kernel types out, so that programs' files may include it.)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class BasicUsbDevice;
namespace mirel::sim {
class UsbWorld;
}

namespace mirel::host {

struct TelephoneOptions {
    // Lifts the handset once this many rings (bursts of the bell) have ended
    // (0: never).
    uint32_t answerAfterRings = 0;
    // Hangs up this many milliseconds after lifting (0: never).
    uint32_t hangupAfterMs = 0;
};

class UsbAdapterHost {
  public:
    explicit UsbAdapterHost(const TelephoneOptions& options = {});
    ~UsbAdapterHost();
    UsbAdapterHost(const UsbAdapterHost&) = delete;
    UsbAdapterHost& operator=(const UsbAdapterHost&) = delete;

    // Loads the driver, plugs the adapter in and waits until Plug and Play
    // has started it (PASSIVE_LEVEL). False with the reason when the driver
    // does not load or the adapter's device does not come.
    bool Start(std::string& error);
    // Unplugs the adapter (its device, its child and what runs on the child
    // go), unloads the driver and stops the bus. Waits while a handle of the
    // adapter's device is still open. Also done by the destructor.
    //
    // The stop runs on a thread of the adapter's own and is waited for at
    // most kStopWaitMs of the clock: past that (a completion of the
    // adapter's still running, a driver hanging in one, or a handle of its
    // device still open) the adapter is given up, with a line in the bus's
    // log. It is not freed while a thread may still run in it: its bus and
    // driver stay as they are, the stop goes on by itself, and a later Stop
    // frees them once it has ended (the destructor only when it has ended by
    // then).
    void Stop();
    static constexpr int64_t kStopWaitMs = 5000;

    // Receives the bus's log lines (refused URBs, late packets, frames run
    // late or skipped) from the next Start on; default: none.
    void SetBusLog(std::function<void(const std::string& line)> log);

    // Faults of the world, while started (PASSIVE_LEVEL, any thread):
    // Unplug pulls the adapter out (surprise removal, then removal: its
    // device and child go, the driver stays loaded) and Plug puts it back (a
    // new device, started by Plug and Play); each returns once Plug and Play
    // is done, false with the reason when the adapter is already out or in.
    // The unplug runs on the adapter's own thread and is waited for at most
    // kStopWaitMs: past that (a completion of the device still running)
    // Unplug says that the adapter is out but its device stays until that
    // has ended; a later Unplug or Plug waits for it again. Plug also waits
    // at most kStopWaitMs for the driver pulled out with the adapter to
    // unload, which it does once the last handle of the old device has
    // been closed; past that Plug says so, and a later Plug waits again.
    bool Unplug(std::string& error);
    bool Plug(std::string& error);
    bool Plugged() const;
    // The next count packets of the codec's isochronous input (in) or output
    // pipe are lost on the wire (the bus's DropPackets).
    void DropPackets(bool in, uint32_t count);
    // The bus's completions are held for ms milliseconds of the clock, as
    // by a processor busy at DISPATCH_LEVEL: the packets go on in their
    // frames, the driver sees them late. False while a hold is under way.
    bool DelayCompletions(uint32_t ms, std::string& error);
    // Ends a hold under way now (its completions delivered) and waits for
    // its thread, at most kStopWaitMs of the clock (false when it still
    // delivers then); nothing without one.
    bool EndDelay();

    // Runs fn on the telephone and the line, between two bus frames.
    void Act(const std::function<void(mirel::sim::UsbWorld& world)>& fn);
    // What the telephone hears, as a WAV file at the codec's rate, from the
    // next frame on ("" stops the recording); false when path cannot be
    // written, with the system's reason (an errno) in *error when given.
    bool RecordEar(const std::string& path, int* error = nullptr);
    // Whether the telephone's bell rings now.
    bool Ringing() const;
    // The driver's state-machine ticks so far (one per 96-sample block of
    // the codec); for tests and benchmarks on the virtual clock.
    uint64_t Ticks() const;
    // One line of figures that says where a stopped tick stopped: the
    // driver's ticks and tick bodies, the modem channel's input completions
    // and what became of them, the bus's frames, held completions and
    // packets dropped ("no adapter" and the bus's figures while unplugged).
    std::string Health() const;

  private:
    class World;
    struct Parts;
    // Under plugMutex_.
    const BasicUsbDevice* Device() const;
    // Takes down the adapter running and those given up at earlier stops,
    // each waiting at most kStopWaitMs, those given up at most givenUpWaitMs.
    // Under commandMutex_.
    void StopWaiting(int64_t givenUpWaitMs);
    // Unplug's and Plug's reason when the adapter's device stays.
    static std::string StillRunning();

    TelephoneOptions options_;
    std::function<void(const std::string&)> busLog_;
    std::unique_ptr<Parts> parts_;
    // Adapters given up at a stop while a thread still ran in them (under
    // commandMutex_).
    std::vector<std::unique_ptr<Parts>> givenUp_;
    // One command at a time (Start, Stop, Unplug, Plug, the holds of the
    // completions), each across its bounded waits.
    std::mutex commandMutex_;
    // The adapter's parts, device and port: the commands change them, the
    // figures read them. Held only while they change or are read, never
    // across a wait: the figures answer while a command waits.
    mutable std::mutex plugMutex_;
};

}  // namespace mirel::host
