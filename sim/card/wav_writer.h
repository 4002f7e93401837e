// The simulated world writes its WAV files with the one RIFF writer of the
// audio layer.
#pragma once

#include "platform/dsound/wav_writer.h"

namespace mirel::sim {
using mirel::dsound::WavWriter;
}  // namespace mirel::sim
