/*
 * Writes named sample streams into WAV files and can divert the state machine's recorder channel
 * into one of them. One recording at most is tapped at a time, through g_tapped, because the link
 * takes a plain function. TapSend takes g_tapLock and then, inside Write, lock_, so code holding
 * lock_ must not go on to take g_tapLock.
 */
#include "tools/mirel-scenario/scenario_recordings.h"

#include <cstring>

#include "drivers/jxusbvip/hwcard/rec_agent_link.h"
#include "drivers/jxusbvip/statemachine/state_machine.h"
#include "platform/win32/path_problem.h"

namespace mirel::scenario {

namespace {

// The recordings the state machine's recorder channels are tapped for.
std::mutex g_tapLock;
ScenarioRecordings* g_tapped = nullptr;

}  // namespace

std::string CannotWrite(const std::string& path, int error) {
    return "cannot write " + path +
           (error != 0 ? " (" + mirel::win32::OpenFailure(path, false, error) + ")"
                       : std::string());
}

ScenarioRecordings::~ScenarioRecordings() {
    Untap();
}

bool ScenarioRecordings::Open(const std::string& what, const std::string& path, uint32_t rate,
                              std::string& error) {
    auto wav = std::make_unique<mirel::sim::WavWriter>();
    if (!wav->Open(path, rate)) {
        error = CannotWrite(path, wav->LastErrno());
        return false;
    }
    std::lock_guard<std::mutex> hold(lock_);
    // The file under this name is replaced after the new one has opened, so a failed Open leaves
    // the earlier recording running.
    files_[what] = std::move(wav);
    return true;
}

void ScenarioRecordings::Write(const std::string& what, const int16_t* samples, uint32_t count) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = files_.find(what);
    if (it != files_.end()) it->second->Write(samples, count);
}

void ScenarioRecordings::TapCallRecording() {
    {
        std::lock_guard<std::mutex> hold(g_tapLock);
        g_tapped = this;
    }
    SM_SetRecorderLink(&ScenarioRecordings::TapSend, &RecAgentPost);
}

void ScenarioRecordings::Untap() {
    std::lock_guard<std::mutex> hold(g_tapLock);
    // When another recording has taken the tap since, the link belongs to it and must stay.
    if (g_tapped != this) return;
    g_tapped = nullptr;
    SM_SetRecorderLink(&RecAgentSend, &RecAgentPost);
}

int ScenarioRecordings::TapSend(const char* channel, const void* data, uint32_t length) {
    if (std::strcmp(channel, "VCLOG") == 0) {
        // Held across Write, so Untap in the destructor waits until a write in progress has left
        // the object.
        std::lock_guard<std::mutex> hold(g_tapLock);
        if (g_tapped != nullptr)
            g_tapped->Write("vclog", static_cast<const int16_t*>(data), length / 2);
    }
    return RecAgentSend(channel, data, length);
}

}  // namespace mirel::scenario
