// The kernel side of the system in the runner's process on the virtual
// clock: the recorder agent driver MrlRecAgent loaded as vadov loads it (an
// automatic-start service, before the adapter's driver), the virtual audio
// driver jxvad installed for the adapter's child audio device, and the
// adapter driver on the simulated adapter exactly as on target usb.
//
// On top, what other programs do, served between the ticks: streams of the
// wave filters as the audio endpoints hold them (a WAV file played into a
// render stream, a capture stream recorded into a WAV file) and recorder
// agent clients reading through device requests. After each tick a playing
// stream's ring is topped up from its file, a recording stream's ring is
// emptied into its file, and every client that is not paused reads what its
// FIFO holds. What happens is told as trace events ("audio: ...",
// "recagent: ...").
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/kernel_device_backend.h"
#include "tools/mirel-scenario/usb_target.h"

namespace mirel::scenario {

// The drivers besides the adapter's: loaded before it and unloaded after it
// (DriversTarget's first base, so its construction comes before the adapter
// target's and its destruction after). Device requests of the runner's
// process reach the kernel layer directly meanwhile.
class CompanionDrivers {
  protected:
    CompanionDrivers();
    ~CompanionDrivers();
    CompanionDrivers(const CompanionDrivers&) = delete;
    CompanionDrivers& operator=(const CompanionDrivers&) = delete;

    // "" when both drivers loaded, else what did not.
    const std::string& LoadError() const { return loadError_; }

  private:
    mirel::host::KernelDeviceBackend backend_;
    bool recorder_ = false;
    PDRIVER_OBJECT jxvad_ = nullptr;
    std::string loadError_;
};

class DriversTarget final : private CompanionDrivers, public UsbTarget {
  public:
    DriversTarget();
    ~DriversTarget() override;

    const char* Name() const override { return "drivers"; }
    bool Start(std::string& error) override;
    void Tick(int16_t* ear) override;
    bool EndpointAudio(const EndpointAudioCommand& command, std::string& error) override;
    bool RecAgent(const RecAgentCommand& command, std::string& error) override;

  private:
    struct Stream;
    struct Client;

    // What the programs do after a tick.
    void Serve();
    void ServeStream(Stream& s);
    // Reads what the client's FIFO holds (at most reads device requests).
    void Read(Client& c, int reads);
    void Say(const std::string& line);

    int64_t tick_ = 0;
    std::vector<std::unique_ptr<Stream>> streams_;
    std::map<std::string, std::unique_ptr<Client>> clients_;
};

}  // namespace mirel::scenario
