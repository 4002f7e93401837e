// The simulated world reads its WAV files with the one RIFF reader of the
// audio layer.
#pragma once

#include "platform/dsound/wav_reader.h"

namespace mirel::sim {
using mirel::dsound::ParseWav;
using mirel::dsound::ReadWav;
}  // namespace mirel::sim
