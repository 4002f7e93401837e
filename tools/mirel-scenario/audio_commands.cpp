/*
 * Carries out one parsed audio command on the simulated line hybrid or on the simulated audio
 * streams. Each function switches on the command's verb, makes the matching setter or play calls
 * and passes their refusal and error text on to the caller. Nothing is kept between calls:
 * whatever a command changes lives in the object handed in.
 */
#include "tools/mirel-scenario/audio_commands.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "sim/card/wav_reader.h"

namespace mirel::scenario {

bool ApplyToHybrid(const ScenarioTarget::LineAudioCommand& c, mirel::sim::LineHybrid& hybrid,
                   std::string& error) {
    using Verb = ScenarioTarget::LineAudioCommand::Verb;
    switch (c.verb) {
        case Verb::kEcho:
            // The distortion is set only once the echo has been accepted, so a refused echo leaves
            // the old distortion in place.
            if (!hybrid.SetEcho(c.model, c.erlDb, c.delay, error)) return false;
            hybrid.SetDistortion(c.h2, c.h3);
            return true;
        case Verb::kEchoOff:
            hybrid.EchoOff();
            return true;
        case Verb::kNoise:
            hybrid.SetNoise(c.rms);
            return true;
        case Verb::kCallerTone:
            hybrid.SetCallerTones(c.hz, c.hz2, static_cast<int16_t>(c.level), c.onMs, c.offMs);
            return true;
        case Verb::kCallerOff:
            hybrid.SetCaller({});
            return true;
        case Verb::kCallerFile: {
            uint32_t rate = 0;
            std::vector<int16_t> samples;
            if (!mirel::sim::ReadWav(c.path, rate, samples, error)) return false;
            // Nothing resamples here, so a file at 8000 Hz, say, is refused before the hybrid's
            // present caller sound is touched.
            if (rate != mirel::sim::LineHybrid::kRate) {
                error = c.path + ": the caller's file must be at 9600 Hz";
                return false;
            }
            hybrid.SetCaller(std::move(samples));
            return true;
        }
        case Verb::kDcGain:
            break;
    }
    error = "the hybrid has no such setting";
    return false;
}

bool ApplyToStreams(const ScenarioTarget::StreamCommand& c, mirel::sim::SimAudioStreams& streams,
                    std::string& error) {
    using Verb = ScenarioTarget::StreamCommand::Verb;
    switch (c.verb) {
        case Verb::kStop:
            streams.Stop(c.unit);
            return true;
        case Verb::kFormat:
            return streams.SetFormat(c.unit, c.rate, c.playback, error);
        case Verb::kTone:
            // Rate 0 keeps the playback format as it is, and so does naming the rate already in
            // use.
            if (c.rate != 0 && c.rate != streams.Rate(c.unit, true) &&
                !streams.SetFormat(c.unit, c.rate, true, error)) {
                return false;
            }
            return streams.PlayTone(c.unit, c.hz, c.level, error);
        case Verb::kNoise: {
            // 60 s of Gaussian noise of RMS level, the same in every run.
            const uint32_t rate = c.rate != 0 ? c.rate : streams.Rate(c.unit, true);
            // Checked before the rate sizes the buffer below: 48000 Hz, for example, takes
            // 2,880,000 samples.
            if (!mirel::sim::SimAudioStreams::RateOffered(rate)) {
                error = "rate " + std::to_string(rate) + " is not offered";
                return false;
            }
            std::mt19937 gen(1);
            std::normal_distribution<double> normal(0.0, c.level);
            std::vector<int16_t> noise(static_cast<size_t>(rate) * 60);
            for (int16_t& v : noise) {
                // The clamp comes before the cast because a Gaussian draw has no bound: 40000.0
                // becomes 32767 instead of wrapping to a negative sample.
                v = static_cast<int16_t>(std::lround(std::clamp(normal(gen), -32767.0, 32767.0)));
            }
            return streams.PlaySamples(c.unit, std::move(noise), rate, error);
        }
        case Verb::kFile: {
            uint32_t rate = 0;
            std::vector<int16_t> samples;
            if (!mirel::sim::ReadWav(c.path, rate, samples, error)) return false;
            // Unlike the hybrid's caller file, this one is handed over with its own rate.
            return streams.PlaySamples(c.unit, std::move(samples), rate, error);
        }
    }
    return false;
}

}  // namespace mirel::scenario
