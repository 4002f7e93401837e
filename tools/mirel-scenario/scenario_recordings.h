// The audio files a target records by name ("line", "echo", "softphone",
// "ivr", "vclog"), written from whichever thread makes the samples; and the
// tap on the state machine's recorder channels through which the call
// recording ("VCLOG") reaches them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sim/card/wav_writer.h"

namespace mirel::scenario {

// "cannot write PATH (the system's reason)" for a file that could not be
// made or written, with error the errno that said why (0: none known).
std::string CannotWrite(const std::string& path, int error);

class ScenarioRecordings {
  public:
    ScenarioRecordings() = default;
    ScenarioRecordings(const ScenarioRecordings&) = delete;
    ScenarioRecordings& operator=(const ScenarioRecordings&) = delete;
    ~ScenarioRecordings();

    // Records what from now on into path at rate (a new file replaces an
    // open one); false with the reason when unwritable.
    bool Open(const std::string& what, const std::string& path, uint32_t rate, std::string& error);
    // Writes the samples when what is being recorded.
    void Write(const std::string& what, const int16_t* samples, uint32_t count);

    // From now on the state machine's "VCLOG" sends are written as "vclog"
    // here before they go on to the driver's recorder link; until Untap (or
    // the destructor) or another recording taps them.
    void TapCallRecording();
    void Untap();

  private:
    static int TapSend(const char* channel, const void* data, uint32_t length);

    std::mutex lock_;
    std::map<std::string, std::unique_ptr<mirel::sim::WavWriter>> files_;
};

}  // namespace mirel::scenario
