#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "platform/dsound/wav_reader.h"
#include "platform/dsound/wav_writer.h"

namespace {

std::vector<uint8_t> Wav(uint32_t rate, const std::vector<int16_t>& samples) {
    std::vector<uint8_t> bytes(mirel::dsound::WavWriter::kHeaderSize + samples.size() * 2);
    mirel::dsound::WavWriter::EncodeHeader(bytes.data(), rate,
                                           static_cast<uint32_t>(samples.size() * 2));
    std::memcpy(bytes.data() + mirel::dsound::WavWriter::kHeaderSize, samples.data(),
                samples.size() * 2);
    return bytes;
}

TEST(WavReader, ReadsWhatTheWriterWroteAndRefusesDamagedFiles) {
    const std::vector<int16_t> samples{0, 1, -1, 32767, -32768};
    const std::string path =
        (std::filesystem::temp_directory_path() / ("wav_reader_" + std::to_string(getpid())))
            .string();
    {
        mirel::dsound::WavWriter w;
        ASSERT_TRUE(w.Open(path, 48000));
        w.Write(samples.data(), static_cast<uint32_t>(samples.size()));
    }
    uint32_t rate = 0;
    std::vector<int16_t> got;
    std::string error;
    ASSERT_TRUE(mirel::dsound::ReadWav(path, rate, got, error)) << error;
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(got, samples);
    std::filesystem::remove(path);
    EXPECT_FALSE(mirel::dsound::ReadWav(path, rate, got, error));

    struct Case {
        const char* what;
        size_t cut;  // bytes kept (0: all)
        size_t at;   // a byte to change
        uint8_t value;
        const char* error;
    };
    for (const Case& c :
         {Case{"short data chunk", 50, 0, 'R', "past the end"},
          Case{"not RIFF", 0, 0, 'X', "not a RIFF WAVE"},
          Case{"stereo", 0, 22, 2, "not 16-bit mono"}, Case{"8-bit", 0, 34, 8, "not 16-bit mono"},
          Case{"huge chunk", 0, 43, 0xFF, "past the end"},
          Case{"header only", 12, 0, 'R', "no format and data"}}) {
        auto bytes = Wav(8000, samples);
        bytes[c.at] = c.value;
        if (c.cut != 0) bytes.resize(c.cut);
        EXPECT_FALSE(mirel::dsound::ParseWav(bytes.data(), bytes.size(), rate, got, error))
            << c.what;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
}

TEST(WavReader, StreamsTheDataChunkAfterOtherChunksAndRewinds) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("wav_stream_" + std::to_string(getpid())))
            .string();
    // A LIST chunk of odd length (padded) before the format and the data.
    std::vector<uint8_t> bytes = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E',
                                  'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
    auto wav = Wav(8000, {10, 20, 30});
    bytes.insert(bytes.end(), wav.begin() + 12, wav.end());
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    mirel::dsound::WavReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(path, error)) << error;
    EXPECT_EQ(reader.Layout().sampleRate, 8000u);
    EXPECT_EQ(reader.Layout().dataSize, 6u);
    int16_t got[4] = {};
    EXPECT_EQ(reader.Read(got, 4), 4u);
    EXPECT_EQ(reader.Read(got + 2, 8), 2u);
    EXPECT_EQ(reader.Read(got + 3, 2), 0u);
    EXPECT_EQ(got[0] + got[1] * 100 + got[2] * 10000, 10 + 2000 + 300000);
    ASSERT_TRUE(reader.Rewind());
    EXPECT_EQ(reader.Read(got, 2), 2u);
    EXPECT_EQ(got[0], 10);

    // A writer that must create a new file refuses an existing name.
    mirel::dsound::WavWriter w;
    EXPECT_FALSE(w.OpenNew(path, 8000));
    EXPECT_EQ(w.LastErrno(), EEXIST);
    std::filesystem::remove(path);
}

}  // namespace
