/*
 * Generates and collects the audio of the two stream pairs. PlayTone and PlaySamples only set up a
 * stream's source; Tick then renders 10 ms of it per call, passes it to the play call, and fetches
 * a capture block for every stream whether it plays or not. Playback and capture share one buffer
 * per stream, so a callback must not keep the pointer it is given.
 */
#include "sim/card/sim_streams.h"

#include <cmath>
#include <numbers>

namespace mirel::sim {

bool SimAudioStreams::RateOffered(uint32_t rate) {
    return rate == 8000 || rate == 9600 || rate == 16000 || rate == 48000;
}

SimAudioStreams::Stream* SimAudioStreams::Find(uint32_t unit, std::string& error) {
    for (Stream& s : streams_) {
        if (s.unit == unit) return &s;
    }
    error = "no stream " + std::to_string(unit);
    return nullptr;
}

uint32_t SimAudioStreams::Rate(uint32_t unit, bool playback) const {
    for (const Stream& s : streams_) {
        if (s.unit == unit) return playback ? s.playRate : s.captureRate;
    }
    return 0;
}

bool SimAudioStreams::SetFormat(uint32_t unit, uint32_t rate, bool playback, std::string& error) {
    Stream* s = Find(unit, error);
    if (s == nullptr) return false;
    if (!RateOffered(rate)) {
        error = "rate " + std::to_string(rate) + " not offered (8000, 9600, 16000, 48000)";
        return false;
    }
    (playback ? s->playRate : s->captureRate) = rate;
    // The new rate is stored by now, so the format call already finds it through Rate. The call is
    // made even when the rate stays the same.
    if (calls_.format) calls_.format(unit, rate, playback);
    return true;
}

bool SimAudioStreams::PlayTone(uint32_t unit, uint32_t hz, int32_t level, std::string& error) {
    Stream* s = Find(unit, error);
    if (s == nullptr) return false;
    // At 16000 samples per second 7999 Hz passes and 8000 is refused: a sampled tone must stay
    // below half the rate.
    if (hz == 0 || hz >= s->playRate / 2 || level <= 0 || level > 32767) {
        error = "a tone needs 0 < Hz < rate / 2 and 0 < level <= 32767";
        return false;
    }
    s->toneHz = hz;
    s->level = level;
    s->samples.clear();
    s->position = 0;
    s->playing = true;
    return true;
}

bool SimAudioStreams::PlaySamples(uint32_t unit, std::vector<int16_t> samples, uint32_t rate,
                                  std::string& error) {
    Stream* s = Find(unit, error);
    if (s == nullptr) return false;
    // Done before the source is touched, so a refused rate leaves the current playback going on.
    if (rate != s->playRate && !SetFormat(unit, rate, true, error)) return false;
    s->toneHz = 0;
    s->samples = std::move(samples);
    s->position = 0;
    s->playing = true;
    return true;
}

void SimAudioStreams::Stop(uint32_t unit) {
    std::string ignored;
    if (Stream* s = Find(unit, ignored)) s->playing = false;
}

void SimAudioStreams::Tick() {
    for (Stream& s : streams_) {
        if (!s.playing) continue;
        // A 10 ms block: 80 samples at 8000, 480 at 48000. Past the last sample the zeros from
        // assign remain, and silent blocks keep coming until Stop.
        const uint32_t n = s.playRate / 100;
        s.block.assign(n, 0);
        for (uint32_t i = 0; i < n; ++i, ++s.position) {
            if (s.toneHz != 0) {
                const double t = static_cast<double>(s.position) / s.playRate;
                s.block[i] = static_cast<int16_t>(
                    std::lround(s.level * std::sin(2 * std::numbers::pi * s.toneHz * t)));
            } else if (s.position < s.samples.size()) {
                s.block[i] = s.samples[s.position];
            }
        }
        if (calls_.play) calls_.play(s.unit, s.block.data(), n * 2);
    }
    // A second loop, so both streams' playback is handed over before the first capture is asked
    // for.
    for (Stream& s : streams_) {
        const uint32_t n = s.captureRate / 100;
        s.block.assign(n, 0);
        if (calls_.capture) calls_.capture(s.unit, s.block.data(), n * 2);
        if (onCapture) onCapture(s.unit, s.block.data(), n, s.captureRate);
    }
}

}  // namespace mirel::sim
