// WAV files as the simulated world reads them (the runner's streams and the
// caller on the line, the signal tools), and as the call recorder finds them
// in its folder when it starts: the input is the file's bytes. An accepted
// file has a rate and at most the samples its bytes can hold, and its
// samples written again with our own header read back the same. A file the
// recorder takes for an unfinished one of its own is given the header of its
// length: afterwards it reads as every whole sample it holds, and is whole;
// the same file with another program's chunk where its audio was to go on
// is left as it is, and so is the file with a chunk or a stray byte added at
// its end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/dsound/wav_writer.h"
#include "protocol/le.h"
#include "sim/card/wav_reader.h"
#include "sim/card/wav_writer.h"

namespace {

// An unfinished file of the writer with a chunk of another program (a note
// over the rest of the file) right after the audio its header gives: never
// taken for one, never changed.
void CheckChunkAfterAudioKept(const uint8_t* data, size_t size) {
    using mirel::dsound::WavFileState;
    const size_t at = mirel::sim::WavWriter::kHeaderSize + mirel::le::Get32(data + 40);
    if (size - at < 8) return;
    std::vector<uint8_t> noted(data, data + size);
    std::memcpy(noted.data() + at, "LIST", 4);
    mirel::le::Put32(noted.data() + at + 4, static_cast<uint32_t>(size - at - 8));
    const std::string path = mirel::fuzz::PrivateDir() + "/noted.wav";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(noted.data()), static_cast<std::streamsize>(size));
    }
    uint32_t dataBytes = 0;
    MIREL_FUZZ_CHECK(mirel::dsound::RepairWavFile(path, nullptr, &dataBytes) ==
                     WavFileState::kNotOurs);
    std::ifstream in(path, std::ios::binary);
    MIREL_FUZZ_CHECK(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}) == noted);
}

// The same unfinished file with something another program added at its
// end (a chunk, or a stray byte): never taken for one, never changed.
void CheckAdditionsKept(const uint8_t* data, size_t size) {
    using mirel::dsound::WavFileState;
    const std::vector<uint8_t> chunk = {'i', 'd', '3', ' ', 2, 0, 0, 0, 'I', 'D'};
    for (const std::vector<uint8_t>& tail : {chunk, std::vector<uint8_t>{0x5A}}) {
        std::vector<uint8_t> added(data, data + size);
        added.insert(added.end(), tail.begin(), tail.end());
        const std::string path = mirel::fuzz::PrivateDir() + "/added.wav";
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(added.data()),
                      static_cast<std::streamsize>(added.size()));
        }
        uint32_t dataBytes = 0;
        MIREL_FUZZ_CHECK(mirel::dsound::RepairWavFile(path, nullptr, &dataBytes) ==
                         WavFileState::kNotOurs);
        std::ifstream in(path, std::ios::binary);
        MIREL_FUZZ_CHECK(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}) == added);
    }
}

void CheckRepair(const uint8_t* data, size_t size) {
    using mirel::dsound::WavFileState;
    const std::string path = mirel::fuzz::PrivateDir() + "/found.wav";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    uint8_t repaired[mirel::sim::WavWriter::kHeaderSize];
    const WavFileState state = mirel::dsound::CheckWavSizes(data, size, size, repaired);
    uint32_t dataBytes = 0;
    MIREL_FUZZ_CHECK(mirel::dsound::RepairWavFile(path, nullptr, &dataBytes) == state);
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> after{std::istreambuf_iterator<char>(in), {}};
    MIREL_FUZZ_CHECK(after.size() == size);
    if (state != WavFileState::kUnfinished) {
        // Nothing but the recorder's own unfinished files is touched.
        MIREL_FUZZ_CHECK(size == 0 || std::memcmp(after.data(), data, size) == 0);
        if (state == WavFileState::kNotOurs) return;
    } else {
        MIREL_FUZZ_CHECK(std::memcmp(after.data(), repaired, sizeof repaired) == 0);
        MIREL_FUZZ_CHECK(std::memcmp(after.data() + sizeof repaired, data + sizeof repaired,
                                     size - sizeof repaired) == 0);
        MIREL_FUZZ_CHECK(dataBytes == (size - sizeof repaired) / 2 * 2);
        CheckChunkAfterAudioKept(data, size);
        CheckAdditionsKept(data, size);
    }
    uint32_t rate = 0;
    std::vector<int16_t> samples;
    std::string error;
    MIREL_FUZZ_CHECK(mirel::sim::ParseWav(after.data(), after.size(), rate, samples, error));
    MIREL_FUZZ_CHECK(samples.size() == (size - sizeof repaired) / 2);
    MIREL_FUZZ_CHECK(mirel::dsound::CheckWavSizes(after.data(), after.size(), after.size(),
                                                  repaired) == WavFileState::kWhole);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CheckRepair(data, size);

    uint32_t rate = 0;
    std::vector<int16_t> samples;
    std::string error;
    if (!mirel::sim::ParseWav(data, size, rate, samples, error)) {
        MIREL_FUZZ_CHECK(!error.empty());
        return 0;
    }
    MIREL_FUZZ_CHECK(rate != 0);
    MIREL_FUZZ_CHECK(samples.size() * 2 <= size);

    using mirel::sim::WavWriter;
    const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
    std::vector<uint8_t> again(WavWriter::kHeaderSize + dataBytes);
    WavWriter::EncodeHeader(again.data(), rate, dataBytes);
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto v = static_cast<uint16_t>(samples[i]);
        again[WavWriter::kHeaderSize + 2 * i] = static_cast<uint8_t>(v);
        again[WavWriter::kHeaderSize + 2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    uint32_t rate2 = 0;
    std::vector<int16_t> samples2;
    MIREL_FUZZ_CHECK(mirel::sim::ParseWav(again.data(), again.size(), rate2, samples2, error));
    MIREL_FUZZ_CHECK(rate2 == rate && samples2 == samples);
    return 0;
}
