// Files the repair of an unfinished recording is tried on: what a writer
// stopped in the middle leaves, and files of other shapes that it must leave
// byte for byte. The WAV writer's tests and the call recorder's run them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/dsound/wav_writer.h"
#include "protocol/le.h"

namespace mirel::dsound::testing {

// A file of audio bytes of a ramp (sample i is 7 i) behind the writer's
// header at 9600 Hz with the two sizes given (RIFF's, the data's), then the
// tail.
inline std::vector<uint8_t> WavWithSizes(uint32_t riff, uint32_t data, size_t audio,
                                         const std::vector<uint8_t>& tail) {
    std::vector<uint8_t> bytes(WavWriter::kHeaderSize + audio);
    WavWriter::EncodeHeader(bytes.data(), 9600, 0);
    le::Put32(bytes.data() + 4, riff);
    le::Put32(bytes.data() + 40, data);
    for (size_t i = 0; i < audio / 2; ++i) {
        le::Put16(bytes.data() + WavWriter::kHeaderSize + 2 * i, static_cast<uint16_t>(i * 7));
    }
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

// A note another program keeps after its audio: a 30-byte LIST chunk.
inline std::vector<uint8_t> ListChunk() {
    return {'L', 'I', 'S', 'T', 22, 0,   0,   0,   'I', 'N', 'F', 'O', 'I', 'C', 'M',
            'T', 10,  0,   0,   0,  'u', 's', 'e', 'r', ' ', 'm', 'e', 'm', 'o', 0};
}

struct WavRepairCase {
    const char* what;
    std::vector<uint8_t> bytes;
    WavFileState state;  // what the repair finds
    uint32_t dataBytes;  // the data size it gives when kUnfinished
};

// Only the shape a writer stopped in the middle leaves is repaired: its own
// header with the sizes it keeps while writing (RIFF's 36 more than the
// data's, or both 0), fewer than the file holds, and audio after them.
// Another program's file with a chunk after its audio, or with sizes no
// writer of ours leaves, is not.
inline std::vector<WavRepairCase> WavRepairCases() {
    const std::vector<uint8_t> list = ListChunk();
    // Loud audio that reads as four letters, with no length that fits.
    const std::vector<uint8_t> letters = {'A', 'B', 'C', 'D', 0xFF, 0xFF, 0xFF, 0x7F, 1, 2};
    std::vector<uint8_t> begunWithList = WavWithSizes(0, 0, 0, list);
    const std::vector<uint8_t> audio = WavWithSizes(0, 0, 600, {});
    begunWithList.insert(begunWithList.end(), audio.begin() + WavWriter::kHeaderSize, audio.end());
    return {
        {"a memo with a LIST chunk after its audio", WavWithSizes(19266, 19200, 19200, list),
         WavFileState::kNotOurs, 0},
        {"the same, its RIFF size without the chunk", WavWithSizes(19236, 19200, 19200, list),
         WavFileState::kNotOurs, 0},
        {"sizes begun at 0 and a LIST chunk", begunWithList, WavFileState::kNotOurs, 0},
        {"sizes that claim more than the file holds", WavWithSizes(436, 400, 200, {}),
         WavFileState::kNotOurs, 0},
        {"a RIFF size that is not the data's and 36", WavWithSizes(1000, 100, 400, {}),
         WavFileState::kNotOurs, 0},
        {"an odd data size", WavWithSizes(137, 101, 400, {}), WavFileState::kNotOurs, 0},
        {"a whole file", WavWithSizes(436, 400, 400, {}), WavFileState::kWhole, 0},
        {"stopped after its first second", WavWithSizes(236, 200, 600, {}),
         WavFileState::kUnfinished, 600},
        {"stopped with its sizes begun at 0", WavWithSizes(0, 0, 600, {}),
         WavFileState::kUnfinished, 600},
        {"stopped in loud audio", WavWithSizes(236, 200, 200, letters), WavFileState::kUnfinished,
         210},
    };
}

}  // namespace mirel::dsound::testing
