/*
 * Plays WAV files into endpoint streams and records from them, each on its own thread with its own
 * client. Play and Record do the file work that can fail on the calling thread, so those errors
 * return directly; what happens later comes back through Say and TakeLines under mutex_. Stop
 * raises stopping_, which the threads watch, and joins them.
 */
#include "tools/mirel-scenario/endpoint_audio.h"

#include <cstdio>

#include "platform/dsound/audio_endpoint_client.h"
#include "protocol/audio_endpoint_records.h"
#include "protocol/le.h"
#include "sim/card/wav_reader.h"
#include "sim/card/wav_writer.h"
#include "tools/mirel-scenario/scenario_recordings.h"

namespace mirel::scenario {

namespace {

std::string Hex(uint32_t status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", status);
    return text;
}

}  // namespace

void EndpointAudio::Say(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
}

std::vector<std::string> EndpointAudio::TakeLines() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    // The swap empties lines_ under the lock, so each line is handed out once.
    out.swap(lines_);
    return out;
}

bool EndpointAudio::Play(const std::string& filter, const std::string& path, std::string& error) {
    uint32_t rate = 0;
    std::vector<int16_t> samples;
    if (!mirel::sim::ReadWav(path, rate, samples, error)) return false;
    std::vector<uint8_t> pcm(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i)
        mirel::le::Put16(pcm.data() + 2 * i, static_cast<uint16_t>(samples[i]));
    // The thread outlives this call, so it owns the samples and a copy of the name. It also uses
    // this, which holds because the destructor joins through Stop.
    threads_.emplace_back([this, filter, rate, pcm = std::move(pcm)] {
        CAudioEndpointClient client;
        uint32_t status = 0;
        if (!client.Connect(filter) ||
            !client.Open(mirel::protocol::kAudioRender, rate, 1, 16, &status)) {
            Say("audio: " + filter + " is not served");
            return;
        }
        // The status tells something only once Open succeeded: a filter that is not served and a
        // refused format are separate outcomes.
        if (status != 0) {
            Say("audio: " + filter + " refused " + std::to_string(rate) + " Hz: status " +
                Hex(status));
            return;
        }
        client.SetState(3);
        Say("audio: " + filter + " playing " + std::to_string(rate) + " Hz");
        if (!client.Play(pcm.data(), pcm.size(), &stopping_)) {
            // Play also returns false when Stop cut it short, and that end is not reported.
            if (!stopping_.load()) Say("audio: " + filter + " ended before the file did");
            return;
        }
        client.SetState(0);
        Say("audio: " + filter + " played " + std::to_string(pcm.size()) + " bytes");
    });
    return true;
}

bool EndpointAudio::Record(const std::string& filter, const std::string& path, uint32_t rate,
                           std::string& error) {
    // Shared with the thread, so the writer lives until the recording ends although this call
    // returns first.
    auto wav = std::make_shared<mirel::sim::WavWriter>();
    if (!wav->Open(path, rate)) return error = CannotWrite(path, wav->LastErrno()), false;
    threads_.emplace_back([this, filter, path, rate, wav] {
        CAudioEndpointClient client;
        uint32_t status = 0;
        // A recording that cannot start leaves no file (it would only hold a header).
        if (!client.Connect(filter) ||
            !client.Open(mirel::protocol::kAudioCapture, rate, 1, 16, &status)) {
            Say("audio: " + filter + " is not served");
            wav->Close();
            std::remove(path.c_str());
            return;
        }
        if (status != 0) {
            Say("audio: " + filter + " refused " + std::to_string(rate) + " Hz: status " +
                Hex(status));
            wav->Close();
            std::remove(path.c_str());
            return;
        }
        client.SetState(3);
        Say("audio: " + filter + " recording " + std::to_string(rate) + " Hz");
        std::vector<int16_t> samples;
        // A running capture stream sends a record after every pass.
        while (!stopping_.load() && client.Pump()) {
            const std::vector<uint8_t> pcm = client.TakeCaptured();
            // Two bytes per sample: 960 captured bytes become 480 samples.
            samples.resize(pcm.size() / 2);
            for (size_t i = 0; i < samples.size(); ++i)
                samples[i] = static_cast<int16_t>(mirel::le::Get16(pcm.data() + 2 * i));
            if (!samples.empty()) wav->Write(samples.data(), static_cast<uint32_t>(samples.size()));
        }
        // Reached both after Stop and when Pump reports the end, so either way the file is closed.
        wav->Close();
    });
    return true;
}

void EndpointAudio::Stop() {
    // Raised before the joins, or a running recording would not leave its loop.
    stopping_.store(true);
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    // Lowered only after every thread has ended, so none misses it and later plays and recordings
    // can run.
    stopping_.store(false);
}

}  // namespace mirel::scenario
