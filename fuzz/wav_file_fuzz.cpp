// WAV files as the simulated world reads them (the runner's streams and the
// caller on the line, the signal tools): the input is the file's bytes. An
// accepted file has a rate and at most the samples its bytes can hold, and
// its samples written again with our own header read back the same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "sim/card/wav_reader.h"
#include "sim/card/wav_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
