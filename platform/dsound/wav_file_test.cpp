#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/dsound/wav_reader.h"
#include "platform/dsound/wav_repair_cases_test_support.h"
#include "platform/dsound/wav_writer.h"
#include "protocol/le.h"

namespace {

std::vector<uint8_t> Wav(uint32_t rate, const std::vector<int16_t>& samples) {
    std::vector<uint8_t> bytes(mirel::dsound::WavWriter::kHeaderSize + samples.size() * 2);
    mirel::dsound::WavWriter::EncodeHeader(bytes.data(), rate,
                                           static_cast<uint32_t>(samples.size() * 2));
    if (!samples.empty()) {
        std::memcpy(bytes.data() + mirel::dsound::WavWriter::kHeaderSize, samples.data(),
                    samples.size() * 2);
    }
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
          Case{"header only", 12, 0, 'R', "no format and data"},
          Case{"format only", 36, 0, 'R', "no data chunk"},
          Case{"data only", 0, 12, 'X', "no format chunk"}}) {
        auto bytes = Wav(8000, samples);
        bytes[c.at] = c.value;
        if (c.cut != 0) bytes.resize(c.cut);
        EXPECT_FALSE(mirel::dsound::ParseWav(bytes.data(), bytes.size(), rate, got, error))
            << c.what;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
    // Both chunks, the data first: said so, not that either is missing.
    const auto wav = Wav(8000, samples);
    std::vector<uint8_t> swapped(wav.begin(), wav.begin() + 12);
    swapped.insert(swapped.end(), wav.begin() + 36, wav.end());
    swapped.insert(swapped.end(), wav.begin() + 12, wav.begin() + 36);
    EXPECT_FALSE(mirel::dsound::ParseWav(swapped.data(), swapped.size(), rate, got, error));
    EXPECT_EQ(error,
              "its data chunk comes before its format chunk (a WAV file's format comes "
              "first)");
    // 16-bit mono PCM at 0 Hz: the rate is what is wrong.
    const auto still = Wav(0, samples);
    EXPECT_FALSE(mirel::dsound::ParseWav(still.data(), still.size(), rate, got, error));
    EXPECT_EQ(error, "its format chunk gives a rate of 0 Hz, at which nothing plays");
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

std::string ScratchPath(const char* name) {
    return (std::filesystem::temp_directory_path() / (name + std::to_string(getpid()))).string();
}

// A file read whole is read up to a bound, and only while it can be a WAV
// file: an input without an end is refused, a folder or a missing file named
// with the system's reason.
TEST(WavReader, ReadsAWholeFileOnlyUpToItsBound) {
    const std::string path = ScratchPath("wav_bound_");
    const std::vector<int16_t> samples(1000, 5);
    {
        mirel::dsound::WavWriter w;
        ASSERT_TRUE(w.Open(path, 16000));
        w.Write(samples.data(), static_cast<uint32_t>(samples.size()));
    }
    uint32_t rate = 0;
    std::vector<int16_t> got;
    std::string error;
    EXPECT_TRUE(mirel::dsound::ReadWav(path, rate, got, error, 2044)) << error;
    EXPECT_FALSE(mirel::dsound::ReadWav(path, rate, got, error, 2043));
    EXPECT_EQ(error, path + " holds more than 2043 bytes, more than any WAV file read whole");
    std::filesystem::remove(path);
    struct Case {
        std::string path;
        std::string error;
    };
    for (const Case& c : {Case{"/dev/zero", "/dev/zero: not a RIFF WAVE file"},
                          Case{"/", "cannot read / (Is a directory)"},
                          Case{path, "cannot read " + path + " (No such file or directory)"}}) {
        EXPECT_FALSE(mirel::dsound::ReadWav(c.path, rate, got, error));
        EXPECT_EQ(error, c.error);
    }
}

std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Runs body in a child process and returns how it ended (waitpid's status).
template <typename Body>
int InChild(Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
}

std::vector<int16_t> Ramp(size_t n) {
    std::vector<int16_t> samples(n);
    for (size_t i = 0; i < n; ++i) samples[i] = static_cast<int16_t>(i * 7);
    return samples;
}

// A writer killed in the middle of a recording leaves a file that reads as
// what it had written up to its last full second, not as an empty one.
TEST(WavWriter, AKilledWriterLeavesTheAudioOfEverySecondBeforeIt) {
    const std::string path = ScratchPath("wav_killed_");
    const std::vector<int16_t> samples = Ramp(8000 * 5 / 2);
    const int status = InChild([&] {
        mirel::dsound::WavWriter w;
        if (!w.Open(path, 8000)) _exit(2);
        for (size_t at = 0; at < samples.size(); at += 800) w.Write(samples.data() + at, 800);
        raise(SIGKILL);
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    uint32_t rate = 0;
    std::vector<int16_t> got;
    std::string error;
    ASSERT_TRUE(mirel::dsound::ReadWav(path, rate, got, error)) << error;
    EXPECT_EQ(rate, 8000u);
    EXPECT_EQ(got.size(), 8000u * 2);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), samples.begin()));

    // The file's length gives the rest: repaired, every sample reads back,
    // and a repaired or finished file is left alone.
    uint32_t dataBytes = 0;
    EXPECT_EQ(mirel::dsound::RepairWavFile(path, nullptr, &dataBytes),
              mirel::dsound::WavFileState::kUnfinished);
    EXPECT_EQ(dataBytes, samples.size() * 2);
    ASSERT_TRUE(mirel::dsound::ReadWav(path, rate, got, error)) << error;
    EXPECT_EQ(got, samples);
    EXPECT_EQ(mirel::dsound::RepairWavFile(path, nullptr, &dataBytes),
              mirel::dsound::WavFileState::kWhole);
    std::filesystem::remove(path);
}

// Only the shape a writer stopped in the middle leaves is repaired (the
// cases' comment says which); every other file stays byte for byte as it
// was.
TEST(WavWriter, OnlyWhatAStoppedWriterLeavesIsRepaired) {
    using mirel::dsound::WavFileState;
    const std::string path = ScratchPath("wav_found_");
    for (const mirel::dsound::testing::WavRepairCase& c :
         mirel::dsound::testing::WavRepairCases()) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(c.bytes.data()),
                      static_cast<std::streamsize>(c.bytes.size()));
        }
        uint32_t dataBytes = 0;
        EXPECT_EQ(mirel::dsound::RepairWavFile(path, nullptr, &dataBytes), c.state) << c.what;
        const std::vector<uint8_t> after = FileBytes(path);
        ASSERT_EQ(after.size(), c.bytes.size()) << c.what;
        if (c.state != WavFileState::kUnfinished) {
            EXPECT_TRUE(after == c.bytes) << c.what << ": changed";
            continue;
        }
        EXPECT_EQ(dataBytes, c.dataBytes) << c.what;
        EXPECT_EQ(mirel::le::Get32(after.data() + 4), c.dataBytes + 36) << c.what;
        EXPECT_EQ(mirel::le::Get32(after.data() + 40), c.dataBytes) << c.what;
        EXPECT_TRUE(std::equal(after.begin() + 44, after.end(), c.bytes.begin() + 44)) << c.what;
    }
    std::filesystem::remove(path);
}

