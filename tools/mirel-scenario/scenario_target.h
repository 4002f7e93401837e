// What a scenario runs against: the telephone, the line and the agent on one
// side, the system on the other. The first target is the state machine on the
// simulated card; the whole driver on the simulated adapter is another.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "protocol/imm.h"

namespace mirel::scenario {

class PeerLink;

// Something the system did, as the scenario sees it.
struct Event {
    enum Kind { kAgent, kHw, kTrace, kPhone, kQueue, kRequest, kPeer } kind;
    int64_t tick;                   // the tick during which it happened (0 before the first)
    IMM imm;                        // kAgent: the message to the programs; kQueue: as read
    std::string name;               // kHw: the callback's HW_ name; kTrace: the line;
                                    // kRequest: the request's verb; kPeer: the command's text,
                                    // the discover's "sent" or "posted", the violation
    std::vector<uint32_t> args;     // kHw: the callback's arguments; kPhone: bytes played;
                                    // kQueue: the client; kRequest: client, status, count;
                                    // kPeer: what it is (PeerLink::kCommand, ...)
    std::vector<int16_t> ear = {};  // kPhone: the last samples heard, this tick's block last
};

// A request of a program to the driver's client queues, as the adapter
// service passes it on.
struct ClientRequest {
    std::string verb;      // register, unregister, send, read, registry, partial, nop
    uint32_t client = 0;   // the client index (Param1)
    uint32_t handle = 1;   // the handle of the device it comes through; 1 is the service's
    IMM msg{};             // send: the message
    int64_t length = -1;   // the request's data bytes; -1: what the request needs
    int64_t event = -1;    // register: -1 a fresh event's handle in the data, else Param2
    uint32_t count = 100;  // read: at most this many messages
};

class ScenarioTarget {
  public:
    virtual ~ScenarioTarget() = default;

    // A setting by its registry value name, before start. False with a reason
    // when the name or value is not known.
    virtual bool Configure(const std::string& name, const std::string& value,
                           std::string& error) = 0;
    // A property of the card before start (caps, props).
    virtual bool ConfigureCard(const std::string& name, uint32_t value, std::string& error) = 0;
    virtual bool Start(std::string& error) = 0;
    virtual bool Started() const = 0;
    // One 10 ms tick; ear receives the 96 samples the telephone heard.
    virtual void Tick(int16_t* ear) = 0;
    virtual uint32_t EarRate() const = 0;
    virtual uint32_t EarSamplesPerTick() const = 0;

    virtual void SetHook(uint32_t hookState) = 0;
    virtual void SetLine(uint32_t lineState) = 0;
    // SetLine, refused with a reason where the target cannot show the state.
    virtual bool SetLineChecked(uint32_t lineState, std::string& error) {
        (void)error;
        SetLine(lineState);
        return true;
    }
    virtual void SetJacksSwapped(bool swapped) = 0;
    virtual void Ring() = 0;
    // Where the file's next `ring` line lies: after this many more ticks
    // (the runner tells it before each tick, counting that tick, and before
    // each command, 0 at the ring line itself); -1 when the ticks between
    // are not known beforehand (a wait that ends when its event comes) or no
    // ring follows. A target whose ring takes time to be detected starts it
    // that much earlier.
    virtual void NextRing(int64_t ticks) { (void)ticks; }
    virtual void Dial(const std::string& digits, uint32_t onMs, uint32_t offMs) = 0;
    // The telephone's voice: a steady tone into its capture (hz 0: quiet).
    virtual bool Talk(uint32_t hz, int32_t level) {
        (void)hz;
        (void)level;
        return false;
    }
    virtual void FromAgent(IMM& msg) = 0;
    // Whether the agent is registered with the driver's queues.
    virtual void SetAgentRunning(bool running) = 0;

    // Bytes the system wrote towards the telephone during the last tick (into
    // the card's playback ring), or -1 when the target cannot tell.
    virtual int64_t PlaybackBytesLastTick() const { return -1; }
    // The softphone plays a steady tone of freq Hz towards the telephone from
    // the next tick on (0: it stops). False when the target has no softphone.
    virtual bool SetSoftphoneTone(uint32_t freq) {
        (void)freq;
        return false;
    }

    // The virtual audio device's streams (unit 1001 the softphone, 2001 the
    // IVR): what a stream plays, its formats, and the audio files the target
    // records. False with a reason when the target has no such streams.
    struct StreamCommand {
        enum Verb { kTone, kFile, kStop, kFormat, kNoise } verb;
        uint32_t unit = 1001;
        uint32_t hz = 0;       // kTone
        int32_t level = 8000;  // kTone: peak; kNoise: RMS
        uint32_t rate = 0;     // kTone, kNoise, kFormat: the rate (0: keep); kFile: from the file
        bool playback = true;  // kFormat: which direction
        std::string path;      // kFile
    };
    virtual bool Stream(const StreamCommand& command, std::string& error) {
        (void)command;
        error = "this target has no audio streams";
        return false;
    }
    // The line's hybrid: its echo path, its noise and the caller at the far
    // end. False with a reason when the target has no line audio.
    struct LineAudioCommand {
        enum Verb { kEcho, kEchoOff, kNoise, kCallerFile, kCallerTone, kCallerOff, kDcGain } verb;
        bool phoneSide = false;        // kEcho, kEchoOff, kNoise: the telephone port's hybrid
        std::string model = "delay";   // kEcho: delay or d2 ... d9
        double erlDb = 10;             // kEcho
        uint32_t delay = 0;            // kEcho: samples at 9600 Hz
        double h2 = 0, h3 = 0;         // kEcho: harmonic distortion
        double rms = 0;                // kNoise
        double hz = 0, hz2 = 0;        // kCallerTone: one tone, or two
        int32_t level = 8000;          // kCallerTone: peak
        uint32_t onMs = 0, offMs = 0;  // kCallerTone: cadence (offMs 0: steady)
        double gain = 1;               // kDcGain: capture gain while the DC state is high
        std::string path;              // kCallerFile: a 16-bit mono WAV at 9600 Hz
    };
    virtual bool LineAudio(const LineAudioCommand& command, std::string& error) {
        (void)command;
        error = "this target has no line audio";
        return false;
    }
    // Records from now on into a WAV file: "line" (what the codec sends to
    // the line), "echo" (what the line's hybrid returns of it), "softphone" / "ivr" (that stream's
    // capture at its rate), "vclog" (the call recording the state machine publishes).
    virtual bool RecordAudio(const std::string& what, const std::string& path, std::string& error) {
        (void)what;
        (void)path;
        error = "this target records no " + what;
        return false;
    }

