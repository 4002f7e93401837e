// The control socket of vadov's simulated world, \\.\PIPE\VADOV\WORLD
// (socket VADOV.WORLD in the pipe directory; same user only, as every pipe).
// The scenario runner's whole-stack target and people (e.g. with socat) act
// on the telephone and the line with it.
//
// Text lines, each answered by one line: "ok" (with a value for questions)
// or "error <reason>". A line longer than 1024 bytes ends the connection.
//
//   hook off|on                         the telephone's handset
//   line present|absent|active|parallel the line (active: present, as the pins
//                                       show it; error has no pin form: refused)
//   ring                                one ring on the line: 2 s of ring voltage,
//                                       then 4 s of pause (after those under way)
//   dial DIGITS [on=MS] [off=MS]        the telephone's keys as DTMF (0-9 * # A-D;
//                                       default 100 ms each, up to 10000)
//   talk HZ [LEVEL]                     the telephone's voice: a steady tone (0: quiet)
//   ear FILE.wav | ear off              what the telephone hears, as 9600 Hz WAV, from
//                                       the next tick on; off closes the file. The
//                                       file is the rest of the line (blanks and
//                                       all), a relative one from vadov's folder;
//                                       "error cannot write FILE (reason)"
//   state                               "ok ringing=0|1" (the telephone's bell)
//   health                              "ok ticks=N ..." the driver's tick, input
//                                       completions and bus frames as figures,
//                                       then the audio endpoints' open streams
//                                       (AudioEndpoint::Figures); "ok no adapter
//                                       frames=N ..." while it is unplugged
//
// Faults, so that they run through the processes:
//   adapter unplug | adapter plug       the adapter pulled out (surprise removal,
//                                       then removal: its device goes, every client
//                                       of the driver hears NOTIFY_CLOSE_DEVICE)
//                                       and put back (a new device, started as at
//                                       vadov's start); answered once Plug and Play
//                                       is done; "error" when already out or in, or
//                                       when a completion of its device still runs
//                                       after 5 s (out, but its device stays until
//                                       that has ended)
//   drop in|out N                       the next N isochronous packets of the
//                                       codec's input or output pipe are lost on the
//                                       wire (1 to 100000); health counts them
//                                       (dropped=N)
//   delay MS                            the bus's completions are held for MS ms (1
//                                       to 10000), as by a processor busy at
//                                       DISPATCH_LEVEL: the packets go on in their
//                                       frames, the driver sees them late; "error"
//                                       while a delay is under way
//
// The world is the telephone and the line at the simulated adapter's jacks
// (host/usb_adapter_host.h); every change is seen from the next bus frame on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/connection_set.h"

namespace mirel::host {
class AudioEndpoint;
class UsbAdapterHost;
}  // namespace mirel::host

namespace mirel::host {

struct WorldCommand {
    enum Verb {
        kHook,
        kLine,
        kRing,
        kDial,
        kTalk,
        kEar,
        kEarOff,
        kState,
        kHealth,
        kUnplug,
        kPlug,
        kDropIn,
        kDropOut,
        kDelay
    } verb = kState;
    // kHook: HS_ value; kLine: LS_ value; kTalk: Hz; kDropIn, kDropOut:
    // packets; kDelay: ms
    uint32_t value = 0;
    int32_t level = 8000;
    std::string text;  // kDial: the digits; kEar: the path
    uint32_t onMs = 100, offMs = 100;
};

// One line (without its line feed); false with the reason.
bool ParseWorldCommand(const std::string& line, WorldCommand& command, std::string& error);

class WorldControl {
  public:
    explicit WorldControl(UsbAdapterHost* adapter);
    // An endpoint whose streams "health" reports too (before Start; it
    // outlives the world's connections).
    void AddEndpoint(const AudioEndpoint* endpoint) { endpoints_.push_back(endpoint); }
    bool Start() { return connections_.Start(); }
    void Stop() { connections_.Stop(); }

    // Runs one command on the adapter; the answer line (without line feed).
    std::string Run(const WorldCommand& command);

  private:
    void Serve(NPipe* pipe, HANDLE stop);

    UsbAdapterHost* adapter_;
    std::vector<const AudioEndpoint*> endpoints_;
    ConnectionSet connections_;
};

}  // namespace mirel::host
