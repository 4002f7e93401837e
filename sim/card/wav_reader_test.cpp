/*
 * Checks the WAV reader against the WAV writer. One test first takes samples through a real file
 * and back, then damages an encoded file in memory in several ways and expects each to be refused
 * with a fitting reason.
 */
#include "sim/card/wav_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "sim/card/wav_writer.h"

namespace {

std::vector<uint8_t> Wav(uint32_t rate, const std::vector<int16_t>& samples) {
    std::vector<uint8_t> bytes(mirel::sim::WavWriter::kHeaderSize + samples.size() * 2);
    mirel::sim::WavWriter::EncodeHeader(bytes.data(), rate,
                                        static_cast<uint32_t>(samples.size() * 2));
    std::memcpy(bytes.data() + mirel::sim::WavWriter::kHeaderSize, samples.data(),
                samples.size() * 2);
    return bytes;
}

TEST(WavReader, ReadsWhatTheWriterWroteAndRefusesDamagedFiles) {
    const std::vector<int16_t> samples{0, 1, -1, 32767, -32768};
    // The process id keeps test processes running side by side off each other's file.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("wav_reader_" + std::to_string(getpid())))
            .string();
    {
        // The inner block ends the writer's life before ReadWav opens the same path.
        mirel::sim::WavWriter w;
        ASSERT_TRUE(w.Open(path, 48000));
        w.Write(samples.data(), static_cast<uint32_t>(samples.size()));
    }
    uint32_t rate = 0;
    std::vector<int16_t> got;
    std::string error;
    ASSERT_TRUE(mirel::sim::ReadWav(path, rate, got, error)) << error;
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(got, samples);
    std::filesystem::remove(path);
    EXPECT_FALSE(mirel::sim::ReadWav(path, rate, got, error));

    struct Case {
        const char* what;
        size_t cut;  // bytes kept (0: all)
        size_t at;   // a byte to change
        uint8_t value;
        const char* error;
    };
    // Wav gives 54 bytes here, 44 of header and 10 of samples. Cut to 50, the data chunk still
    // claims 10 bytes while 6 remain; 0xFF in byte 43, the top of the data length, makes it claim
    // 0xFF00000A. Cases that only cut the file write 'R' over the 'R' already at byte 0.
    for (const Case& c :
         {Case{"short data chunk", 50, 0, 'R', "past the end"},
          Case{"not RIFF", 0, 0, 'X', "not a RIFF WAVE"},
          Case{"stereo", 0, 22, 2, "not 16-bit mono"}, Case{"8-bit", 0, 34, 8, "not 16-bit mono"},
          Case{"huge chunk", 0, 43, 0xFF, "past the end"},
          Case{"header only", 12, 0, 'R', "no format and data"}}) {
        auto bytes = Wav(8000, samples);
        bytes[c.at] = c.value;
        if (c.cut != 0) bytes.resize(c.cut);
        EXPECT_FALSE(mirel::sim::ParseWav(bytes.data(), bytes.size(), rate, got, error)) << c.what;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
}

}  // namespace
