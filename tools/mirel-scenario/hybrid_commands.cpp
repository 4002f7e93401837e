/*
 * Turns one line audio command into calls on a hybrid, choosing by verb. Values the hybrid rejects
 * and files that cannot be used return false with the reason in error.
 */
#include "tools/mirel-scenario/hybrid_commands.h"

#include <cstdint>
#include <vector>

#include "sim/card/wav_reader.h"

namespace mirel::scenario {

bool ApplyToHybrid(const ScenarioTarget::LineAudioCommand& c, mirel::sim::LineHybrid& hybrid,
                   std::string& error) {
    using Verb = ScenarioTarget::LineAudioCommand::Verb;
    switch (c.verb) {
        case Verb::kEcho:
            // Distortion is set only once the echo is accepted, so a rejected echo leaves it as it
            // was.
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
            // An empty sample list takes the place of the caller's file.
            hybrid.SetCaller({});
            return true;
        case Verb::kCallerFile: {
            uint32_t rate = 0;
            std::vector<int16_t> samples;
            if (!mirel::sim::ReadWav(c.path, rate, samples, error)) return false;
            // The samples are handed over without resampling, so another rate would shift pitch
            // and duration.
            if (rate != mirel::sim::LineHybrid::kRate) {
                error = c.path + ": the caller's file must be at 9600 Hz";
                return false;
            }
            hybrid.SetCaller(std::move(samples));
            return true;
        }
        case Verb::kDcGain:
            // Leaves the switch for the shared refusal below.
            break;
    }
    error = "the hybrid has no such setting";
    return false;
}

}  // namespace mirel::scenario