// A file that takes fewer bytes than it is given (a full disk, here the
// file size limit) gets a header that gives exactly the whole samples it
// holds, and the write that fell short says so.
TEST(WavWriter, AFullDiskLeavesAHeaderOfWhatTheFileHolds) {
    const std::string path = ScratchPath("wav_full_");
    const std::vector<int16_t> samples = Ramp(2000);
    constexpr rlim_t kLimit = mirel::dsound::WavWriter::kHeaderSize + 1001;
    const int status = InChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{kLimit, kLimit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        mirel::dsound::WavWriter w;
        if (!w.Open(path, 8000)) _exit(3);
        bool refused = false;
        for (size_t at = 0; at < samples.size(); at += 350) {
            const size_t n = std::min<size_t>(350, samples.size() - at);
            refused = !w.WriteBytes(samples.data() + at, static_cast<uint32_t>(n * 2)) || refused;
        }
        const bool closed = w.Close();
        _exit((refused ? 0 : 4) | (closed ? 0 : 8));
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "4: no write fell short, 8: the header was not written";
    const std::vector<uint8_t> bytes = FileBytes(path);
    ASSERT_GE(bytes.size(), mirel::dsound::WavWriter::kHeaderSize);
    EXPECT_EQ(mirel::le::Get32(bytes.data() + 40), bytes.size() - 44);
    ASSERT_EQ(bytes.size(), mirel::dsound::WavWriter::kHeaderSize + 1000);
    uint32_t rate = 0;
    std::vector<int16_t> got;
    std::string error;
    ASSERT_TRUE(mirel::dsound::ParseWav(bytes.data(), bytes.size(), rate, got, error)) << error;
    EXPECT_EQ(got.size(), 500u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), samples.begin()));
    uint8_t repaired[mirel::dsound::WavWriter::kHeaderSize];
    EXPECT_EQ(mirel::dsound::CheckWavSizes(bytes.data(), bytes.size(), bytes.size(), repaired),
              mirel::dsound::WavFileState::kWhole);
    std::filesystem::remove(path);
}

// A disk with no room for the header: the file made, or the one emptied to
// be written over, is gone again; one that cannot be opened is not touched.
TEST(WavWriter, AFileThatTakesNotEvenItsHeaderIsNotLeftBehind) {
    const std::string made = ScratchPath("wav_none_");
    const std::string emptied = ScratchPath("wav_emptied_");
    {
        mirel::dsound::WavWriter w;
        ASSERT_TRUE(w.Open(emptied, 8000));
        const std::vector<int16_t> samples = Ramp(100);
        w.Write(samples.data(), static_cast<uint32_t>(samples.size()));
    }
    const int status = InChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{0, 0};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        for (const std::string& path : {made, emptied}) {
            mirel::dsound::WavWriter w;
            if (w.Open(path, 8000)) _exit(3);
            if (w.LastErrno() != EFBIG) _exit(4);
        }
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: it opened, 4: another reason";
    EXPECT_FALSE(std::filesystem::exists(made));
    EXPECT_FALSE(std::filesystem::exists(emptied));
}

}  // namespace
