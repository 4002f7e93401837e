// The virtual audio device's endpoints as the whole-stack target uses them:
// another program's streams (platform/dsound/audio_endpoint_client.h) into and out of
// vadov's VoIPAudio.Wave1 and VoIPAudio.Wave2, each on a thread of its own,
// so the scenario's ticks go on while a file plays or a recording runs.
// What happens comes back as lines ("audio: ..."), which the target reports
// as trace events.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirel::scenario {

class EndpointAudio {
  public:
    EndpointAudio() = default;
    ~EndpointAudio() { Stop(); }
    EndpointAudio(const EndpointAudio&) = delete;
    EndpointAudio& operator=(const EndpointAudio&) = delete;

    // Plays a 16-bit mono WAV file into filter's render stream at the file's
    // rate; lines "audio: <filter> playing <rate> Hz", then "audio: <filter>
    // played <bytes> bytes", or "audio: <filter> refused <rate> Hz: status
    // 0x...". False with a reason when the file cannot be read.
    bool Play(const std::string& filter, const std::string& path, std::string& error);
    // Records filter's capture at rate into a WAV file until Stop (or the
    // end); lines "audio: <filter> recording <rate> Hz" or the refusal.
    bool Record(const std::string& filter, const std::string& path, uint32_t rate,
                std::string& error);
    // Ends the recordings (their files are written) and the plays still
    // going (at the end of the scenario file: a play longer than the file's
    // checks ends with it).
    void Stop();
    // The lines since the last call.
    std::vector<std::string> TakeLines();

  private:
    void Say(const std::string& line);

    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::list<std::thread> threads_;
};

}  // namespace mirel::scenario