    // The virtual audio device's endpoints as another program uses them
    // (filter "Wave1" or "Wave2"): play a 16-bit mono WAV file into the
    // filter's render stream at the file's rate, or record its capture at
    // rate into a WAV file until the scenario ends.
    struct EndpointAudioCommand {
        bool play = true;
        std::string filter;
        std::string path;
        uint32_t rate = 0;  // record
    };
    virtual bool EndpointAudio(const EndpointAudioCommand& command, std::string& error) {
        (void)command;
        error = "this target has no audio endpoints (target stack)";
        return false;
    }

    // A recorder agent client as another program (mirel-recagent): start
    // one under a label with the channel names it takes (none: every one) and
    // a raw file of what it reads; pause it (it stops reading, as a hung
    // program does); stop it (its client closes, its raw file is complete).
    struct RecAgentCommand {
        enum Verb { kStart, kPause, kStop } verb = kStart;
        std::string id;
        std::string raw;  // kStart: "" none
        std::vector<std::string> names;
    };
    virtual bool RecAgent(const RecAgentCommand& command, std::string& error) {
        (void)command;
        error = "this target has no recorder agent device (target stack)";
        return false;
    }

    // The stack's programs as a user or a crash handles them ("vadov" and
    // "callmux" lines, words as written): vadov killed and started again,
    // call-manager applications started and stopped.
    virtual bool Process(const std::vector<std::string>& words, std::string& error) {
        (void)words;
        error = "this target runs no programs (target stack)";
        return false;
    }

    // Whether "record phone" is the target's own (RecordAudio("phone", ...))
    // rather than the runner's, from what Tick hands it.
    virtual bool RecordsPhone() const { return false; }
    // The scripted softphone of targets with a desktop ("peer" lines), or null.
    virtual PeerLink* Peers() { return nullptr; }

    // A `window` line (words as written): the runner's window sends a
    // program's window a message. False with a reason when the target has
    // no programs' windows or the line is malformed.
    virtual bool Window(const std::vector<std::string>& words, std::string& error) {
        (void)words;
        error = "window lines need target agent or target stack";
        return false;
    }

    // The target's name for "target <name>".
    virtual const char* Name() const { return "sm"; }
    // Figures of the target's parts that a failure report shows (a real-clock
    // target's driver tick, bus frames); empty: none.
    virtual std::string Health() { return ""; }
    // A program's request to the client queues. Each request is reported as a
    // kRequest event, each message read as a kQueue event. False with a
    // reason when the target has no queues or the request is malformed.
    virtual bool Client(const ClientRequest& request, std::string& error) {
        (void)request;
        error = "this target has no client queues (target queues)";
        return false;
    }
    // Whether the event that client registered with is set.
    virtual bool ClientSignalled(uint32_t client) {
        (void)client;
        return false;
    }

    // How an "expect hw" line (pattern: the callback's name, then its
    // arguments) is checked here: by the callback's events (the default),
    // skipped (the target cannot see the callback; counted), or as a write
    // of the adapter's GPIO_OUT (a kHw event "GPIO_OUT" with the new value
    // and the old) whose bits under mask equal value, seen up to lateTicks
    // after the tick of the call.
    struct HwCheck {
        enum Kind { kCallback, kSkipped, kGpioOut } kind = kCallback;
        uint16_t mask = 0;
        uint16_t value = 0;
        // Ticks the target may show it later than the callback (the bus
        // carries a write in the frames after the tick that made it).
        int64_t lateTicks = 0;
    };
    virtual HwCheck HwCheckFor(const std::vector<std::string>& pattern) const {
        (void)pattern;
        return {};
    }
    // Whether "expect phone block" can be seen (the bytes written per tick).
    virtual bool SeesPlaybackBlocks() const { return true; }
    // The adapter's own commands ("adapter ..." lines, words as written) and
    // the values "expect adapter <what> <value>" checks.
    virtual bool Adapter(const std::vector<std::string>& words, std::string& error) {
        (void)words;
        error = "adapter commands need the simulated adapter (target usb)";
        return false;
    }
    virtual bool AdapterValue(const std::string& what, int64_t& value, std::string& error) {
        (void)what;
        (void)value;
        error = "expect adapter needs the simulated adapter (target usb)";
        return false;
    }

    // Where the target reports its events.
    std::function<void(Event)> sink;
    // Whether the target may print its own figures (-v: a real-clock
    // target's latencies and figures at the end).
    bool verbose = false;
};

}  // namespace mirel::scenario
